// The typed assignment through real typed nodes over TypedImage objects: all 64 type pairs of
// the image operations, the scalar, unary and swizzle families over the 8 types, in place and
// into a separate image, on one thread and on a team.
#include "expression/Instances.h"
#include "expression/PixelTypeDispatch.h"
#include "kernels/KernelTestSupport.h"
#include "kernels/TypedAssignment.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <functional>
#include <memory>

namespace {

using namespace Tessvane;
using namespace Tessvane::Sorvantel;
using kernel_test::readValue;
using kernel_test::referenceStore;
using kernel_test::sameElement;
using kernel_test::show;
// Leaf node over a TypedImage<T>; each assignment below builds one over the target and one for
// each image operand, and assigning an expression to the target leaf runs the typed assignment.
template <typename T>
using Leaf = Array<TypedImage<T>, T, false>;

// Dimensions in slice, row, column, channel order; count() starts the product from a 64-bit value,
// so large shapes do not overflow int.
struct Shape {
  int slices, height, width, channels;
  std::int64_t count() const { return static_cast<std::int64_t>(slices) * height * width * channels; }
};

template <typename T>
std::unique_ptr<TypedImage<T>> makeImage(const Shape& s, double shift, double scale) {
  // ImageDescriptor takes width, height, slices, channels in that order, which differs from
  // Shape's field order, followed by the shift and scale of the image's codec.
  ImageDescriptor d(Utils::pixelTypeId<T>(), s.width, s.height, s.slices, s.channels, shift, scale);
  return std::make_unique<TypedImage<T>>(d);
}

template <typename T>
Leaf<T> leafOf(TypedImage<T>& image, bool ignoreShiftAndScale = false) {
  // Sampling is fixed to Nearest, ClampToEdge and a zero border; only the flag that ignores the
  // codec varies between tests.
  return Leaf<T>(image, ignoreShiftAndScale, Nearest, ClampToEdge, BorderColor::Zero());
}

/// Restores the team size when a test changes it.
class TeamSize {
 public:
  // Saves the current maximum team and sets `n`; the destructor puts the saved value back, so a
  // test's team size does not reach later tests.
  explicit TeamSize(int n) : m_saved(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~TeamSize() { omp_set_num_threads(m_saved); }

 private:
  int m_saved;
};

// Shift and scale of the left operand, the right operand and the target. The references decode a
// stored value as stored / scale - shift and encode a result as (result + shift) * scale.
struct Codecs {
  double lhsShift, lhsScale, rhsShift, rhsScale, dstShift, dstScale;
};
// Unit-like codecs with power-of-two scales (multiplying paths), and codecs that need true
// divisions, each image with its own values.
const Codecs kCodecs[] = {{1.0, 2.0, 1.0, 2.0, 1.0, 2.0}, {-0.5, 3.0, 2.0, 0.75, 0.5, 3.0}, {0.0, 1.0, 0.0, 1.0, 0.0, 1.0}};

struct Layout {
  Shape shape;
};
// One thread for up to 8 slices, a team beyond.
const Layout kLayouts[] = {{{2, 3, 2, 3}}, {{11, 2, 2, 1}}, {{9, 1, 3, 5}}};
// Team size for the sweeps: the 2-slice layout stays on the calling thread, and the 11- and
// 9-slice layouts are split over 3 members.
constexpr int kTeam = 3;

/// Stored values that every type holds, plus the type's extremes at the front.
template <typename T>
void fillPattern(TypedImage<T>& img, int modulus, int offset) {
  T* p = img.pointer();
  const std::int64_t n = img.size();
  // With the moduli used here (at most 13 for the arithmetic sweeps, 50 and 97 elsewhere), every
  // element type holds every pattern value unchanged.
  for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<T>((i + offset) % modulus);
  // Images of more than two elements also get the type's largest and lowest values in their first
  // two elements, so overflow and wrap-around are exercised; one-element images keep their pattern
  // value.
  if (n > 2) {
    p[0] = std::numeric_limits<T>::max();
    p[1] = std::numeric_limits<T>::lowest();
  }
}

template <typename Op>
double applyRef(double a, double b) {
  // The reference computes in double; any Op not listed, pow included, falls through to std::pow,
  // and divideIfNotZero gives 0 only for a divisor that decodes to exactly 0.
  if constexpr (std::is_same_v<Op, ImgOps::add>) return a + b;
  else if constexpr (std::is_same_v<Op, ImgOps::minus>) return a - b;
  else if constexpr (std::is_same_v<Op, ImgOps::mult>) return a * b;
  else if constexpr (std::is_same_v<Op, ImgOps::divide>) return a / b;
  else if constexpr (std::is_same_v<Op, ImgOps::divideIfNotZero>) return b == 0.0 ? 0.0 : a / b;
  else return std::pow(a, b);
}

// The sweeps below handle images through MemImage and the pixel type, so that only the call
// of the typed assignment itself is compiled per type combination.

std::unique_ptr<MemImage> makeAny(PixelType type, const Shape& s, double shift, double scale) {
  // The pixel type is chosen at run time, so one function serves every element type.
  return MemImage::create(ImageDescriptor(type, s.width, s.height, s.slices, s.channels, shift, scale));
}

void fillAny(MemImage& img, int modulus, int offset) {
  // withElementType turns the runtime pixel type into a tag whose `type` is the element type, and
  // the image is cast to that TypedImage before filling.
  withElementType(img.descriptor().pixelType,
                  [&](auto tag) { fillPattern(static_cast<TypedImage<typename decltype(tag)::type>&>(img), modulus, offset); });
}

double readAny(const MemImage& img, std::int64_t i) {
  double v = 0.0;
  withElementType(img.descriptor().pixelType, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // The element is widened to double by readValue, the same helper expectStored's reference
    // relies on for the element types.
    v = readValue(static_cast<const TypedImage<T>&>(img).pointer()[i]);
  });
  return v;
}

/// Compares every element of `target` with the store rule applied to `encoded[i]`.
void expectStored(const MemImage& target, const std::vector<double>& encoded) {
  withElementType(target.descriptor().pixelType, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* p = static_cast<const TypedImage<T>&>(target).pointer();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      const T want = referenceStore<T>(encoded[i]);
      // referenceStore applies the store rule (rounding and wrap to T) to the encoded double; the
      // assertion ends the element loop at the first mismatch.
      ASSERT_TRUE(sameElement(p[i], want)) << "element " << i << ": got " << show(p[i]) << ", expected " << show(want);
    }
  });
}

