// Sets that share images: an in-place assignment gives, bit for bit, what the same assignment
// gives into a copy of the target set, whatever images the target and operand sets share; where
// one image would have to hold two results, or change and keep its contents, it is refused before
// any write. And what the plan asks of the host: targets synced before copies of them are taken,
// graphics-path images not asked for their CPU copies.
#include "AssignmentTestSupport.h"

#include <algorithm>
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
  std::vector<int> selected = {};  ///< the input set's selection; empty: every image
};

void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.name << " " << operationName(c.op); }

class SharedImages : public AssignmentTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharedImages, InPlaceEqualsIntoACopy) {
  const SharingCase& c = GetParam();
  GL::Testing::setAssignGlDeclines(c.gpuCopies);
  // Later tasks start later, so that a task that wrote too early is seen by every later reader.
  internal::Testing::setTaskHook([](int i) { std::this_thread::sleep_for(std::chrono::milliseconds(3 * i)); });

  // The values of the target set's images, then of the images the input set does not hold.
  const std::string input = c.input;
  const auto run = [&](bool inPlace) {
    const auto images = makeImages(c.gpuCopies);
    auto set = setOf(images, c.input);
    set->setSelection(Selection(c.selected));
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
  // Images outside the selection that the selected evaluations only read.
  cases.push_back({"UnselectedFirstImageIsTheRightOperandOfAll", "ABCD", "A", Operation::Minus, false, {1, 2, 3}});
  cases.push_back({"UnselectedImagesAreReadOnly", "ABCD", "DCBA", Operation::Minus, false, {0, 1}});
  cases.push_back({"SecondImageOverAnUnselectedBufferIsTheRightOperand", "ABCD", "a", Operation::Add, false, {1, 2, 3}});
  cases.push_back({"UnselectedFirstImageIsTheRightOperandOfAllOnTheCallingThread", "ABCD", "A", Operation::Minus, true,
                   {1, 2, 3}});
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

TEST_F(SharedTargets, TargetsAreSyncedBeforeTheirCopiesAreTaken) {
  // Two images that read each other: each is read from a copy, taken of its current contents.
  const auto images = makeImages(false);
  auto input = setOf(images, "AB");
  auto right = setOf(images, "BA");
  std::vector<std::string> syncsAndCopies;
  {
    Testing::ImageCallRecord record;
    assign(Operation::Minus, *input, *input, *right);
    for (const std::string& call : namedCalls(record, {{images.at('A').get(), "A"}, {images.at('B').get(), "B"}}))
      if (call == "A.syncMem" || call == "B.syncMem" || call == "A.clone" || call == "B.clone")
        syncsAndCopies.push_back(call);
  }
  const auto isSync = [](const std::string& call) { return call.find(".syncMem") != std::string::npos; };
  EXPECT_EQ(std::count_if(syncsAndCopies.begin(), syncsAndCopies.end(), isSync), 2)
      << ::testing::PrintToString(syncsAndCopies);
  EXPECT_EQ(syncsAndCopies.size(), 4u) << ::testing::PrintToString(syncsAndCopies);
  EXPECT_TRUE(std::is_partitioned(syncsAndCopies.begin(), syncsAndCopies.end(), isSync))
      << "a copy taken before a sync: " << ::testing::PrintToString(syncsAndCopies);
}

TEST_F(SharedTargets, GraphicsPathImagesAreNotAskedForTheirCpuCopies) {
  // A right operand's leaf asks its image for its CPU copy when it is made, on either path:
  // the graphics-path images here are targets and left operands only.
  struct Case {
    const char* name;
    const char* input;  ///< target and left operand set
    const char* right;
    Operation op;
    const char* graphics;  ///< the images with a GPU copy, whose graphics attempt accepts
  };
  const Case cases[] = {
      {"every image on the graphics path, one at two indices", "ABA", "C", Operation::ScalarAdd, "AB"},
      {"one image of two on the graphics path, beside a shared right operand", "AB", "C", Operation::Minus, "A"},
  };
  for (const Case& c : cases) {
    GL::Testing::resetAssignGl();
    const auto images = makeImages(false);
    std::map<const SharedImage*, std::string> names;
    for (const char* name = c.graphics; *name != '\0'; ++name) {
      images.at(*name)->attachGl(std::make_shared<GlImage>());
      names[images.at(*name).get()] = std::string(1, *name);
    }
    auto input = setOf(images, c.input);
    auto right = setOf(images, c.right);
    std::vector<std::string> calls;
    {
      Testing::ImageCallRecord record;
      assign(c.op, *input, *input, *right);
      for (const std::string& call : namedCalls(record, names))
        if (call.compare(0, 6, "other.") != 0) calls.push_back(call);
    }
    EXPECT_EQ(calls, std::vector<std::string>()) << c.name;
    EXPECT_EQ(GL::Testing::assignGlCalls(), static_cast<int>(std::strlen(c.graphics))) << c.name;
    EXPECT_EQ(input->get(0)->dirtyCount(), 0) << c.name;
  }
}

/// A selected target image that the target set also holds at an index outside the selection.
struct UnselectedTargetCase {
  const char* name;
  const char* input;  ///< the target set and the left operand set
  const char* right;
  std::vector<int> selected;
  Operation op;
  bool gpuCopies;  ///< every image has a GPU copy, and the graphics attempt declines
  const char* message;
};

void PrintTo(const UnselectedTargetCase& c, std::ostream* os) { *os << c.name; }

class UnselectedTargets : public AssignmentTest, public ::testing::WithParamInterface<UnselectedTargetCase> {};

TEST_P(UnselectedTargets, AreRefusedInPlaceBeforeAnyWriteAndKeptIntoACopy) {
  const UnselectedTargetCase& c = GetParam();
  GL::Testing::setAssignGlDeclines(c.gpuCopies);
  const auto isSelected = [&](int i) { return std::find(c.selected.begin(), c.selected.end(), i) != c.selected.end(); };
  {
    // Into a copy: the selected images change, the others keep their contents.
    const auto images = makeImages(c.gpuCopies);
    auto input = setOf(images, c.input);
    input->setSelection(Selection(c.selected));
    auto right = setOf(images, c.right);
    std::unique_ptr<SharedImageSet> copy = input->clone();
    const auto before = snapshot(*copy);
    assign(c.op, *copy, *input, *right);
    const auto after = snapshot(*copy);
    for (int i = 0; i < copy->size(); ++i) {
      EXPECT_EQ(after[static_cast<size_t>(i)] != before[static_cast<size_t>(i)], isSelected(i))
          << "into a copy, image " << i;
      EXPECT_EQ(copy->get(i)->dirtyCount(), isSelected(i) ? 1 : 0) << "into a copy, image " << i;
    }
  }
  // In place: one image cannot both change and keep its contents.
  const auto images = makeImages(c.gpuCopies);
  auto input = setOf(images, c.input);
  input->setSelection(Selection(c.selected));
  auto right = setOf(images, c.right);
  const auto before = snapshot(*input);
  const int pools = Threading::ThreadPool::poolsCreated();
  try {
    assign(c.op, *input, *input, *right);
    ADD_FAILURE() << "no exception in place";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(snapshot(*input), before);
  for (const auto& [name, image] : images) EXPECT_EQ(image->dirtyCount(), 0) << "image " << name;
  EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools);
  EXPECT_EQ(GL::Testing::assignGlCalls(), 0) << "a graphics attempt before the refusal";  // the copy has no GPU copies
}

const UnselectedTargetCase kUnselectedTargetCases[] = {
    {"SameImageAtAnUnselectedIndex", "AA", "C", {1}, Operation::ScalarAdd, false,
     "Image set assignment: image 1: the target image is also image 0 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    {"SecondImageOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, false,
     "Image set assignment: image 0: the target image is also image 1 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    {"ImageSelectedTwiceAndUnselectedOnce", "ABAA", "C", {0, 1, 2}, Operation::Minus, false,
     "Image set assignment: image 0: the target image is also image 3 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    {"SameImageAtAnUnselectedIndexOnTheCallingThread", "CAA", "C", {0, 2}, Operation::Negate, true,
     "Image set assignment: image 2: the target image is also image 1 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
};

INSTANTIATE_TEST_SUITE_P(Patterns, UnselectedTargets, ::testing::ValuesIn(kUnselectedTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace AssignmentTests
}  // namespace Sorvantel
}  // namespace Tessvane
