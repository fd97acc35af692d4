// Node model: leaf eligibility, the copy rule, the queries over leaf kinds and operand
// combinations, the scalar operators, operand accessors and sampler setters, empty sets.
#include "ExpressionTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>

using namespace Tessvane;
using namespace Tessvane::Sorvantel;
using namespace Tessvane::Sorvantel::TestSupport;
using Fixtures::makeImage;
using Fixtures::makeImageAs;
using Fixtures::makeSet;
using Fixtures::typedMem;

namespace {

struct EligibilityCase {
  PixelType type;
  int channels;
  DeviceStrategy expected;
};

// Builds the readable test name from the enum's integer value and the channel count, so every row
// of the table gets its own stable name. For example, a row of some type with 5 channels ends in
// "With5Channels".
std::string eligibilityName(const EligibilityCase& c) {
  return "PixelType" + std::to_string(static_cast<int>(c.type)) + "With" + std::to_string(c.channels) + "Channels";
}

// Lets googletest print a failing parameter by the same name instead of dumping the struct's
// bytes.
void PrintTo(const EligibilityCase& c, std::ostream* os) { *os << eligibilityName(c); }

class Eligibility : public ::testing::TestWithParam<EligibilityCase> {};

// Checks the rule function itself, then checks that the strategy each leaf kind derives in its
// constructor matches it. The checked kinds are the run-time image leaf, the fixed-type image
// leaf, the set leaf, the fixed-type set leaf, and the set leaf's deviceStrategy query.
TEST_P(Eligibility, EveryRunTimeLeafKindAppliesTheRule) {
  const EligibilityCase c = GetParam();
  EXPECT_EQ(internal::eligibleStrategy(c.type, c.channels), c.expected);
  // TwoBytes has a rule answer but no element type to build an image from, so its row stops after
  // the direct rule check.
  if (c.type == TwoBytes) return;  // no image can be made of a type without element type
  // A 1x1x1 image with c.channels channels, each sample 1.0, so every leaf kind has real storage
  // of the row's pixel type to inspect.
  auto image = makeImageAs(c.type, 1, 1, 1, c.channels, std::vector<double>(c.channels, 1.0));
  auto set = setOf(image);
  EXPECT_EQ(imageLeaf(*image).strategy, c.expected);
  EXPECT_EQ(imageLeaf<float>(*image).strategy, c.expected);
  EXPECT_EQ(setLeaf(*set).strategy, c.expected);
  EXPECT_EQ(setLeaf<short>(*set).strategy, c.expected);
  EXPECT_EQ(setLeaf(*set).deviceStrategy(), c.expected);
}

// The table shows the rule. Small integer, float and half-float types with 1 to 4 channels give
// Auto. Five or more channels give Cpu, as do Int, UnsignedInt and Double at any count. For
// example, Float with 4 channels is Auto, but Float with 5 is Cpu.
INSTANTIATE_TEST_SUITE_P(
    Leaves, Eligibility,
    ::testing::Values(EligibilityCase{UnsignedByte, 1, Auto}, EligibilityCase{Byte, 2, Auto},
                      EligibilityCase{Short, 3, Auto}, EligibilityCase{UnsignedShort, 4, Auto},
                      EligibilityCase{Float, 4, Auto}, EligibilityCase{HalfFloat, 3, Auto},
                      EligibilityCase{Float, 5, Cpu}, EligibilityCase{UnsignedByte, 6, Cpu},
                      EligibilityCase{Int, 1, Cpu}, EligibilityCase{UnsignedInt, 1, Cpu},
                      EligibilityCase{Double, 1, Cpu}, EligibilityCase{TwoBytes, 2, Auto}),
    [](const auto& info) { return eligibilityName(info.param); });

// A leaf over a typed buffer is Cpu whatever the buffer's type and channel count. It keeps the
// buffer's address and data pointer. It stays unnamed, with no uniform of its own, until names are
// assigned.
TEST(Leaves, TypedLeafIsCpuAndViewsTheBuffer) {
  auto image = makeImage<float>(2, 1, 1, 1, {1.f, 2.f});
  TypedImage<float>& mem = typedMem<float>(*image);
  auto leaf = typedLeaf(mem);
  EXPECT_EQ(leaf.strategy, Cpu);
  EXPECT_EQ(leaf.container, &mem);
  EXPECT_EQ(leaf.dataPointer, mem.pointer());
  EXPECT_EQ(leaf.name, "uninitialized");
  EXPECT_FALSE(leaf.ownsUniform);
}

// The strategy is derived from whichever image is current when the leaf is built, not from the
// whole set. Index 1 holds a 2-channel short image and gives Auto. Index 0 holds a double image
// and gives Cpu.
TEST(Leaves, SetLeafFollowsTheCurrentImageOnly) {
  auto set = makeSet({makeImage<double>(1, 1, 1, 1, {1.0}), makeImage<short>(1, 1, 1, 2, {1, 2})});
  set->setCurrentIndex(1);
  EXPECT_EQ(setLeaf(*set).strategy, Auto);
  set->setCurrentIndex(0);
  EXPECT_EQ(setLeaf(*set).strategy, Cpu);
}

// The fixed-type leaf takes the raw CPU data pointer as-is, so asking for char over a float image
// still yields the same address. The run-time-typed leaf takes no buffer at all.
TEST(Leaves, FixedTypeImageLeafTakesTheCpuBufferWithoutCheckingTheType) {
  auto image = makeImage<float>(2, 1, 1, 1, {1.f, 2.f});
  EXPECT_EQ(imageLeaf<float>(*image).dataPointer, image->mem()->data());
  EXPECT_EQ(imageLeaf<char>(*image).dataPointer, image->mem()->data());
  EXPECT_EQ(imageLeaf(*image).dataPointer, nullptr);  // run-time type: no buffer
}

// With the CPU copy dropped, the data pointer is null, but the strategy is still Auto. It comes
// only from pixel type and channel count, 1-channel float here, not from whether a buffer exists.
TEST(Leaves, FixedTypeImageLeafWithoutCpuCopyHasNoBuffer) {
  auto image = makeImage<float>(1, 1, 1, 1, {1.f});
  image->dropMem();
  auto leaf = imageLeaf<float>(*image);
  EXPECT_EQ(leaf.dataPointer, nullptr);
  EXPECT_EQ(leaf.strategy, Auto);
  // Copying re-reads the missing buffer and so also ends with a null pointer.
  auto copy = leaf;
  EXPECT_EQ(copy.dataPointer, nullptr);
}

// Every copy of a leaf is a new construction: fresh GL name, strategy derived again, buffer taken again.
template <typename Leaf>
void expectFreshCopy(Leaf& leaf, DeviceStrategy derived) {
  // Naming with an empty prefix gives the first leaf the name "image0" and marks it as owning its
  // uniform. This sets up a state the copy must then discard.
  internal::tagAndAssignNamesHelper(leaf, "");
  ASSERT_EQ(leaf.name, "image0");
  ASSERT_TRUE(leaf.ownsUniform);
  const auto original = leaf.dataPointer;
  // The strategy is set to the opposite of the derived one and the pointer is cleared. A copy that
  // only copied members would show these wrong values, so matching values prove that the copy
  // re-derived them.
  leaf.strategy = derived == Auto ? Cpu : Auto;
  leaf.dataPointer = nullptr;
  // The copy must come back unnamed and without a uniform, with the strategy derived again and the
  // buffer pointer taken again. Only the container is shared with the source.
  const Leaf copy(leaf);
  EXPECT_EQ(copy.name, "uninitialized");
  EXPECT_FALSE(copy.ownsUniform);
  EXPECT_EQ(copy.strategy, derived);
  EXPECT_EQ(copy.dataPointer, original);
  EXPECT_EQ(copy.container, leaf.container);
}

// One 1-channel float image backs all four leaf kinds. The typed leaf re-derives Cpu, and the
// three image and set leaves re-derive Auto.
TEST(Leaves, CopyRuleForEveryLeafKind) {
  auto image = makeImage<float>(1, 1, 1, 1, {1.f});
  auto set = setOf(image);
  auto typed = typedLeaf(typedMem<float>(*image));
  auto shared = imageLeaf(*image);
  auto fixed = imageLeaf<float>(*image);
  auto setL = setLeaf(*set);
  expectFreshCopy(typed, Cpu);
  expectFreshCopy(shared, Auto);
  expectFreshCopy(fixed, Auto);
  expectFreshCopy(setL, Auto);
}

// Unlike name and strategy, the sampler and shift/scale settings given to the constructor survive
// a copy unchanged.
TEST(Leaves, CopyKeepsSettings) {
  auto image = makeImage<float>(1, 1, 1, 1, {1.f});
  const BorderColor border(1.f, 2.f, 3.f, 4.f);
  // The arguments are the image, ignoreShiftAndScale, mag filter, wrap mode and border colour, in
  // that order.
  ImageLeaf<> leaf(*image, true, Linear, Repeat, border);
  const ImageLeaf<> copy(leaf);
  EXPECT_TRUE(copy.ignoreShiftAndScale);
  EXPECT_EQ(copy.magFilter, Linear);
  EXPECT_EQ(copy.wrap, Repeat);
  EXPECT_EQ(copy.borderColor, border);
}

// Building and destroying nodes over an image must not leave extra owners behind or change pixel
// data.
TEST(Leaves, DestroyingATreeLeavesImagesUsable) {
  auto image = makeImage<float>(2, 1, 1, 1, {1.f, 2.f});
  auto set = setOf(image);
  // Baseline use counts of the image handle and its CPU memory, taken before any node exists.
  const long uses = image.use_count();
  const long memUses = image->sharedMem().use_count();
  {
    // The node and the unary operation are destroyed at the end of this block. The counts after it
    // must equal the baseline.
    auto node = setLeaf(*set) + 1.f;
    internal::UnaryOpTpl<ImgOps::abs, ImageLeaf<>> unary(imageLeaf(*image));
    (void)unary.imgDesc();
  }
  EXPECT_EQ(image.use_count(), uses);
  EXPECT_EQ(image->sharedMem().use_count(), memUses);
  EXPECT_EQ(Fixtures::pixels<float>(*image), (std::vector<float>{1.f, 2.f}));
}

// A scalar copy behaves the opposite way to a leaf copy: it keeps the assigned name, the prefix
// and the uniform ownership. With prefix "p", the first float scalar is named "pscalarf0".
TEST(Scalar, CopyKeepsNameAndUniformRole) {
  Scalar<float> s(2.5f);
  internal::tagAndAssignNamesHelper(s, "p");
  const Scalar<float> copy(s);
  EXPECT_EQ(copy.name, "pscalarf0");
  EXPECT_EQ(copy.namePrefix, "p");
  EXPECT_TRUE(copy.ownsUniform);
  EXPECT_EQ(copy.value, 2.5f);
}

// A scalar's descriptor ignores its value. Even 1e30 gives a 1x1x1 single-channel float with unit
// spacing, shift 0 and scale 1.
TEST(Scalar, DescriptorIsTheSameForEveryValue) {
  for (float v : {0.f, -3.5f, 1e30f}) {
    const ImageDescriptor d = Scalar<float>(v).imgDesc();
    EXPECT_EQ(d.pixelType, Utils::imageTypeId<float>());
    EXPECT_EQ(d.width, 1);
    EXPECT_EQ(d.height, 1);
    EXPECT_EQ(d.slices, 1);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.spacing[0], 1.0);
    EXPECT_EQ(d.spacing[2], 1.0);
    EXPECT_FALSE(d.extraFlag);
    EXPECT_EQ(d.shift, 0.0);
    EXPECT_EQ(d.scale, 1.0);
  }
  // A scalar counts no images and answers Auto, so on its own it never pushes a node to the CPU.
  EXPECT_EQ(Scalar<float>(1.f).numImgs(), 0);
  EXPECT_EQ(Scalar<float>(1.f).deviceStrategy(), Auto);
}