using ImageAssign = void (*)(MemImage& target, MemImage& left, MemImage& right);
using OneAssign = void (*)(MemImage& target, MemImage& operand, float value);

template <typename Op, typename T, typename U>
void assignImageOp(MemImage& target, MemImage& left, MemImage& right) {
  // Target and left operand share type T while the right operand has type U, so the sweep covers
  // mixed pairs.
  Leaf<T> dst = leafOf(static_cast<TypedImage<T>&>(target));
  dst = internal::BinaryOpTpl<Op, Leaf<T>, Leaf<U>>(leafOf(static_cast<TypedImage<T>&>(left)),
                                                    leafOf(static_cast<TypedImage<U>&>(right)), Op());
}

template <typename Op, typename T>
void assignScalarOp(MemImage& target, MemImage& operand, float value) {
  Leaf<T> dst = leafOf(static_cast<TypedImage<T>&>(target));
  // The scalar stays a float on the right-hand side; the references convert the same float to
  // double, so both use its exact value.
  dst = internal::BinaryOpTpl<Op, Leaf<T>, Scalar<float>>(leafOf(static_cast<TypedImage<T>&>(operand)),
                                                          Scalar<float>(value), Op());
}

template <typename Op, typename T>
void assignUnaryOp(MemImage& target, MemImage& operand, float) {
  // The float argument is ignored; it is there only so unary and scalar families share the
  // OneAssign signature.
  Leaf<T> dst = leafOf(static_cast<TypedImage<T>&>(target));
  dst = internal::UnaryOpTpl<Op, Leaf<T>>(leafOf(static_cast<TypedImage<T>&>(operand)));
}

// Builds both operands (and a separate target unless in place), computes every expected stored
// value in double, then runs the assignment and compares.
void checkImageOp(PixelType t, PixelType u, double (*ref)(double, double), ImageAssign assign, const Layout& layout,
                  const Codecs& c, bool inPlace) {
  auto left = makeAny(t, layout.shape, c.lhsShift, c.lhsScale);
  auto right = makeAny(u, layout.shape, c.rhsShift, c.rhsScale);
  // Different moduli and offsets, so left and right hold different values at the same index, and a
  // swapped operand role changes the result.
  fillAny(*left, 13, 0);
  fillAny(*right, 7, 3);
  std::unique_ptr<MemImage> separate;
  MemImage* target = left.get();
  if (!inPlace) {
    separate = makeAny(t, layout.shape, c.dstShift, c.dstScale);
    target = separate.get();
  } else {
    // In place the target is the left image, with the left image's own shift and scale.
    left->descriptor().shift = c.dstShift;
    left->descriptor().scale = c.dstScale;
  }
  // Read after the in-place change, so ls and lc are the target codec in place and the left codec
  // otherwise.
  const double ls = left->descriptor().shift, lc = left->descriptor().scale;
  std::vector<double> encoded(static_cast<std::size_t>(layout.shape.count()));
  for (std::int64_t i = 0; i < layout.shape.count(); ++i) {
    // Decoding example with codec {1.0, 2.0}: a stored 12 gives 12 / 2 - 1 = 5.
    const double a = readAny(*left, i) / lc - ls;
    const double b = readAny(*right, i) / c.rhsScale - c.rhsShift;
    // Encoding example with the same codec: a result of 5 gives (5 + 1) * 2 = 12, which
    // referenceStore then rounds and wraps into the element type.
    encoded[i] = (ref(a, b) + c.dstShift) * c.dstScale;
  }
  // The expected values are computed first because in place the assignment overwrites the left
  // image that the reference reads.
  assign(*target, *left, *right);
  expectStored(*target, encoded);
}

