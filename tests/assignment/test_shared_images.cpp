// Sets that share images: an in-place assignment gives, bit for bit, what the same assignment
// gives into a copy of the target set, whatever images the target and operand sets share.
#include "AssignmentTestSupport.h"

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

namespace Tessvane {
namespace Sorvantel {
namespace AssignmentTests {
namespace {

using SetLeaf = Array<SharedImageSet, void, false>;

// Enough slices for every image's region to run on a team, so that tasks overlap.
constexpr int kW = 8, kH = 4, kS = 64;

enum class Operation { Add, Minus, Mult, Divide, Pow, ScalarAdd, Negate };

const char* operationName(Operation op) {
  switch (op) {
    case Operation::Add: return "Add";
    case Operation::Minus: return "Minus";
    case Operation::Mult: return "Mult";
    case Operation::Divide: return "Divide";
    case Operation::Pow: return "Pow";
    case Operation::ScalarAdd: return "ScalarAdd";
    case Operation::Negate: return "Negate";
  }
  return "?";
}

template <typename Op>
void assignImageOp(SharedImageSet& target, SharedImageSet& left, SharedImageSet& right) {
  auto leaf = leafOver(target);
  leaf = internal::BinaryOpTpl<Op, SetLeaf, Array<SharedImageSet, float, false>>(leafOver(left), leafOver<float>(right),
                                                                                 Op());
}

/// Assigns `op` of the left set (and the right set) to the target set.
void assign(Operation op, SharedImageSet& target, SharedImageSet& left, SharedImageSet& right) {
  switch (op) {
    case Operation::Add: return assignImageOp<ImgOps::add>(target, left, right);
    case Operation::Minus: return assignImageOp<ImgOps::minus>(target, left, right);
    case Operation::Mult: return assignImageOp<ImgOps::mult>(target, left, right);
    case Operation::Divide: return assignImageOp<ImgOps::divideIfNotZero>(target, left, right);
    case Operation::Pow: return assignImageOp<ImgOps::pow>(target, left, right);
    case Operation::ScalarAdd: {
      auto leaf = leafOver(target);
      leaf = leafOver(left) + 1.5f;
      return;
    }
    case Operation::Negate: {
      auto leaf = leafOver(target);
      leaf = internal::UnaryOpTpl<ImgOps::unaryMinus, SetLeaf>(leafOver(left));
      return;
    }
  }
}

/// Images 'A' to 'D' of distinct contents; 'a' is a second image over A's CPU buffer.
std::map<char, std::shared_ptr<SharedImage>> makeImages(bool gpuCopies) {
  std::map<char, std::shared_ptr<SharedImage>> images;
  for (char name : {'A', 'B', 'C', 'D'}) {
    const float start = 0.5f + 0.25f * static_cast<float>(name - 'A');
    images[name] = makeImage<float>(kW, kH, kS, 1, ramp<float>(kW * kH * kS, start, 0.001f));
  }
  images['a'] = std::make_shared<SharedImage>(images['A']->sharedMem());
  if (gpuCopies)
    for (auto& entry : images) entry.second->attachGl(std::make_shared<GlImage>());
  return images;
}

std::unique_ptr<SharedImageSet> setOf(const std::map<char, std::shared_ptr<SharedImage>>& images,
                                      const std::string& names) {
  std::vector<std::shared_ptr<SharedImage>> list;
  for (char name : names) list.push_back(images.at(name));
  return makeSet(list);
}

struct SharingCase {
  const char* name;
  const char* input;  ///< the left operand set, and the target set in place
  const char* right;  ///< "=": the input set itself
  Operation op;
  bool gpuCopies;  ///< every image has a GPU copy, and the graphics attempt declines
};

void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.name << " " << operationName(c.op); }

class SharedImages : public AssignmentTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharedImages, InPlaceEqualsIntoACopy) {
  const SharingCase& c = GetParam();
  // Later tasks start later, so that a task that wrote too early is seen by every later reader.
  internal::Testing::setTaskHook([](int i) { std::this_thread::sleep_for(std::chrono::milliseconds(3 * i)); });