// ---- queries over operand combinations ----

struct QueryCase {
  // Label shown through SCOPED_TRACE when a row fails.
  std::string what;
  // The node is built inside the lambda, against the fixture's members captured by reference, and
  // only when the loop calls it.
  std::function<int()> numImgs;
  std::function<DeviceStrategy()> strategy;
  int expectedImgs;
  DeviceStrategy expectedStrategy;
};

// The fixture offers one Auto image (1-channel float), one Cpu image (double), float sets with 3
// and 5 images, a set holding the double image, and a set with no images.
class Queries : public ::testing::Test {
 protected:
  std::shared_ptr<SharedImage> floatImage = makeImage<float>(1, 1, 1, 1, {1.f});    // Auto
  std::shared_ptr<SharedImage> doubleImage = makeImage<double>(1, 1, 1, 1, {1.0});  // Cpu
  std::unique_ptr<SharedImageSet> set3 = floatSet(3);
  std::unique_ptr<SharedImageSet> set5 = floatSet(5);
  std::unique_ptr<SharedImageSet> doubleSet = setOf(doubleImage);
  SharedImageSet emptySet;
};

// The table shows how nodes combine their operands. The image count is the larger operand count: 3
// with 5 gives 5, and 3 with 1 gives 3. A scalar counts 0. The strategy is Cpu if any operand is
// Cpu, and typed leaves are always Cpu. An empty set counts 0 images and answers Cpu.
TEST_F(Queries, ImageCountAndStrategyTable) {
  using internal::BinaryOpTpl;
  using internal::ChannelSwizzleViewTpl;
  using internal::UnaryOpTpl;
  auto& fmem = typedMem<float>(*floatImage);
  auto& dmem = typedMem<double>(*doubleImage);
  // Index lists for the swizzle rows. Four zeros stay Auto, five zeros go to Cpu, and an empty
  // list passes the operand's strategy through.
  const std::vector<unsigned long> four{0, 0, 0, 0}, five{0, 0, 0, 0, 0}, none{};
  // Every view made by this helper is over the 3-image float set, so its image count is 3 whatever
  // the list.
  auto swz = [&](const std::vector<unsigned long>& idx) { return ChannelSwizzleViewTpl<SetLeaf<>>(setLeaf(*set3), idx); };
  const std::vector<QueryCase> cases{
      {"set 3 + set 5", [&] { return BinaryOpTpl<ImgOps::add, SetLeaf<>, SetLeaf<float>>(setLeaf(*set3), setLeaf<float>(*set5), {}).numImgs(); },
       [&] { return BinaryOpTpl<ImgOps::add, SetLeaf<>, SetLeaf<float>>(setLeaf(*set3), setLeaf<float>(*set5), {}).deviceStrategy(); }, 5, Auto},
      {"set 5 - set 3", [&] { return BinaryOpTpl<ImgOps::minus, SetLeaf<>, SetLeaf<>>(setLeaf(*set5), setLeaf(*set3), {}).numImgs(); },
       [&] { return BinaryOpTpl<ImgOps::minus, SetLeaf<>, SetLeaf<>>(setLeaf(*set5), setLeaf(*set3), {}).deviceStrategy(); }, 5, Auto},
      {"set Auto * set Cpu", [&] { return BinaryOpTpl<ImgOps::mult, SetLeaf<>, SetLeaf<double>>(setLeaf(*set3), setLeaf<double>(*doubleSet), {}).numImgs(); },
       [&] { return BinaryOpTpl<ImgOps::mult, SetLeaf<>, SetLeaf<double>>(setLeaf(*set3), setLeaf<double>(*doubleSet), {}).deviceStrategy(); }, 3, Cpu},
      {"set + scalar", [&] { return (setLeaf(*set3) + 1.f).numImgs(); }, [&] { return (setLeaf(*set3) + 1.f).deviceStrategy(); }, 3, Auto},
      {"Cpu set / scalar", [&] { return (setLeaf(*doubleSet) / 2.f).numImgs(); }, [&] { return (setLeaf(*doubleSet) / 2.f).deviceStrategy(); }, 1, Cpu},
      {"image + scalar", [&] { return BinaryOpTpl<ImgOps::add, ImageLeaf<>, Scalar<float>>(imageLeaf(*floatImage), Scalar<float>(1.f), {}).numImgs(); },
       [&] { return BinaryOpTpl<ImgOps::add, ImageLeaf<>, Scalar<float>>(imageLeaf(*floatImage), Scalar<float>(1.f), {}).deviceStrategy(); }, 1, Auto},
      {"image pow image Cpu", [&] { return BinaryOpTpl<ImgOps::pow, ImageLeaf<>, ImageLeaf<double>>(imageLeaf(*floatImage), imageLeaf<double>(*doubleImage), {}).numImgs(); },
       [&] { return BinaryOpTpl<ImgOps::pow, ImageLeaf<>, ImageLeaf<double>>(imageLeaf(*floatImage), imageLeaf<double>(*doubleImage), {}).deviceStrategy(); }, 1, Cpu},
      {"typed + typed", [&] { return BinaryOpTpl<ImgOps::add, TypedLeaf<float>, TypedLeaf<double>>(typedLeaf(fmem), typedLeaf(dmem), {}).numImgs(); },
       [&] { return BinaryOpTpl<ImgOps::add, TypedLeaf<float>, TypedLeaf<double>>(typedLeaf(fmem), typedLeaf(dmem), {}).deviceStrategy(); }, 1, Cpu},
      {"typed * scalar", [&] { return BinaryOpTpl<ImgOps::mult, TypedLeaf<float>, Scalar<float>>(typedLeaf(fmem), Scalar<float>(2.f), {}).numImgs(); },
       [&] { return BinaryOpTpl<ImgOps::mult, TypedLeaf<float>, Scalar<float>>(typedLeaf(fmem), Scalar<float>(2.f), {}).deviceStrategy(); }, 1, Cpu},
      {"abs set", [&] { return UnaryOpTpl<ImgOps::abs, SetLeaf<>>(setLeaf(*set5)).numImgs(); },
       [&] { return UnaryOpTpl<ImgOps::abs, SetLeaf<>>(setLeaf(*set5)).deviceStrategy(); }, 5, Auto},
      {"-image Cpu", [&] { return UnaryOpTpl<ImgOps::unaryMinus, ImageLeaf<>>(imageLeaf(*doubleImage)).numImgs(); },
       [&] { return UnaryOpTpl<ImgOps::unaryMinus, ImageLeaf<>>(imageLeaf(*doubleImage)).deviceStrategy(); }, 1, Cpu},
      {"swizzle 4", [&] { return swz(four).numImgs(); }, [&] { return swz(four).deviceStrategy(); }, 3, Auto},
      {"swizzle 5", [&] { return swz(five).numImgs(); }, [&] { return swz(five).deviceStrategy(); }, 3, Cpu},
      {"swizzle none", [&] { return swz(none).numImgs(); }, [&] { return swz(none).deviceStrategy(); }, 3, Auto},
      {"swizzle 2 over Cpu", [&] { return ChannelSwizzleViewTpl<SetLeaf<>>(setLeaf(*doubleSet), {0, 0}).numImgs(); },
       [&] { return ChannelSwizzleViewTpl<SetLeaf<>>(setLeaf(*doubleSet), {0, 0}).deviceStrategy(); }, 1, Cpu},
      {"empty set", [&] { return setLeaf(emptySet).numImgs(); }, [&] { return setLeaf(emptySet).deviceStrategy(); }, 0, Cpu},
  };
  // Both queries run for each row, so a node that reports its count correctly but its strategy
  // wrongly is still caught.
  for (const QueryCase& c : cases) {
    // Tags any failure inside this iteration with the row's label.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.numImgs(), c.expectedImgs);
    EXPECT_EQ(c.strategy(), c.expectedStrategy);
  }
}