struct ImageOpCase {
  const char* name;
  double (*ref)(double, double);
  ImageAssign assign;
};

// For one (T, U) pair: 5 operations over 3 layouts, 3 codecs, separate and in place, 90
// assignments in all.
template <typename T, typename U>
void checkPair() {
  const ImageOpCase ops[] = {
      {"add", applyRef<ImgOps::add>, assignImageOp<ImgOps::add, T, U>},
      {"minus", applyRef<ImgOps::minus>, assignImageOp<ImgOps::minus, T, U>},
      {"mult", applyRef<ImgOps::mult>, assignImageOp<ImgOps::mult, T, U>},
      {"divideIfNotZero", applyRef<ImgOps::divideIfNotZero>, assignImageOp<ImgOps::divideIfNotZero, T, U>},
      {"pow", applyRef<ImgOps::pow>, assignImageOp<ImgOps::pow, T, U>},
  };
  const PixelType t = Utils::pixelTypeId<T>(), u = Utils::pixelTypeId<U>();
  for (const ImageOpCase& op : ops)
    for (const Layout& layout : kLayouts)
      for (const Codecs& c : kCodecs)
        for (bool inPlace : {false, true}) {
          SCOPED_TRACE(testing::Message() << op.name << " " << kernel_test::typeName<T>() << " <- "
                                          << kernel_test::typeName<U>() << ", " << layout.shape.slices
                                          << " slices, codec " << c.rhsScale << (inPlace ? ", in place" : ""));
          checkImageOp(t, u, op.ref, op.assign, layout, c, inPlace);
        }
}

// The outer type is the target and left type, the inner the right type; the sweep runs with a team
// of 3 throughout.
TEST(TypedAssignment, ImageOperationsOverAllTypePairs) {
  const TeamSize team(kTeam);
  kernel_test::forEachType([](auto t) {
    kernel_test::forEachType([](auto u) { checkPair<decltype(t), decltype(u)>(); });
  });
}

void checkOneOperand(PixelType t, const std::function<double(double)>& ref, OneAssign assign, float value,
                     const Layout& layout, const Codecs& c, bool inPlace) {
  auto src = makeAny(t, layout.shape, c.lhsShift, c.lhsScale);
  fillAny(*src, 11, 0);
  std::unique_ptr<MemImage> separate;
  MemImage* target = src.get();
  if (!inPlace) {
    separate = makeAny(t, layout.shape, c.dstShift, c.dstScale);
    target = separate.get();
  }
  // Unlike checkImageOp, the in-place target keeps the operand's own codec, so the reference
  // encodes with the left codec there and with the target codec otherwise.
  const double ts = target->descriptor().shift, tc = target->descriptor().scale;
  std::vector<double> encoded(static_cast<std::size_t>(layout.shape.count()));
  for (std::int64_t i = 0; i < layout.shape.count(); ++i)
    encoded[i] = (ref(readAny(*src, i) / c.lhsScale - c.lhsShift) + ts) * tc;
  assign(*target, *src, value);
  expectStored(*target, encoded);
}

// Each scalar or unary case over 3 layouts, 3 codecs, separate and in place: 18 assignments.
void sweepOneOperand(PixelType t, const std::function<double(double)>& ref, OneAssign assign, float value) {
  for (const Layout& layout : kLayouts)
    for (const Codecs& c : kCodecs)
      for (bool inPlace : {false, true}) checkOneOperand(t, ref, assign, value, layout, c, inPlace);
}

