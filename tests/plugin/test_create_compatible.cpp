// Which data lists the arithmetic algorithm accepts, and that only an out-pointer makes one.
#include "SharedImageArithmeticAlgorithm.h"

#include "fixtures/ImageFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <vector>

namespace Tessvane {
namespace {

/// Image that counts how often its descriptor is read (the compatibility test reads it).
class CountingImage : public SharedImage {
 public:
  explicit CountingImage(const ImageDescriptor& desc) : SharedImage(desc) {}
  const ImageDescriptor& descriptor() const override {
    ++reads;
    return SharedImage::descriptor();
  }
  mutable std::atomic<int> reads{0};
};

// Image sizes: a width of 2 is compatible with every other image of width 2, 3 with nothing else.
using SetSpec = std::vector<int>;  // one width per image

struct CompatCase {
  const char* label;
  std::vector<SetSpec> sets;
  bool accepted;
  /// Index (in the second set's input pairs) from which no image may have been asked; -1: no limit.
  int untouchedFromPair;
};

void PrintTo(const CompatCase& c, std::ostream* os) { *os << c.label; }

class CreateCompatible : public ::testing::TestWithParam<CompatCase> {
 protected:
  void SetUp() override {
    for (const SetSpec& spec : GetParam().sets) {
      auto set = std::make_unique<SharedImageSet>();
      std::vector<std::shared_ptr<CountingImage>> images;
      for (int width : spec) {
        auto image = std::make_shared<CountingImage>(ImageDescriptor(Float, width, 2, 1, 1));
        images.push_back(image);
        set->add(image);
      }
      data.add(set.get());
      sets.push_back(std::move(set));
      counted.push_back(std::move(images));
    }
  }
  int reads(size_t set, size_t image) const { return counted[set][image]->reads.load(); }
  void resetReads() {
    for (auto& images : counted)
      for (auto& image : images) image->reads = 0;
  }

  std::vector<std::unique_ptr<SharedImageSet>> sets;
  std::vector<std::vector<std::shared_ptr<CountingImage>>> counted;
  DataList data;
};

TEST_P(CreateCompatible, AnswersAndCreatesOnlyWithAnOutPointer) {
  const CompatCase& c = GetParam();
  EXPECT_EQ(SharedImageArithmeticAlgorithm::createCompatible(data, nullptr), c.accepted);

  // The test stops at the first failing pair: later pairs are never looked at.
  if (c.untouchedFromPair >= 0) {
    for (size_t i = static_cast<size_t>(c.untouchedFromPair); i < counted[0].size(); ++i) {
      EXPECT_EQ(reads(0, i), 0) << "input image " << i;
      if (counted[1].size() > i) {
        EXPECT_EQ(reads(1, i), 0) << "right-hand image " << i;
      }
    }
  }
  // No algorithm is made without an out-pointer: a single set is not even looked into.
  if (c.sets.size() == 1 && c.accepted) {
    EXPECT_EQ(reads(0, 0), 0);
  }

  Algorithm* const sentinel = reinterpret_cast<Algorithm*>(0x1);
  Algorithm* made = sentinel;
  resetReads();
  EXPECT_EQ(SharedImageArithmeticAlgorithm::createCompatible(data, &made), c.accepted);
  if (!c.accepted) {
    EXPECT_EQ(made, sentinel) << "the out-pointer's target is not written";
    return;
  }
  std::unique_ptr<Algorithm> algorithm(made);
  auto* arithmetic = dynamic_cast<SharedImageArithmeticAlgorithm*>(algorithm.get());
  ASSERT_NE(arithmetic, nullptr);
  // The right-hand set decides the mode labels.
  const bool withRightHandSide = c.sets.size() == 2;
  EXPECT_EQ(arithmetic->p_mode.attribute("values").value_or("").find("UnaryMinus") == std::string::npos,
            withRightHandSide);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, CreateCompatible,
    ::testing::Values(CompatCase{"NoSet", {}, false, -1},
                      CompatCase{"OneSet", {{2, 2, 2}}, true, -1},
                      CompatCase{"ThreeSets", {{2}, {2}, {2}}, false, -1},
                      CompatCase{"ThreePlusOne", {{2, 2, 2}, {2}}, true, -1},
                      CompatCase{"ThreePlusOneSecondIncompatible", {{2, 3, 2}, {2}}, false, 2},
                      CompatCase{"ThreePlusThree", {{2, 2, 2}, {2, 2, 2}}, true, -1},
                      CompatCase{"ThreePlusThreeFirstPairIncompatible", {{3, 2, 2}, {2, 2, 2}}, false, 1},
                      CompatCase{"ThreePlusThreeSecondPairIncompatible", {{2, 2, 2}, {2, 3, 2}}, false, 2},
                      CompatCase{"ThreePlusTwoNotCompared", {{2, 2, 2}, {2, 2}}, false, 0},
                      CompatCase{"OnePlusThree", {{2}, {2, 2, 2}}, false, 0},
                      CompatCase{"EmptyAlone", {{}}, false, -1},
                      CompatCase{"EmptyPlusOne", {{}, {2}}, false, -1},
                      CompatCase{"EmptyPlusEmpty", {{}, {}}, false, -1},
                      CompatCase{"ThreePlusEmpty", {{2, 2, 2}, {}}, false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CreateCompatibleData, ItemsOtherThanImageSetsAreIgnored) {
  Data other;
  auto set = Fixtures::makeSet({Fixtures::makeImage<float>(1, 1, 1, 1, {1.f})});
  DataList data{&other, set.get(), &other};
  EXPECT_TRUE(SharedImageArithmeticAlgorithm::createCompatible(data, nullptr));
}

}  // namespace
}  // namespace Tessvane