// A swizzle view of 1 or more entries goes to the graphics processor only where its GL text
// exists: at most 4 entries, each naming one of a sample's four components. An empty list answers
// the operand's strategy.
struct SwizzleStrategyCase {
  const char* name;
  std::vector<unsigned long> indices;
  bool cpuOperand;  ///< over a double image, which only the CPU takes
  // The strategy the view must report for this index list and operand.
  DeviceStrategy expected;
};

// Prints the row by its own name in failure messages.
void PrintTo(const SwizzleStrategyCase& c, std::ostream* os) { *os << c.name; }

class SwizzleStrategy : public ::testing::TestWithParam<SwizzleStrategyCase> {};

// The operand is a 1x1x1 image with 3 channels: float (Auto) when cpuOperand is false, double
// (Cpu) when it is true.
TEST_P(SwizzleStrategy, IsCpuWhereAListOfEntriesHasNoGlText) {
  const SwizzleStrategyCase& c = GetParam();
  auto set = c.cpuOperand ? setOf(makeImage<double>(1, 1, 1, 3, {1.0, 2.0, 3.0}))
                          : setOf(makeImage<float>(1, 1, 1, 3, {1.f, 2.f, 3.f}));
  const internal::ChannelSwizzleViewTpl<SetLeaf<>> view(setLeaf(*set), c.indices);
  EXPECT_EQ(view.deviceStrategy(), c.expected);
}