TEST(TypedAssignment, ScalarAndUnaryFamiliesOverAllTypes) {
  const TeamSize team(kTeam);
  kernel_test::forEachType([](auto tag) {
    using T = decltype(tag);
    SCOPED_TRACE(kernel_test::typeName<T>());
    const PixelType t = Utils::pixelTypeId<T>();
    // 0.1 has no exact float value, 0 and -0 divide to infinities or NaN with signs of their own,
    // and 70000 lies beyond the 16-bit range.
    for (float v : {0.1f, 0.0f, -0.0f, 2.5f, -3.0f, 70000.0f}) {
      SCOPED_TRACE(v);
      // The float converts to double exactly, so the references use the same value as the kernel
      // and not the decimal 0.1.
      const double s = v;
      sweepOneOperand(t, [s](double a) { return a + s; }, assignScalarOp<ImgOps::add, T>, v);
      sweepOneOperand(t, [s](double a) { return a - s; }, assignScalarOp<ImgOps::minus, T>, v);
      sweepOneOperand(t, [s](double a) { return a * s; }, assignScalarOp<ImgOps::mult, T>, v);
      sweepOneOperand(t, [s](double a) { return a / s; }, assignScalarOp<ImgOps::divide, T>, v);
      sweepOneOperand(t, [s](double a) { return std::pow(a, s); }, assignScalarOp<ImgOps::pow, T>, v);
    }
    sweepOneOperand(t, [](double a) { return -a; }, assignUnaryOp<ImgOps::unaryMinus, T>, 0.0f);
    sweepOneOperand(t, [](double a) { return a < 0.0 ? -a : a; }, assignUnaryOp<ImgOps::abs, T>, 0.0f);
  });
}

// Calls long enough for the tables of 8- and 16-bit operands: the team fills each table once
// and every member looks its elements up in it.
TEST(TypedAssignment, TablesSharedByTheTeam) {
  // 9 slices of 128 x 256, 294912 elements with one channel: more than 8 slices, so every team
  // size splits the call into blocks.
  const Layout longCall{{9, 128, 256, 1}};
  // A codec needing true divisions, so the table results pass through nontrivial decoding and
  // encoding.
  const Codecs codecs{-0.5, 3.0, 2.0, 0.75, 0.5, 3.0};
  for (int team : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << "team of " << team);
    const TeamSize size(team);
    for (bool inPlace : {false, true}) {
      const PixelType u16 = Utils::pixelTypeId<unsigned short>(), u8 = Utils::pixelTypeId<unsigned char>();
      // The reference divides by double(0.1f), the exact value of the float the kernel receives.
      checkOneOperand(u16, [](double a) { return a / double(0.1f); }, assignScalarOp<ImgOps::divide, unsigned short>,
                      0.1f, longCall, codecs, inPlace);
      checkOneOperand(u16, [](double a) { return std::pow(a, 1.5); }, assignScalarOp<ImgOps::pow, unsigned short>,
                      1.5f, longCall, codecs, inPlace);
      // Two 8-bit operands of the same type, the case the byte-pair table covers.
      checkImageOp(u8, u8, applyRef<ImgOps::divideIfNotZero>, assignImageOp<ImgOps::divideIfNotZero, unsigned char,
                   unsigned char>, longCall, codecs, inPlace);
      checkImageOp(u8, u8, applyRef<ImgOps::pow>, assignImageOp<ImgOps::pow, unsigned char, unsigned char>, longCall,
                   codecs, inPlace);
    }
  }
}