  // The values of the target set's images, then of the images the input set does not hold.
  const std::string input = c.input;
  const auto run = [&](bool inPlace) {
    const auto images = makeImages(c.gpuCopies);
    auto set = setOf(images, c.input);
    auto right = std::string(c.right) == "=" ? nullptr : setOf(images, c.right);
    std::unique_ptr<SharedImageSet> copy = inPlace ? nullptr : set->clone();
    SharedImageSet& target = inPlace ? *set : *copy;
    assign(c.op, target, *set, right ? *right : *set);
    std::vector<std::vector<float>> values;
    for (int i = 0; i < target.size(); ++i) values.push_back(pixels<float>(*target.get(i)));
    for (char name : {'A', 'B', 'C', 'D'})
      if (input.find(name) == std::string::npos && (name != 'A' || input.find('a') == std::string::npos))
        values.push_back(pixels<float>(*images.at(name)));
    return values;
  };
  const auto intoCopy = run(false);
  const auto inPlace = run(true);
  ASSERT_EQ(inPlace.size(), intoCopy.size());
  for (size_t k = 0; k < inPlace.size(); ++k) {
    ASSERT_EQ(inPlace[k].size(), intoCopy[k].size());
    EXPECT_EQ(std::memcmp(inPlace[k].data(), intoCopy[k].data(), inPlace[k].size() * sizeof(float)), 0)
        << (k < input.size() ? "target image " : "untouched image, entry ") << k << ": first element "
        << inPlace[k][0] << " instead of " << intoCopy[k][0];
  }
}

std::vector<SharingCase> sharingCases() {
  std::vector<SharingCase> cases;
  for (Operation op : {Operation::Add, Operation::Minus, Operation::Mult, Operation::Divide, Operation::Pow}) {
    cases.push_back({"FirstImageIsTheRightOperandOfAll", "ABCD", "A", op, false});
    cases.push_back({"SecondImageOverTheFirstBufferIsTheRightOperand", "ABCD", "a", op, false});
  }
  cases.push_back({"FirstImageIsTheRightOperandOfAllOnTheCallingThread", "ABCD", "A", Operation::Minus, true});
  cases.push_back({"RightSetIsTheInputSet", "ABCD", "=", Operation::Mult, false});
  cases.push_back({"RightSetHoldsTheInputImages", "ABCD", "ABCD", Operation::Minus, false});
  cases.push_back({"ImagesReadEachOther", "AB", "BA", Operation::Minus, false});
  cases.push_back({"ImagesReadEachOtherOnTheCallingThread", "AB", "BA", Operation::Minus, true});
  cases.push_back({"EachImageReadsTheNext", "ABCD", "BCDA", Operation::Pow, false});
  cases.push_back({"ChainOfReaders", "ABC", "BCC", Operation::Add, false});
  cases.push_back({"ImageTwiceInTheInputSet", "ABA", "C", Operation::Add, false});
  cases.push_back({"ImageTwiceAndRightOperandOfAll", "ABA", "A", Operation::Minus, false});
  cases.push_back({"ImageTwiceWithAScalar", "ABAC", "C", Operation::ScalarAdd, false});
  cases.push_back({"ImageTwiceNegated", "ABA", "C", Operation::Negate, false});
  cases.push_back({"TwoImagesOverOneBuffer", "ABa", "C", Operation::Add, false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Patterns, SharedImages, ::testing::ValuesIn(sharingCases()), [](const auto& info) {
  return std::string(info.param.name) + operationName(info.param.op) + (info.param.gpuCopies ? "Gpu" : "");
});

using SharedTargets = AssignmentTest;

TEST_F(SharedTargets, OneImageWithDifferentOperandsIsRefusedBeforeAnyWrite) {
  const auto images = makeImages(false);
  auto input = setOf(images, "ABa");
  auto right = setOf(images, "BCD");
  const auto before = snapshot(*input);
  const int pools = Threading::ThreadPool::poolsCreated();
  try {
    assign(Operation::Add, *input, *input, *right);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Image set assignment: image 2: the target image is also image 0 of the target set, computed from "
                 "other operands; one image cannot hold both results");
  }
  EXPECT_EQ(snapshot(*input), before);
  EXPECT_EQ(dirtyMarks(*input), 0);
  EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools);
}

TEST_F(SharedTargets, OneImageAtTwoIndicesIsWrittenOnceAndMarkedUnderEveryName) {
  const auto images = makeImages(false);
  auto input = setOf(images, "ABAa");
  const std::vector<float> a = pixels<float>(*images.at('A'));
  assign(Operation::ScalarAdd, *input, *input, *input);
  const std::vector<float> result = pixels<float>(*images.at('A'));
  for (size_t k = 0; k < a.size(); ++k) ASSERT_EQ(result[k], a[k] + 1.5f) << "element " << k;
  EXPECT_EQ(images.at('A')->dirtyCount(), 1);
  EXPECT_EQ(images.at('a')->dirtyCount(), 1);
  EXPECT_EQ(images.at('B')->dirtyCount(), 1);
}

}  // namespace
}  // namespace AssignmentTests
}  // namespace Sorvantel
}  // namespace Tessvane