// Examples from the table: {3,2,1,0} stays Auto, while {0,1,2,7} and {4} go to Cpu because an
// entry exceeds 3. {~0UL}, the largest unsigned long, is Cpu. Five entries go to Cpu even when all
// are 0. Entries are checked against 0 to 3, not against the operand's 3 channels.
INSTANTIATE_TEST_SUITE_P(
    IndexLists, SwizzleStrategy,
    ::testing::Values(SwizzleStrategyCase{"NoEntries", {}, false, Auto},
                      SwizzleStrategyCase{"NoEntriesOverACpuOperand", {}, true, Cpu},
                      SwizzleStrategyCase{"OneEntry", {2}, false, Auto},
                      SwizzleStrategyCase{"TwoEntries", {1, 0}, false, Auto},
                      SwizzleStrategyCase{"ThreeEntries", {2, 1, 0}, false, Auto},
                      SwizzleStrategyCase{"FourEntriesUpToThree", {3, 2, 1, 0}, false, Auto},
                      SwizzleStrategyCase{"FiveEntries", {0, 0, 0, 0, 0}, false, Cpu},
                      SwizzleStrategyCase{"FourEntriesOneOfThemSeven", {0, 1, 2, 7}, false, Cpu},
                      SwizzleStrategyCase{"OneEntryOfFour", {4}, false, Cpu},
                      SwizzleStrategyCase{"LargestEntry", {~0UL}, false, Cpu},
                      SwizzleStrategyCase{"TwoEntriesOverACpuOperand", {1, 0}, true, Cpu}),
    [](const auto& info) { return std::string(info.param.name); });