// Literal results that pin the codec and the operand roles independently of the reference.
TEST(TypedAssignment, CodecsRoundingAndWrapGiveKnownResults) {
  const Shape one{1, 1, 1, 1};
  // Builds one-element images, the types inferred from the literals, and returns the single stored
  // result; the arguments are left value, shift, scale, right value, shift, scale, target shift,
  // scale, and operation.
  auto run = [&](auto lv, double ls, double lc, auto rv, double rs, double rc, double ts, double tc, auto op) {
    using T = decltype(lv);
    using U = decltype(rv);
    using Op = decltype(op);
    auto l = makeImage<T>(one, ls, lc);
    auto r = makeImage<U>(one, rs, rc);
    auto t = makeImage<T>(one, ts, tc);
    l->pointer()[0] = lv;
    r->pointer()[0] = rv;
    Leaf<T> dst = leafOf(*t);
    dst = internal::BinaryOpTpl<Op, Leaf<T>, Leaf<U>>(leafOf(*l), leafOf(*r), op);
    return t->pointer()[0];
  };
  using ImgOps::add;
  using ImgOps::minus;
  // 0 - 1 is -1, which wraps to 2^32 - 1 in an unsigned int.
  EXPECT_EQ(run(0u, 0, 1, 1u, 0, 1, 0, 1, minus()), 4294967295u);
  // 0 - 4294967295 is -(2^32 - 1), which wraps to 1.
  EXPECT_EQ(run(0u, 0, 1, 4294967295u, 0, 1, 0, 1, minus()), 1u);
  // A double right operand: 10 - 2.5 = 7.5 is stored as 8.
  EXPECT_EQ(run(10u, 0, 1, 2.5, 0, 1, 0, 1, minus()), 8u);
  // 0 - 0.5 = -0.5 rounds away from zero to -1, which wraps to 2^32 - 1.
  EXPECT_EQ(run(0u, 0, 1, 0.5f, 0, 1, 0, 1, minus()), 4294967295u);
  // 200 + 100 = 300 wraps to 300 - 256 = 44.
  EXPECT_EQ(run(static_cast<unsigned char>(200), 0, 1, static_cast<unsigned char>(100), 0, 1, 0, 1, add()), 44);
  // 100 + 100 = 200 wraps to 200 - 256 = -56.
  EXPECT_EQ(run(static_cast<char>(100), 0, 1, static_cast<char>(100), 0, 1, 0, 1, add()), -56);
  // 10 - 0.5 = 9.5 rounds away from zero to 10.
  EXPECT_EQ(run(static_cast<unsigned char>(10), 0, 1, 0.5f, 0, 1, 0, 1, minus()), 10);
  EXPECT_EQ(run(10, 0, 1, 3, 0, 1, 0, 1, minus()), 7);
  // Left decodes to 20 / 2 - 10 = 0 and right to 4 / 4 + 1 = 2; 0 - 2 = -2 encodes to (-2 + 0.5) *
  // 3 = -4.5, which a double keeps.
  EXPECT_EQ(run(20.0, 10, 2, 4, -1, 4, 0.5, 3, minus()), -4.5);
  // The same codecs with add: 0 + 2 = 2 encodes to (2 + 0.5) * 3 = 7.5, which an int target stores
  // as 8.
  EXPECT_EQ(run(20, 10, 2, 4, -1, 4, 0.5, 3, add()), 8);
  // 16777217 is 2^24 + 1, which no float holds; the exact sum 1 comes out only if the int operand
  // is not rounded to float first.
  EXPECT_EQ(run(-16777216.0f, 0, 1, 16777217, 0, 1, 0, 1, add()), 1.0f);
  // Right decodes to 5 / 2 = 2.5; 3 * 2.5 = 7.5 is stored as 8.
  EXPECT_EQ(run(3, 0, 1, 5, 0, 2, 0, 1, ImgOps::mult()), 8);
  // Right is stored as 0 but decodes to 0 - 3 = -3, so the division runs: 6 / -3 = -2.
  EXPECT_EQ(run(6.0, 0, 1, 0, 3, 1, 0, 1, ImgOps::divideIfNotZero()), -2.0);
  // Right is stored as 3 but decodes to 0, so the result is 0, encoded as (0 + 2) * 0.5 = 1.
  EXPECT_EQ(run(6, 0, 1, 3, 3, 1, 2, 0.5, ImgOps::divideIfNotZero()), 1);
  EXPECT_EQ(run(2.0, 0, 1, 3.0, 0, 1, 0, 1, ImgOps::pow()), 8.0);
  // 0.5 raised to 2^32 - 1 underflows to 0.
  EXPECT_EQ(run(0.5, 0, 1, 4294967295u, 0, 1, 0, 1, ImgOps::pow()), 0.0);
  // A negative base with an integer exponent: (-2)^3 = -8.
  EXPECT_EQ(run(-2, 0, 1, 3, 0, 1, 0, 1, ImgOps::pow()), -8);
  // Left decodes to 8 / 2 = 4; 4^3 = 64 encodes to 64 * 2 = 128, which still fits in an unsigned
  // char.
  EXPECT_EQ(run(static_cast<unsigned char>(8), 0, 2, 3, 0, 1, 0, 2, ImgOps::pow()), 128);
  // -0.0 * 5 is -0.0, and -0.0 + -0.0 keeps the sign bit; with a +0.0 shift the sum is +0.0.
  EXPECT_TRUE(std::signbit(run(-0.0, 0, 1, 5.0, 0, 1, -0.0, 1, ImgOps::mult())));
  EXPECT_FALSE(std::signbit(run(-0.0, 0, 1, 5.0, 0, 1, 0.0, 1, ImgOps::mult())));
}

// Fails if a multiply-add is fused: the product must be rounded before the shift is added.
TEST(TypedAssignment, NoFusedMultiplyAdd) {
  // 1 slice runs on the calling thread and 12 slices run in blocks, so both paths are checked.
  for (int slices : {1, 12}) {
    const Shape shape{slices, 3, 5, 2};
    // x * x is exactly 1 + 2^-29 + 2^-60; rounding the product drops 2^-60, and the -1 shift then
    // leaves exactly 2^-29, whereas a fused multiply-add would keep 2^-60.
    const double x = 1.0 + 0x1p-30;
    auto l = makeImage<double>(shape, 0.0, 1.0);
    auto r = makeImage<double>(shape, 0.0, 1.0);
    auto t = makeImage<double>(shape, -1.0, 1.0);
    std::fill(l->pointer(), l->pointer() + l->size(), x);
    std::fill(r->pointer(), r->pointer() + r->size(), x);
    Leaf<double> dst = leafOf(*t);
    dst = internal::BinaryOpTpl<ImgOps::mult, Leaf<double>, Leaf<double>>(leafOf(*l), leafOf(*r), ImgOps::mult());
    for (std::int64_t i = 0; i < t->size(); ++i) ASSERT_EQ(t->pointer()[i], 0x1p-29);

    std::fill(l->pointer(), l->pointer() + l->size(), 1.0 + 0x1p-52);
    const float s = 1.0f + 0x1p-23f;
    dst = internal::BinaryOpTpl<ImgOps::mult, Leaf<double>, Scalar<float>>(leafOf(*l), Scalar<float>(s), ImgOps::mult());
    // (1 + 2^-52)(1 + 2^-23) is exactly 1 + 2^-23 + 2^-52 + 2^-75; rounding drops 2^-75 before the
    // -1 shift.
    for (std::int64_t i = 0; i < t->size(); ++i) ASSERT_EQ(t->pointer()[i], 0x1p-23 + 0x1p-52);
  }
}

