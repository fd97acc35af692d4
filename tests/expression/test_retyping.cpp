// Retyping image-level expressions to one element type: result types, the pixel type of double,
// settings passed through, strategies, use counts, the right operand's own type, missing copies.
#include "ExpressionTestSupport.h"

#include <gtest/gtest.h>

using namespace Tessvane;
using namespace Tessvane::Sorvantel;
using namespace Tessvane::Sorvantel::TestSupport;
using Fixtures::makeImage;
using Fixtures::typedMem;

namespace {

using internal::BinaryOpTpl;
using internal::ChannelSwizzleViewTpl;
using internal::UnaryOpTpl;

// Result types of every rule.
static_assert(std::is_same_v<decltype(std::declval<BinaryOpTpl<ImgOps::pow, ImageLeaf<>, ImageLeaf<unsigned char>>>()
                                          .convertToMemImgExpr<float>()),
                             BinaryOpTpl<ImgOps::pow, TypedLeaf<float>, TypedLeaf<unsigned char>>>);
// A scalar right operand keeps its own type. Only the image-level left side becomes a TypedLeaf of
// the requested element type.
static_assert(std::is_same_v<decltype(std::declval<BinaryOpTpl<ImgOps::divide, ImageLeaf<>, Scalar<float>>>()
                                          .convertToMemImgExpr<unsigned char>()),
                             BinaryOpTpl<ImgOps::divide, TypedLeaf<unsigned char>, Scalar<float>>>);
// A unary node converts its single operand to TypedLeaf<T>.
static_assert(std::is_same_v<decltype(std::declval<UnaryOpTpl<ImgOps::abs, ImageLeaf<>>>().convertToMemImgExpr<short>()),
                             UnaryOpTpl<ImgOps::abs, TypedLeaf<short>>>);
// A swizzle view converts its operand and keeps the view type around it.
static_assert(std::is_same_v<decltype(std::declval<ChannelSwizzleViewTpl<ImageLeaf<>>>().convertToMemImgExpr<double>()),
                             ChannelSwizzleViewTpl<TypedLeaf<double>>>);
// A bare image leaf converts straight to a TypedLeaf of the requested type.
static_assert(std::is_same_v<decltype(std::declval<ImageLeaf<>>().convertToMemImgExpr<int>()), TypedLeaf<int>>);
// Every conversion is declared noexcept. A failed cast therefore shows up as empty leaves, as the
// missing-copy test checks, not as an exception.
static_assert(noexcept(std::declval<ImageLeaf<>>().convertToMemImgExpr<int>()));
static_assert(noexcept(std::declval<BinaryOpTpl<ImgOps::add, ImageLeaf<>, ImageLeaf<int>>>().convertToMemImgExpr<char>()));
static_assert(noexcept(std::declval<BinaryOpTpl<ImgOps::add, ImageLeaf<>, Scalar<float>>>().convertToMemImgExpr<char>()));
static_assert(noexcept(std::declval<UnaryOpTpl<ImgOps::abs, ImageLeaf<>>>().convertToMemImgExpr<char>()));
static_assert(noexcept(std::declval<ChannelSwizzleViewTpl<ImageLeaf<>>>().convertToMemImgExpr<char>()));

// Checks a leaf made inside a converted node. It views the typed image and its buffer, is Cpu, and
// starts unnamed without a uniform.
template <typename Leaf, typename T>
void expectNodeLeaf(const Leaf& leaf, TypedImage<T>& mem) {
  EXPECT_EQ(leaf.container, &mem);
  EXPECT_EQ(leaf.dataPointer, mem.pointer());
  EXPECT_EQ(leaf.strategy, Cpu);
  EXPECT_EQ(leaf.name, "uninitialized");
  EXPECT_FALSE(leaf.ownsUniform);
}

// The conversion tests run once for each of the eight element types in Elements.
template <typename T>
class RetypingPerElementType : public ::testing::Test {};

using Elements = ::testing::Types<char, unsigned char, short, unsigned short, int, unsigned int, float, double>;
TYPED_TEST_SUITE(RetypingPerElementType, Elements);

// The left image takes the test's element type, and the right is always unsigned char. Both are
// 2x1 with 3 channels.
TYPED_TEST(RetypingPerElementType, EveryRuleGivesTypedLeavesOverTheCpuCopies) {
  using T = TypeParam;
  auto left = makeImage<T>(2, 1, 1, 3, std::vector<T>(6, T(1)));
  auto right = makeImage<unsigned char>(2, 1, 1, 3, std::vector<unsigned char>(6, 2));
  TypedImage<T>& lmem = typedMem<T>(*left);
  TypedImage<unsigned char>& rmem = typedMem<unsigned char>(*right);
  // Baseline CPU-memory use counts. Conversions must not leave extra owners behind.
  const long leftUses = left->sharedMem().use_count();
  const long rightUses = right->sharedMem().use_count();

  const BinaryOpTpl<ImgOps::minus, ImageLeaf<>, ImageLeaf<unsigned char>> binary(imageLeaf(*left),
                                                                                 imageLeaf<unsigned char>(*right), {});
  // "template" is needed because convertToMemImgExpr is called on a dependent type inside a typed
  // test.
  const auto b = binary.template convertToMemImgExpr<T>();
  // After conversion the result type is Double for every element type, unlike the image-level
  // node, which takes the left image's type.
  EXPECT_EQ(b.resultPixelType, Double);
  EXPECT_EQ(b.numImgs(), 1);
  EXPECT_EQ(b.deviceStrategy(), Cpu);
  // Both leaves inside the node are Cpu, even where the eligibility rule would give Auto, such as
  // 3-channel float.
  expectNodeLeaf(b.lhsNode, lmem);
  expectNodeLeaf(b.rhsNode, rmem);

  const BinaryOpTpl<ImgOps::mult, ImageLeaf<>, Scalar<float>> scalar(imageLeaf(*left), Scalar<float>(0.1f), {});
  const auto s = scalar.template convertToMemImgExpr<T>();
  EXPECT_EQ(s.resultPixelType, Double);
  EXPECT_EQ(s.deviceStrategy(), Cpu);
  expectNodeLeaf(s.lhsNode, lmem);
  // The scalar value passes through unchanged.
  EXPECT_EQ(s.rhsNode.value, 0.1f);

  const UnaryOpTpl<ImgOps::unaryMinus, ImageLeaf<>> unary(imageLeaf(*left));
  const auto u = unary.template convertToMemImgExpr<T>();
  EXPECT_EQ(u.resultPixelType, Double);
  EXPECT_EQ(u.deviceStrategy(), Cpu);
  expectNodeLeaf(u.operandNode, lmem);
  EXPECT_EQ(u.imgDesc().pixelType, Double);
  // Channels and width still come from the left image: 3 and 2.
  EXPECT_EQ(u.imgDesc().channels, 3);
  EXPECT_EQ(u.imgDesc().width, 2);

  const ChannelSwizzleViewTpl<ImageLeaf<>> view(imageLeaf(*left), {0});
  const auto v = view.template convertToMemImgExpr<T>();
  expectNodeLeaf(v.operandNode, lmem);
  EXPECT_EQ(v.indices, std::vector<unsigned long>{0});
  // The view's stored descriptor becomes the typed image's descriptor, 3 channels, while the view
  // itself exposes 1 channel for its single entry.
  EXPECT_EQ(v.operandDesc, lmem.descriptor());
  EXPECT_EQ(v.operandDesc.channels, 3);
  EXPECT_EQ(v.imgDesc().channels, 1);

  const auto leaf = imageLeaf(*left).template convertToMemImgExpr<T>();
  EXPECT_EQ(leaf.container, &lmem);
  EXPECT_EQ(leaf.dataPointer, lmem.pointer());
  // A bare leaf conversion keeps the eligibility strategy instead of forcing Cpu. For example,
  // float with 3 channels gives Auto, and int gives Cpu.
  EXPECT_EQ(leaf.strategy, internal::eligibleStrategy(Utils::pixelTypeId<T>(), 3));

  // Converting all five expressions leaves the CPU memory's use counts at their baselines.
  EXPECT_EQ(left->sharedMem().use_count(), leftUses);
  EXPECT_EQ(right->sharedMem().use_count(), rightUses);
}

TEST(Retyping, RightOperandKeepsItsOwnTypeWhateverT) {
  auto left = makeImage<float>(1, 1, 1, 1, {1.f});
  auto right = makeImage<double>(1, 1, 1, 1, {2.0});
  const BorderColor border(0.5f, 0.f, 0.f, 1.f);
  // The right leaf is double, with its own settings: ignoreShiftAndScale, Linear, Repeat and a
  // border colour.
  const ImageLeaf<double> rightLeaf(*right, true, Linear, Repeat, border);
  const BinaryOpTpl<ImgOps::add, ImageLeaf<>, ImageLeaf<double>> node(imageLeaf(*left), rightLeaf, {});
  const auto asFloat = node.convertToMemImgExpr<float>();
  // The right leaf converts to TypedLeaf<double> the same way whether the left asks for float or
  // char. Container, pointer, settings, strategy and name all match.
  const auto asChar = node.convertToMemImgExpr<char>();  // left cast fails: left has no char copy
  const auto& r1 = asFloat.rhsNode;
  const auto& r2 = asChar.rhsNode;
  EXPECT_EQ(r1.container, &typedMem<double>(*right));
  EXPECT_EQ(r1.container, r2.container);
  EXPECT_EQ(r1.dataPointer, r2.dataPointer);
  EXPECT_EQ(r1.ignoreShiftAndScale, r2.ignoreShiftAndScale);
  EXPECT_TRUE(r1.ignoreShiftAndScale);
  EXPECT_EQ(r1.magFilter, r2.magFilter);
  EXPECT_EQ(r1.wrap, r2.wrap);
  EXPECT_EQ(r1.borderColor, border);
  EXPECT_EQ(r1.borderColor, r2.borderColor);
  EXPECT_EQ(r1.strategy, r2.strategy);
  EXPECT_EQ(r1.name, r2.name);
  // The left float image has no char view, so its typed leaf has a null container and a null
  // buffer.
  EXPECT_EQ(asChar.lhsNode.container, nullptr);
  EXPECT_EQ(asChar.lhsNode.dataPointer, nullptr);
}

TEST(Retyping, SettingsPassAndNamesAndStrategiesStartAgain) {
  auto image = makeImage<float>(1, 1, 1, 1, {1.f});
  const BorderColor border(1.f, 2.f, 3.f, 4.f);
  ImageLeaf<> source(*image, true, Linear, MirroredRepeat, border);
  // Naming gives the source a uniform, and its derived strategy is Auto for 1-channel float.
  internal::tagAndAssignNamesHelper(source, "");
  ASSERT_TRUE(source.ownsUniform);
  ASSERT_EQ(source.strategy, Auto);

  // The converted leaf drops the name and uniform but keeps Auto and all sampler settings.
  const auto leaf = source.convertToMemImgExpr<float>();
  EXPECT_EQ(leaf.strategy, Auto);  // the leaf rule carries the strategy over
  EXPECT_EQ(leaf.name, "uninitialized");
  EXPECT_FALSE(leaf.ownsUniform);
  EXPECT_EQ(leaf.deviceStrategy(), Auto);

  // Compares each converted leaf with the source's settings. The strategy defaults to Cpu because
  // leaves inside converted nodes are Cpu.
  auto expectSettings = [&](const TypedLeaf<float>& l, DeviceStrategy strategy = Cpu) {
    EXPECT_TRUE(l.ignoreShiftAndScale);
    EXPECT_EQ(l.magFilter, Linear);
    EXPECT_EQ(l.wrap, MirroredRepeat);
    EXPECT_EQ(l.borderColor, border);
    EXPECT_EQ(l.strategy, strategy);
    EXPECT_EQ(l.name, "uninitialized");
  };
  expectSettings(leaf, Auto);
  const UnaryOpTpl<ImgOps::abs, ImageLeaf<>> unary(source);
  expectSettings(unary.convertToMemImgExpr<float>().operandNode);
  const ChannelSwizzleViewTpl<ImageLeaf<>> view(source, {0});
  expectSettings(view.convertToMemImgExpr<float>().operandNode);
  // The same image is the operand on both sides, and the right leaf is given matching settings.
  const BinaryOpTpl<ImgOps::pow, ImageLeaf<>, ImageLeaf<float>> binary(source, ImageLeaf<float>(*image, true, Linear, MirroredRepeat, border), {});
  const auto typed = binary.convertToMemImgExpr<float>();
  expectSettings(typed.lhsNode);
  expectSettings(typed.rhsNode);
  // One image as both operands: two leaves over the same typed image.
  EXPECT_EQ(typed.lhsNode.container, typed.rhsNode.container);
}

TEST(Retyping, ScalarIsCarriedOverWhole) {
  auto image = makeImage<double>(1, 1, 1, 1, {1.0});
  Scalar<float> s(0.1f);
  internal::tagAndAssignNamesHelper(s, "p");
  const BinaryOpTpl<ImgOps::divide, ImageLeaf<>, Scalar<float>> node(imageLeaf(*image), s, {});
  const auto typed = node.convertToMemImgExpr<double>();
  EXPECT_EQ(typed.rhsNode.value, 0.1f);
  // The value stays a float. 0.1f widened to double differs from 0.1, which shows that no
  // conversion to the double element type took place.
  EXPECT_NE(static_cast<double>(typed.rhsNode.value), 0.1);
  // The scalar's name, prefix and uniform ownership are carried over as well, unlike leaf names.
  EXPECT_EQ(typed.rhsNode.name, "pscalarf0");
  EXPECT_EQ(typed.rhsNode.namePrefix, "p");
  EXPECT_TRUE(typed.rhsNode.ownsUniform);

  const BinaryOpTpl<ImgOps::divide, ImageLeaf<>, Scalar<float>> byZero(imageLeaf(*image), Scalar<float>(0.f), {});
  // A zero divisor is carried over like any other value.
  EXPECT_EQ(byZero.convertToMemImgExpr<double>().rhsNode.value, 0.f);
}

TEST(Retyping, EveryScalarOperationReportsDouble) {
  auto image = makeImage<unsigned short>(1, 1, 1, 1, {1});
  // Runs the same check once per operation type listed in ScalarOps.
  forEachType(ScalarOps{}, [&](auto tag) {
    using Op = typename decltype(tag)::type;
    const BinaryOpTpl<Op, ImageLeaf<>, Scalar<float>> node(imageLeaf(*image), Scalar<float>(1.f), {});
    // Before conversion the node reports the image's UnsignedShort. After conversion it reports
    // Double.
    EXPECT_EQ(node.resultPixelType, UnsignedShort);
    EXPECT_EQ(node.template convertToMemImgExpr<unsigned short>().resultPixelType, Double);
  });
}

TEST(Retyping, SourceIsUnchangedAndRepeatsGiveEqualViews) {
  auto image = makeImage<short>(2, 1, 1, 1, {1, 2});
  const BinaryOpTpl<ImgOps::add, ImageLeaf<>, ImageLeaf<short>> node(imageLeaf(*image), imageLeaf<short>(*image), {});
  // Conversion works on a const node. Two conversions give leaves over the same container and data
  // pointer.
  const auto first = node.convertToMemImgExpr<short>();
  const auto second = node.convertToMemImgExpr<short>();
  EXPECT_EQ(first.lhsNode.container, second.lhsNode.container);
  EXPECT_EQ(first.lhsNode.dataPointer, second.lhsNode.dataPointer);
  EXPECT_EQ(first.rhsNode.dataPointer, second.rhsNode.dataPointer);
  EXPECT_EQ(node.resultPixelType, Short);
  // The source leaf is untouched: it still has no buffer and keeps its Auto strategy.
  EXPECT_EQ(node.lhsNode.dataPointer, nullptr);
  EXPECT_EQ(node.lhsNode.strategy, Auto);
  // The pixels themselves are unchanged.
  EXPECT_EQ(Fixtures::pixels<short>(*image), (std::vector<short>{1, 2}));
}

TEST(Retyping, MissingOrMismatchedCpuCopyGivesEmptyLeavesNotACrash) {
  auto noCopy = makeImage<float>(1, 1, 1, 1, {1.f});
  // Dropping the CPU copy leaves nothing to convert to. The typed leaf gets a null container and
  // pointer, and a default descriptor.
  noCopy->dropMem();
  auto floats = makeImage<float>(1, 1, 1, 1, {1.f});
  const auto leaf = imageLeaf(*noCopy).convertToMemImgExpr<float>();
  EXPECT_EQ(leaf.container, nullptr);
  EXPECT_EQ(leaf.dataPointer, nullptr);
  EXPECT_EQ(leaf.imgDesc(), ImageDescriptor());

  // An int leaf over a float image: the left side converts to the float view, while the right cast
  // finds no int view and stays empty.
  const BinaryOpTpl<ImgOps::mult, ImageLeaf<>, ImageLeaf<int>> mismatched(imageLeaf(*floats), imageLeaf<int>(*floats), {});
  const auto typed = mismatched.convertToMemImgExpr<float>();
  EXPECT_EQ(typed.lhsNode.container, &typedMem<float>(*floats));
  EXPECT_EQ(typed.rhsNode.container, nullptr);
  EXPECT_EQ(typed.rhsNode.dataPointer, nullptr);
  // Copies of the empty leaves remain empty rather than failing.
  const auto copy = typed;  // copies of empty leaves stay empty
  EXPECT_EQ(copy.rhsNode.container, nullptr);

  // Unary, swizzle and scalar nodes over the image with no CPU copy all give empty leaves. The
  // view's stored descriptor falls back to the default.
  const UnaryOpTpl<ImgOps::abs, ImageLeaf<>> unary(imageLeaf(*noCopy));
  EXPECT_EQ(unary.convertToMemImgExpr<double>().operandNode.container, nullptr);
  const ChannelSwizzleViewTpl<ImageLeaf<>> view(imageLeaf(*noCopy), {0});
  const auto v = view.convertToMemImgExpr<double>();
  EXPECT_EQ(v.operandNode.dataPointer, nullptr);
  EXPECT_EQ(v.operandDesc, ImageDescriptor());
  const BinaryOpTpl<ImgOps::add, ImageLeaf<>, Scalar<float>> scalar(imageLeaf(*noCopy), Scalar<float>(1.f), {});
  EXPECT_EQ(scalar.convertToMemImgExpr<char>().lhsNode.container, nullptr);
}

TEST(Retyping, HalfFloatImagesAreViewedAsFloat) {
  // This overload stores the image as HalfFloat, backed by float samples.
  auto half = makeImage<float>(HalfFloat, 1, 1, 1, 1, {1.f});
  // The HalfFloat image converts through its float view, but the leaf's descriptor still reports
  // HalfFloat.
  const auto leaf = imageLeaf(*half).convertToMemImgExpr<float>();
  EXPECT_EQ(leaf.container, &typedMem<float>(*half));
  EXPECT_EQ(leaf.imgDesc().pixelType, HalfFloat);
}

TEST(Retyping, EmptyIndexListStaysEmpty) {
  auto image = makeImage<float>(1, 1, 1, 3, {1.f, 2.f, 3.f});
  // An empty index list stays empty after conversion, while the stored descriptor still shows the
  // operand's 3 channels.
  const ChannelSwizzleViewTpl<ImageLeaf<>> view(imageLeaf(*image), {});
  const auto v = view.convertToMemImgExpr<float>();
  EXPECT_TRUE(v.indices.empty());
  EXPECT_EQ(v.operandDesc.channels, 3);
  // Entries keep their order through conversion.
  const ChannelSwizzleViewTpl<ImageLeaf<>> rgb(imageLeaf(*image), {2, 1, 0});
  EXPECT_EQ(rgb.convertToMemImgExpr<float>().indices, (std::vector<unsigned long>{2, 1, 0}));
}

}  // namespace