// A node asks its leaves for their strategy each time it is queried rather than storing it at
// construction. Overwriting the right leaf's field therefore changes the node's answer from Auto
// to Cpu.
TEST_F(Queries, LeafStrategyOverwrittenAfterConstructionIsWhatNodesAsk) {
  auto left = imageLeaf(*floatImage);
  auto node = internal::BinaryOpTpl<ImgOps::add, ImageLeaf<>, ImageLeaf<float>>(left, imageLeaf<float>(*floatImage), {});
  EXPECT_EQ(node.deviceStrategy(), Auto);
  node.rhsNode.strategy = Cpu;
  EXPECT_EQ(node.deviceStrategy(), Cpu);
}

TEST_F(Queries, DescriptorsOfOperationNodes) {
  // A 4x3x2 single-channel float image holds 24 samples, and its trailing arguments give shift 0.5
  // and scale 2.0. The char image below has the same dimensions.
  auto floatImg = makeImage<float>(4, 3, 2, 1, std::vector<float>(24, 1.f), 0.5, 2.0);
  auto charImg = makeImage<char>(4, 3, 2, 1, std::vector<char>(24, 1));
  // Image level: the left image's pixel type, the other fields combined.
  internal::BinaryOpTpl<ImgOps::add, ImageLeaf<>, ImageLeaf<char>> imageNode(imageLeaf(*floatImg), imageLeaf<char>(*charImg), {});
  // At image level, the result pixel type comes from the left operand (Float over char). The
  // dimensions, shift and scale here match the float image.
  ImageDescriptor d = imageNode.imgDesc();
  EXPECT_EQ(imageNode.resultPixelType, Float);
  EXPECT_EQ(d.pixelType, Float);
  EXPECT_EQ(d.width, 4);
  EXPECT_EQ(d.height, 3);
  EXPECT_EQ(d.slices, 2);
  EXPECT_EQ(d.shift, 0.5);
  EXPECT_EQ(d.scale, 2.0);
  // Typed level: double.
  internal::BinaryOpTpl<ImgOps::add, TypedLeaf<char>, TypedLeaf<float>> typedNode(
      typedLeaf(typedMem<char>(*charImg)), typedLeaf(typedMem<float>(*floatImg)), {});
  // A node over typed leaves reports Double whatever its operands' element types, here char and
  // float. The dimensions still come from the operands.
  EXPECT_EQ(typedNode.imgDesc().pixelType, Double);
  EXPECT_EQ(typedNode.imgDesc().width, 4);
  // A scalar right operand leaves the image's dimensions.
  auto floatSet1 = setOf(floatImg);
  // The scalar adds no dimensions, so the node's descriptor keeps the float image's width of 4 and
  // its single channel.
  auto scalarNode = setLeaf(*floatSet1) * 3.f;
  EXPECT_EQ(scalarNode.imgDesc().width, 4);
  EXPECT_EQ(scalarNode.imgDesc().channels, 1);
}