TEST(TypedAssignment, EveryElementWrittenOnceWhateverTheShape) {
  const TeamSize team(3);
  for (int slices : {1, 8, 9, 17}) {
    for (int channels : {1, 3, 4, 17}) {
      const Shape shape{slices, 2, 3, channels};
      auto src = makeImage<unsigned short>(shape, 0.0, 1.0);
      // The target is prefilled with 0xBEEF, so an element no block writes keeps a value the check
      // does not expect.
      auto dst = makeImage<unsigned short>(shape, 0.0, 1.0);
      fillPattern(*src, 1000, 0);
      std::fill(dst->pointer(), dst->pointer() + dst->size(), static_cast<unsigned short>(0xBEEF));
      Leaf<unsigned short> t = leafOf(*dst);
      t = internal::BinaryOpTpl<ImgOps::add, Leaf<unsigned short>, Scalar<float>>(leafOf(*src), Scalar<float>(1.0f),
                                                                                   ImgOps::add());
      for (std::int64_t i = 0; i < dst->size(); ++i)
        ASSERT_EQ(dst->pointer()[i], static_cast<unsigned short>(src->pointer()[i] + 1))
            << slices << " slices, " << channels << " channels, element " << i;
    }
  }
}

// Targets without elements whose operands have some: nothing is computed and nothing of the
// operands is touched, whatever the family prepares for a call (tables, gathers per channel).
TEST(TypedAssignment, TargetsWithoutElementsLeaveOperandsAlone) {
  // Each target has a zero dimension while the operands have 36 elements.
  const Shape targets[] = {{0, 2, 2, 1}, {9, 2, 2, 0}, {9, 0, 2, 1}, {9, 2, 0, 1}};
  const Shape operandShape{9, 2, 2, 3};
  for (const Shape& s : targets) {
    SCOPED_TRACE(testing::Message() << s.slices << " x " << s.height << " x " << s.width << " x " << s.channels);
    auto shorts = makeImage<unsigned short>(operandShape, 0.5, 3.0);
    fillPattern(*shorts, 50, 0);
    auto bytes = makeImage<unsigned char>(operandShape, 0.5, 3.0);
    fillPattern(*bytes, 50, 0);
    const std::vector<unsigned short> shortsBefore(shorts->pointer(), shorts->pointer() + shorts->size());
    const std::vector<unsigned char> bytesBefore(bytes->pointer(), bytes->pointer() + bytes->size());
    auto shortTarget = makeImage<unsigned short>(s, 0.0, 1.0);
    auto byteTarget = makeImage<unsigned char>(s, 0.0, 1.0);
    Leaf<unsigned short> ts = leafOf(*shortTarget);
    // Dividing 16-bit operands by a scalar and raising 8-bit pairs to a power are the families
    // that take tables on long calls, and the swizzles gather per channel; each must still leave
    // the operands unchanged.
    ts = internal::BinaryOpTpl<ImgOps::divide, Leaf<unsigned short>, Scalar<float>>(leafOf(*shorts), Scalar<float>(0.1f),
                                                                                    ImgOps::divide());
    ts = internal::ChannelSwizzleViewTpl<Leaf<unsigned short>>(leafOf(*shorts), {2, 1, 0});
    Leaf<unsigned char> tb = leafOf(*byteTarget);
    tb = internal::BinaryOpTpl<ImgOps::pow, Leaf<unsigned char>, Leaf<unsigned char>>(leafOf(*bytes), leafOf(*bytes),
                                                                                      ImgOps::pow());
    tb = internal::ChannelSwizzleViewTpl<Leaf<unsigned char>>(leafOf(*bytes), {2, 1, 0});
    EXPECT_EQ(std::vector<unsigned short>(shorts->pointer(), shorts->pointer() + shorts->size()), shortsBefore);
    EXPECT_EQ(std::vector<unsigned char>(bytes->pointer(), bytes->pointer() + bytes->size()), bytesBefore);
  }
}