TEST_F(Queries, ResultPixelTypeIsFixedAtConstructionAndCopiesFollowTheirRule) {
  // Index 0 holds a 2x1 one-channel float image, and index 1 holds a 3x1 two-channel short image.
  // The current index changes between construction and query.
  auto set = makeSet({makeImage<float>(2, 1, 1, 1, {1.f, 2.f}), makeImage<short>(3, 1, 1, 2, {1, 2, 3, 4, 5, 6})});
  auto right = floatSet(2);
  internal::UnaryOpTpl<ImgOps::abs, SetLeaf<>> unary(setLeaf(*set));
  internal::BinaryOpTpl<ImgOps::add, SetLeaf<>, SetLeaf<>> binary(setLeaf(*set), setLeaf(*right), {});
  // Both nodes are built while index 0 is current, so both record Float at construction.
  EXPECT_EQ(binary.resultPixelType, Float);  // the left set's current image, whatever the right holds
  // After switching, the stored result type stays Float, but width and channels are read live from
  // the new current image: 3 and 2.
  set->setCurrentIndex(1);
  const ImageDescriptor d = unary.imgDesc();
  EXPECT_EQ(d.pixelType, Float);
  EXPECT_EQ(d.width, 3);
  EXPECT_EQ(d.channels, 2);
  // A unary copy keeps its value; a binary copy runs its constructor and reads the image again.
  const internal::UnaryOpTpl<ImgOps::abs, SetLeaf<>> unaryCopy(unary);
  // The binary copy reruns the constructor, which now sees the short image at index 1. The source
  // keeps Float and the copy gets Short.
  const internal::BinaryOpTpl<ImgOps::add, SetLeaf<>, SetLeaf<>> binaryCopy(binary);
  EXPECT_EQ(unaryCopy.resultPixelType, Float);
  EXPECT_EQ(binary.resultPixelType, Float);
  EXPECT_EQ(binaryCopy.resultPixelType, Short);
}

TEST_F(Queries, SwizzleDescriptors) {
  // A 2x1 three-channel unsigned char image with shift 1.0 and scale 3.0. The two index entries
  // pick channels 2 and 0.
  auto rgb = makeImage<unsigned char>(2, 1, 1, 3, {1, 2, 3, 4, 5, 6}, 1.0, 3.0);
  auto set = setOf(rgb);
  const internal::ChannelSwizzleViewTpl<SetLeaf<>> view(setLeaf(*set), {2, 0});
  EXPECT_EQ(view.indices, (std::vector<unsigned long>{2, 0}));
  // The index list is stored with no spare capacity: exactly 2 for 2 entries.
  EXPECT_EQ(view.indices.capacity(), 2u);
  EXPECT_EQ(view.operandDesc, rgb->descriptor());
  // The view's channel count is the number of entries. Width and scale come from the operand's
  // descriptor.
  EXPECT_EQ(view.imgDesc().channels, 2);
  EXPECT_EQ(view.imgDesc().width, 2);
  EXPECT_EQ(view.imgDesc().scale, 3.0);
  const internal::ChannelSwizzleViewTpl<SetLeaf<>> empty(setLeaf(*set), {});
  EXPECT_TRUE(empty.indices.empty());
  EXPECT_EQ(empty.operandDesc, rgb->descriptor());
  // An empty index list gives a view with 0 channels, although the operand's descriptor is still
  // stored.
  EXPECT_EQ(empty.imgDesc().channels, 0);
  // A copy keeps its descriptor copy; its operand leaf is made anew.
  auto copy = view;
  EXPECT_EQ(copy.operandDesc, view.operandDesc);
  EXPECT_EQ(copy.indices, view.indices);
}

// ---- sets without images ----

TEST(EmptySet, NothingReadsAMissingCurrentImage) {
  // With no current image to read, every constructor must fall back to defaults rather than reach
  // into the set.
  SharedImageSet empty;
  auto leaf = setLeaf(empty);
  // An empty set answers Cpu and a default-constructed descriptor.
  EXPECT_EQ(leaf.strategy, Cpu);
  EXPECT_EQ(leaf.imgDesc(), ImageDescriptor());
  auto plus = leaf + 1.f;
  // Binary and unary nodes over the empty set record PixelTypeUnknown. The left leaf copy keeps
  // Cpu.
  EXPECT_EQ(plus.resultPixelType, PixelTypeUnknown);
  EXPECT_EQ(plus.lhsNode.strategy, Cpu);
  EXPECT_EQ(leaf.pow(2.f).resultPixelType, PixelTypeUnknown);
  // Dividing by a zero scalar is only recorded in the node. Nothing is evaluated at construction.
  EXPECT_EQ((leaf / 0.f).imgDesc().pixelType, PixelTypeUnknown);
  // The view stores a default descriptor but keeps both index entries. A copy of it also keeps the
  // default descriptor.
  const internal::ChannelSwizzleViewTpl<SetLeaf<>> view(leaf, {0, 1});
  EXPECT_EQ(view.operandDesc, ImageDescriptor());
  EXPECT_EQ(view.indices.size(), 2u);
  const internal::UnaryOpTpl<ImgOps::unaryMinus, SetLeaf<>> neg(leaf);
  EXPECT_EQ(neg.resultPixelType, PixelTypeUnknown);
  EXPECT_EQ(internal::ChannelSwizzleViewTpl<SetLeaf<>>(view).operandDesc, ImageDescriptor());
}

// ---- scalar operators ----

TEST(ScalarOperators, LeafLeftScalarRightPixelTypeOfTheCurrentImage) {
  // The float image at index 0 is not current. Index 1, a one-element unsigned short image holding
  // 7, is current.
  auto set = makeSet({makeImage<float>(1, 1, 1, 1, {1.f}), makeImage<unsigned short>(1, 1, 1, 1, {7})});
  set->setCurrentIndex(1);
  auto leaf = setLeaf(*set);
  // The leaf is named before the operators run, so the test can show that the operators' internal
  // copies drop the name.
  internal::tagAndAssignNamesHelper(leaf, "");
  ASSERT_EQ(leaf.name, "image0");

  // Each scalar operator builds a binary node with the leaf on the left and a Scalar<float> on the
  // right. pow is a member function, not an operator.
  auto plus = leaf + 2.5f;
  static_assert(std::is_same_v<decltype(plus), internal::BinaryOpTpl<ImgOps::add, SetLeaf<>, Scalar<float>>>);
  static_assert(std::is_same_v<decltype(leaf - 1.f), internal::BinaryOpTpl<ImgOps::minus, SetLeaf<>, Scalar<float>>>);
  static_assert(std::is_same_v<decltype(leaf * 1.f), internal::BinaryOpTpl<ImgOps::mult, SetLeaf<>, Scalar<float>>>);
  static_assert(std::is_same_v<decltype(leaf / 1.f), internal::BinaryOpTpl<ImgOps::divide, SetLeaf<>, Scalar<float>>>);
  static_assert(std::is_same_v<decltype(leaf.pow(1.f)), internal::BinaryOpTpl<ImgOps::pow, SetLeaf<>, Scalar<float>>>);
  // The result pixel type is that of the current image, UnsignedShort, not the float image at
  // index 0.
  EXPECT_EQ(plus.resultPixelType, UnsignedShort);
  EXPECT_EQ(plus.rhsNode.value, 2.5f);
  // The scalar the operator creates is unnamed, with an empty prefix and no uniform. The leaf
  // inside the node is a fresh copy, unnamed despite the source leaf being "image0".
  EXPECT_EQ(plus.rhsNode.name, "uninitialized");
  EXPECT_TRUE(plus.rhsNode.namePrefix.empty());
  EXPECT_FALSE(plus.rhsNode.ownsUniform);
  // The node's leaf still refers to the same set object.
  EXPECT_EQ(plus.lhsNode.container, set.get());
  EXPECT_EQ(plus.lhsNode.name, "uninitialized");
  EXPECT_FALSE(plus.lhsNode.ownsUniform);
  // Zero and negative values are stored as given, with no check.
  EXPECT_EQ((leaf / 0.f).rhsNode.value, 0.f);
  EXPECT_EQ(leaf.pow(-0.5f).rhsNode.value, -0.5f);
  // The operands' order shows in the text: leaf minus s, leaf divided by s.
  EXPECT_EQ((leaf - 1.f).evalString(true), "(texture(image0, texCoord))-(scalarf0)");
  EXPECT_EQ((leaf / 3.f).evalString(true), "(texture(image0, texCoord))/(scalarf0)");
}

TEST(ScalarOperators, PerImageNodeCopyKeepsTheScalarAndRebuildsTheLeaf) {
  // A one-element, one-channel short image, so the leaf's derived strategy is Auto.
  auto image = makeImage<short>(1, 1, 1, 1, {3});
  auto leaf = imageLeaf(*image);
  Scalar<float> s(4.f);
  // The scalar is named with prefix "p" before it goes into the node, and it keeps that name
  // through the copy below.
  internal::tagAndAssignNamesHelper(s, "p");
  using Node = internal::BinaryOpTpl<ImgOps::pow, ImageLeaf<>, Scalar<float>>;
  Node node(leaf, s, ImgOps::pow());
  EXPECT_EQ(node.resultPixelType, Short);
  // Naming the whole node with an empty prefix names its leaf "image0".
  internal::tagAndAssignNamesHelper(node, "");
  ASSERT_EQ(node.lhsNode.name, "image0");
  // The leaf's strategy is forced to Cpu. The copy below must re-derive Auto from the short,
  // 1-channel image instead of copying this value.
  node.lhsNode.strategy = Cpu;
  // The node copy keeps the scalar whole but rebuilds the leaf: the leaf is unnamed with Auto,
  // while the stored result type stays Short.
  const Node copy(node);
  EXPECT_EQ(copy.rhsNode.name, node.rhsNode.name);
  EXPECT_EQ(copy.rhsNode.namePrefix, node.rhsNode.namePrefix);
  EXPECT_TRUE(copy.rhsNode.ownsUniform);
  EXPECT_EQ(copy.rhsNode.value, 4.f);
  EXPECT_EQ(copy.lhsNode.name, "uninitialized");
  EXPECT_EQ(copy.lhsNode.strategy, Auto);
  EXPECT_EQ(copy.resultPixelType, Short);
}