TEST(TypedAssignment, UnaryKeepsSignedZeroAndWraps) {
  const Shape one{1, 1, 1, 1};
  auto f = makeImage<float>(one, 0.0, 1.0);
  f->pointer()[0] = -0.0f;
  // Both leaves ignore the codec, so abs sees the stored -0.0 directly and keeps its sign.
  Leaf<float> ignoring = leafOf(*f, true);
  ignoring = internal::UnaryOpTpl<ImgOps::abs, Leaf<float>>(leafOf(*f, true));
  EXPECT_TRUE(std::signbit(f->pointer()[0])) << "abs keeps -0.0 (not fabs)";
  Leaf<float> encoded = leafOf(*f);
  // With the unit codec the result passes through + 0.0, and -0.0 + 0.0 is +0.0.
  encoded = internal::UnaryOpTpl<ImgOps::abs, Leaf<float>>(leafOf(*f));
  EXPECT_FALSE(std::signbit(f->pointer()[0])) << "-0.0 + shift +0.0 is +0.0";

  auto u = makeImage<unsigned char>(Shape{1, 1, 1, 3}, 0.0, 1.0);
  u->pointer()[0] = 5;
  u->pointer()[1] = 255;
  u->pointer()[2] = 0;
  Leaf<unsigned char> ul = leafOf(*u);
  // Negation wraps in 8 bits: -5 becomes 251 and -255 becomes 1, while 0 stays 0.
  ul = internal::UnaryOpTpl<ImgOps::unaryMinus, Leaf<unsigned char>>(leafOf(*u));
  EXPECT_EQ(u->pointer()[0], 251);
  EXPECT_EQ(u->pointer()[1], 1);
  EXPECT_EQ(u->pointer()[2], 0);

  auto i = makeImage<int>(one, 0.0, 1.0);
  i->pointer()[0] = std::numeric_limits<int>::min();
  Leaf<int> il = leafOf(*i);
  // The absolute value of the lowest int, 2^31, wraps back to the lowest int.
  il = internal::UnaryOpTpl<ImgOps::abs, Leaf<int>>(leafOf(*i));
  EXPECT_EQ(i->pointer()[0], std::numeric_limits<int>::min());
}

// ---------------------------------------------------------------------------------------------
// Channel swizzle.

template <typename T>
void checkSwizzle(const Shape& operandShape, int targetChannels, const std::vector<unsigned long>& indices,
                  bool inPlace, double shift, double scale) {
  auto src = makeImage<T>(operandShape, shift, scale);
  // Offset 1 and modulus 97; the first two elements, which fillPattern sets to the type's
  // extremes, are then replaced by 5 and 6.
  fillPattern(*src, 97, 1);
  src->pointer()[0] = T(5);
  src->pointer()[1] = T(6);
  const Shape targetShape{operandShape.slices, operandShape.height, operandShape.width, targetChannels};
  std::unique_ptr<TypedImage<T>> separate;
  TypedImage<T>* target = src.get();
  if (!inPlace) {
    separate = makeImage<T>(targetShape, shift, scale);
    target = separate.get();
  }
  // A copy taken before the assignment, because in place the swizzle overwrites the source the
  // reference reads.
  const std::vector<T> before(src->pointer(), src->pointer() + src->size());
  std::vector<T> expected(static_cast<std::size_t>(targetShape.count()));
  const std::int64_t voxels = targetShape.count() / targetChannels;
  for (std::int64_t v = 0; v < voxels; ++v)
    for (int c = 0; c < targetChannels; ++c) {
      // Voxel v of the operand starts at v * operand channels; only the first targetChannels
      // indices are read, so indices past the target's channel count are ignored.
      const double a = readValue(before[v * operandShape.channels + indices[c]]) / scale - shift;
      // Source and target share one codec, so a value within range comes back unchanged apart from
      // the store rule.
      expected[v * targetChannels + c] = referenceStore<T>((a + shift) * scale);
    }
  Leaf<T> dst = leafOf(*target);
  dst = internal::ChannelSwizzleViewTpl<Leaf<T>>(leafOf(*src), indices);
  for (std::int64_t i = 0; i < targetShape.count(); ++i)
    ASSERT_TRUE(sameElement(target->pointer()[i], expected[i]))
        << "element " << i << ": got " << show(target->pointer()[i]) << ", expected " << show(expected[i]);
}