// ---- GL face accessors and sampler setters ----

TEST(Accessors, EveryAccessorReturnsTheOperandFace) {
  auto image = makeImage<float>(1, 1, 1, 3, {1.f, 2.f, 3.f});
  auto set = setOf(image);
  // The right leaf is int over a float image. Only the accessor wiring is checked here, not the
  // typed data.
  internal::BinaryOpTpl<ImgOps::divideIfNotZero, ImageLeaf<>, ImageLeaf<int>> binary(imageLeaf(*image), imageLeaf<int>(*image), {});
  const auto& cbinary = binary;
  // Const and non-const accessors return the same object. That object is the member node itself,
  // seen through GlExprInterface.
  EXPECT_EQ(&binary.lhs(), &cbinary.lhs());
  // The pointers are cast to the interface type so that the comparison is between pointers to the
  // same base.
  EXPECT_EQ(&cbinary.lhs(), static_cast<const internal::GlExprInterface*>(&binary.lhsNode));
  EXPECT_EQ(&binary.rhs(), &cbinary.rhs());
  EXPECT_EQ(&cbinary.rhs(), static_cast<const internal::GlExprInterface*>(&binary.rhsNode));
  EXPECT_EQ(&cbinary.op(), &binary.operation);
  EXPECT_EQ(&cbinary.lhs().exprInterface(), static_cast<const ExprInterface*>(&binary.lhsNode));
  // A binary node lists its children as left then right, pointing at its member nodes.
  EXPECT_EQ(binary.children(), (std::vector<internal::GlExprInterface*>{&binary.lhsNode, &binary.rhsNode}));
  EXPECT_EQ(cbinary.children().size(), 2u);

  internal::UnaryOpTpl<ImgOps::abs, ImageLeaf<>> unary(imageLeaf(*image));
  const auto& cunary = unary;
  EXPECT_EQ(&unary.operand(), &cunary.operand());
  EXPECT_EQ(&cunary.operand(), static_cast<const internal::GlExprInterface*>(&unary.operandNode));
  EXPECT_EQ(&cunary.op(), &unary.operation);
  EXPECT_EQ(unary.children(), (std::vector<internal::GlExprInterface*>{&unary.operandNode}));
  // A unary node's const children list holds const pointers to the same single operand.
  EXPECT_EQ(cunary.children(), (std::vector<const internal::GlExprInterface*>{&unary.operandNode}));

  internal::ChannelSwizzleViewTpl<SetLeaf<>> view(setLeaf(*set), {1});
  const auto& cview = view;
  EXPECT_EQ(&view.operand(), &cview.operand());
  EXPECT_EQ(&cview.operand(), static_cast<const internal::GlExprInterface*>(&view.operandNode));
  // A swizzle view has exactly one child, its operand.
  EXPECT_EQ(cview.children().size(), 1u);

  auto leaf = imageLeaf(*image);
  // Leaves and scalars have no children, in both const and non-const form.
  EXPECT_TRUE(leaf.children().empty());
  EXPECT_TRUE(std::as_const(leaf).children().empty());
  Scalar<float> s(1.f);
  EXPECT_TRUE(s.children().empty());
  EXPECT_TRUE(std::as_const(s).children().empty());
}

// A leaf setter returns true only when the stored value actually changes. The defaults are Nearest
// and ClampToEdge, so setting either again returns false.
TEST(SamplerSetters, LeavesStoreAndReportChangesOtherNodesKeepTheDefault) {
  auto image = makeImage<float>(1, 1, 1, 1, {1.f});
  auto leaf = imageLeaf(*image);
  EXPECT_FALSE(leaf.setMagFilter(Nearest));
  EXPECT_TRUE(leaf.setMagFilter(Linear));
  EXPECT_EQ(leaf.magFilter, Linear);
  EXPECT_FALSE(leaf.setMagFilter(Linear));
  EXPECT_FALSE(leaf.setWrap(ClampToEdge));
  EXPECT_TRUE(leaf.setWrap(MirroredRepeat));
  EXPECT_EQ(leaf.wrap, MirroredRepeat);
  EXPECT_FALSE(leaf.setWrap(MirroredRepeat));

  internal::UnaryOpTpl<ImgOps::abs, ImageLeaf<>> unary(imageLeaf(*image));
  // Operation nodes do not forward setters to their operand. They return false, and the operand's
  // filter stays Nearest.
  EXPECT_FALSE(unary.setMagFilter(Linear));
  EXPECT_FALSE(unary.setWrap(Repeat));
  EXPECT_EQ(unary.operandNode.magFilter, Nearest);
  Scalar<float> s(1.f);
  // Scalars take no sampler settings and return false as well.
  EXPECT_FALSE(s.setMagFilter(Linear));
}

}  // namespace