TEST(ChannelSwizzle, PicksOperandChannelsForEveryType) {
  const TeamSize team(kTeam);
  std::vector<unsigned long> wide(600);
  for (std::size_t c = 0; c < wide.size(); ++c) wide[c] = wide.size() - 1 - c;
  kernel_test::forEachType([&](auto tag) {
    using T = decltype(tag);
    SCOPED_TRACE(kernel_test::typeName<T>());
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(inPlace ? "in place" : "separate");
      checkSwizzle<T>({2, 3, 4, 3}, 3, {2, 1, 0}, inPlace, 0.0, 1.0);
      // A repeated channel, on 10 slices, so the team splits the call.
      checkSwizzle<T>({10, 2, 3, 3}, 3, {0, 0, 0}, inPlace, 0.0, 1.0);
      checkSwizzle<T>({2, 3, 4, 2}, 2, {1, 0}, inPlace, 5.0, 2.0);
      // The index list is longer than the 2 target channels, and its out-of-range third index is
      // never used.
      checkSwizzle<T>({9, 2, 2, 2}, 2, {1, 0, 2}, inPlace, 0.0, 1.0);
      checkSwizzle<T>({3, 2, 5, 4}, 4, {3, 1, 2, 0, 9}, inPlace, 1.5, 3.0);
      checkSwizzle<T>({2, 2, 70, 5}, 5, {4, 0, 3, 1, 2}, inPlace, 0.0, 1.0);
      // 600 channels reversed: voxels wider than a block.
      checkSwizzle<T>({1, 1, 3, 600}, 600, wide, inPlace, 0.0, 1.0);
    }
    checkSwizzle<T>({2, 3, 4, 4}, 2, {3, 0}, false, 0.0, 1.0);  // fewer target channels than the operand's
  });
}

TEST(ChannelSwizzle, DecodesWithTheOperandAndEncodesWithTheTarget) {
  const Shape shape{1, 1, 1, 2};
  auto src = makeImage<int>(shape, 0.0, 2.0);
  auto dst = makeImage<int>(shape, 0.0, 1.0);
  src->pointer()[0] = 10;
  src->pointer()[1] = 7;
  Leaf<int> t = leafOf(*dst);
  t = internal::ChannelSwizzleViewTpl<Leaf<int>>(leafOf(*src), {1, 0});
  // 7 decodes to 7 / 2 = 3.5, encoded with the target's unit codec.
  EXPECT_EQ(dst->pointer()[0], 4);  // 3.5 rounds away from zero
  EXPECT_EQ(dst->pointer()[1], 5);
}

TEST(ChannelSwizzle, LimitsLeaveTheTargetUntouched) {
  struct Case {
    std::vector<unsigned long> indices;
    int operandChannels;
    Shape operand;
    internal::kernels::SwizzleLimit expected;
  };
  using internal::kernels::SwizzleLimit;
  // Fewer indices than target channels, an index equal to the channel count, indices of 2^31 and
  // above (reported as too large and not merely as out of range), an operand with fewer rows than
  // the target, and one valid case.
  const Case cases[] = {
      {{0, 1}, 3, {2, 2, 2, 3}, SwizzleLimit::TooFewIndices},
      {{0, 1, 3}, 3, {2, 2, 2, 3}, SwizzleLimit::IndexNotBelowChannels},
      {{0, 2147483648ul, 1}, 3, {2, 2, 2, 3}, SwizzleLimit::IndexTooLarge},
      {{0, 18446744073709551615ul, 1}, 3, {2, 2, 2, 3}, SwizzleLimit::IndexTooLarge},
      {{2, 1, 0}, 3, {2, 1, 2, 3}, SwizzleLimit::OperandTooSmall},
      {{2, 1, 0}, 3, {2, 2, 2, 3}, SwizzleLimit::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(internal::kernels::describeSwizzleLimit(c.expected));
    auto src = makeImage<float>(c.operand, 0.0, 1.0);
    fillPattern(*src, 5, 0);
    const Shape targetShape{2, 2, 2, 3};
    auto dst = makeImage<float>(targetShape, 0.0, 1.0);
    // -7 is never a pattern value, so any write to the target shows.
    std::fill(dst->pointer(), dst->pointer() + dst->size(), -7.0f);
    EXPECT_EQ(internal::kernels::checkSwizzleLimits(c.indices, src->descriptor(), dst->descriptor()), c.expected);
    EXPECT_EQ(internal::kernels::swizzleIndicesValid(c.indices, src->descriptor(), dst->descriptor()),
              c.expected == SwizzleLimit::Ok);
    Leaf<float> t = leafOf(*dst);
    t = internal::ChannelSwizzleViewTpl<Leaf<float>>(leafOf(*src), c.indices);
    const bool untouched = std::all_of(dst->pointer(), dst->pointer() + dst->size(), [](float v) { return v == -7.0f; });
    // Only the valid case writes; every rejected case must leave all of the -7 values in place.
    EXPECT_EQ(untouched, c.expected != SwizzleLimit::Ok);
  }
}

}  // namespace
