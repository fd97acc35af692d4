// Single-precision loops of float targets against the double steps, element by element, on the
// values where they could differ: signed zeros with both encoding zeros, products and quotients
// below the float range, overflow, infinities, NaN, subnormals, ties of the float rounding and
// random bit patterns; every pair, baseline and AVX2 copies, separate and in place.
#include "kernels/KernelTestSupport.h"
#include "kernels/LoopChecks.h"
#include "kernels/SinglePrecision.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace kernel_test;

/// Floats where single and double steps could part.
std::vector<float> probeFloats() {
  const float inf = std::numeric_limits<float>::infinity();
  // The fixed probes include signed zeros, 0x1p-75 whose square 0x1p-150 is half the smallest
  // float subnormal 0x1p-149 (a tie of the float rounding), subnormals, FLT_MAX, 2^24 and 2^24 - 1
  // at the edge of exact float integers, and the bounds of the integer types.
  std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -2.5f, 3.0f, 0.1f, -0.1f, 1.0f + 0x1p-23f, 1.0f - 0x1p-24f,
                          0x1p-75f, -0x1p-75f, 0x1p-70f, 1e-30f, -1e-30f, 0x1p-126f, -0x1p-126f, 0x1p-149f, -0x1p-149f,
                          0x1.8p-149f, 3e-39f, FLT_MAX, -FLT_MAX, 0x1p64f, -0x1p64f, 3e38f, 16777216.0f, 16777215.0f,
                          inf, -inf, std::numeric_limits<float>::quiet_NaN(), 255.0f, -128.0f, 65535.0f, -32768.0f};
  // A fixed seed gives the same 40 random bit patterns on every run; any pattern may be a NaN, an
  // infinity or a subnormal.
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    v.push_back(f);
  }
  return v;
}

// Floats get the float probes; integer types keep only the listed values that fit, so unsigned
// char drops -1 and -128 and keeps 0, 1, 2, 3, 7, 127 and 255.
template <typename U>
std::vector<U> probeOperands() {
  if constexpr (std::is_same_v<U, float>) {
    return probeFloats();
  } else {
    std::vector<U> v;
    for (long long x : {0LL, 1LL, -1LL, 2LL, 3LL, 7LL, 127LL, -128LL, 255LL, 32767LL, -32768LL, 65535LL})
      if (x >= std::numeric_limits<U>::lowest() && x <= std::numeric_limits<U>::max()) v.push_back(static_cast<U>(x));
    return v;
  }
}

// The reference step in double; any Op other than the four named ones takes the last branch, where
// a divisor of +0.0 or -0.0 gives +0.0.
template <typename Op>
double doubleStep(double a, double b) {
  if constexpr (std::is_same_v<Op, OpAdd>) return a + b;
  else if constexpr (std::is_same_v<Op, OpMinus>) return a - b;
  else if constexpr (std::is_same_v<Op, OpMult>) return a * b;
  else if constexpr (std::is_same_v<Op, OpDivide>) return a / b;
  else return b == 0.0 ? 0.0 : a / b;
}

// Unit codecs: the decoding shifts and the encoding shift are zeros of either sign.
struct UnitCodecs {
  // Shifts subtracted from the decoded left and right operands and added to the result, all with
  // scale 1.
  double left, right, target;
};
// The zero signs matter: -0.0 - 0.0 stays -0.0, but -0.0 - (-0.0) gives +0.0, and +0.0 + (-0.0)
// gives +0.0.
const UnitCodecs kUnitCodecs[] = {{0.0, 0.0, 0.0}, {0.0, 0.0, -0.0}, {-0.0, -0.0, 0.0}, {-0.0, 0.0, -0.0}};

template <typename Op, typename U>
void checkBinaryPairs() {
  const auto [lhs, rhs] = allPairs(probeFloats(), probeOperands<U>());
  const std::int64_t n = static_cast<std::int64_t>(lhs.size());
  for (const UnitCodecs& c : kUnitCodecs) {
    std::vector<float> expected(lhs.size());
    for (std::size_t i = 0; i < lhs.size(); ++i) {
      // The reference is computed once per codec and reused for each copy and layout; the
      // multiplications by 1.0 keep the unit scales of the decodings and the encoding passed
      // below.
      const double a = readValue(lhs[i]) * 1.0 - c.left, b = readValue(rhs[i]) * 1.0 - c.right;
      expected[i] = referenceStore<float>((doubleStep<Op>(a, b) + c.target) * 1.0);
    }
    for (bool avx2 : {false, true}) {
      // Without AVX2 only the baseline copy is checked.
      if (avx2 && !cpuHasAvx2()) continue;
      for (bool inPlace : {false, true}) {
        // A separate target starts filled with 7.0f, so an unwritten element shows as a mismatch;
        // in place, the target starts as a copy of lhs and also serves as the left source.
        std::vector<float> out = inPlace ? lhs : std::vector<float>(lhs.size(), 7.0f);
        // Unit codecs must be accepted; a decline fails here instead of leaving nothing checked.
        ASSERT_TRUE((SingleBinaryLoops<Op, U>::tryRun(avx2, out.data(), inPlace ? out.data() : lhs.data(), rhs.data(),
                                                       n, Decoding::make(1.0, c.left), Decoding::make(1.0, c.right),
                                                       Encoding{c.target, 1.0})));
        for (std::size_t i = 0; i < out.size(); ++i)
          ASSERT_TRUE(sameElement(out[i], expected[i]))
              << show(lhs[i]) << " and " << show(rhs[i]) << ": got " << show(out[i]) << ", expected "
              << show(expected[i]) << " (shifts " << show(c.left) << ", " << show(c.right) << ", " << show(c.target)
              << (avx2 ? ", AVX2" : ", baseline") << (inPlace ? ", in place)" : ")");
      }
    }
  }
}

// Each operand type is paired with float left operands.
template <typename Op>
void checkBinaryOperandTypes() {
  checkBinaryPairs<Op, float>();
  checkBinaryPairs<Op, unsigned char>();
  checkBinaryPairs<Op, char>();
  checkBinaryPairs<Op, short>();
  checkBinaryPairs<Op, unsigned short>();
}

TEST(SinglePrecision, ImageOperationsMatchTheDoubleSteps) {
  checkBinaryOperandTypes<OpAdd>();
  checkBinaryOperandTypes<OpMinus>();
  checkBinaryOperandTypes<OpMult>();
  // Plain OpDivide is not checked for images; OpDivideIfNotZero uses the zero-divisor branch of
  // doubleStep.
  checkBinaryOperandTypes<OpDivideIfNotZero>();
}

// The same scheme for one operand: the double step is ref, applied after the left shift and before
// the target shift.
template <typename F>
void checkSingleUnary(const F& f, const std::function<double(double)>& ref) {
  const std::vector<float> src = probeFloats();
  const std::int64_t n = static_cast<std::int64_t>(src.size());
  for (const UnitCodecs& c : kUnitCodecs) {
    std::vector<float> expected(src.size());
    for (std::size_t i = 0; i < src.size(); ++i)
      expected[i] = referenceStore<float>((ref(readValue(src[i]) * 1.0 - c.left) + c.target) * 1.0);
    for (bool avx2 : {false, true}) {
      if (avx2 && !cpuHasAvx2()) continue;
      for (bool inPlace : {false, true}) {
        std::vector<float> out = inPlace ? src : std::vector<float>(src.size(), 7.0f);
        ASSERT_TRUE(SingleUnaryLoops<F>::tryRun(avx2, out.data(), inPlace ? out.data() : src.data(), n,
                                                Decoding::make(1.0, c.left), f, Encoding{c.target, 1.0}));
        for (std::size_t i = 0; i < out.size(); ++i)
          ASSERT_TRUE(sameElement(out[i], expected[i]))
              << show(src[i]) << ": got " << show(out[i]) << ", expected " << show(expected[i]) << " (shifts "
              << show(c.left) << ", " << show(c.target) << (avx2 ? ", AVX2" : ", baseline")
              << (inPlace ? ", in place)" : ")");
      }
    }
  }
}

TEST(SinglePrecision, ScalarAndUnaryMatchTheDoubleSteps) {
  checkSingleUnary(UnaryFn<OpNegate>{}, [](double a) { return -a; });
  // For -0.0, the test -0.0 < 0.0 is false, so this reference returns -0.0 unchanged, and it
  // returns NaN for NaN.
  checkSingleUnary(UnaryFn<OpAbs>{}, [](double a) { return a < 0.0 ? -a : a; });
  checkSingleUnary(IdentityFn{}, [](double a) { return a; });
  // Each probe float becomes an exact double scalar, so every constant here is a float.
  for (float s : probeFloats()) {
    SCOPED_TRACE(testing::Message() << "scalar " << show(s));
    const double sd = s;
    checkSingleUnary(ScalarFn<OpAdd>{sd}, [sd](double a) { return a + sd; });
    checkSingleUnary(ScalarFn<OpMinus>{sd}, [sd](double a) { return a - sd; });
    checkSingleUnary(ScalarFn<OpMult>{sd}, [sd](double a) { return a * sd; });
    checkSingleUnary(ScalarFn<OpDivide>{sd}, [sd](double a) { return a / sd; });
  }
}

// Anything but unit codecs, a constant that is no float, or a partial overlap takes the double
// steps of the family loop, with the same results.
TEST(SinglePrecision, OtherCodecsConstantsAndOverlapsAreDeclined) {
  std::vector<float> a = {1.0f, 2.0f, 3.0f, 4.0f}, b = {1.0f, 1.0f, 1.0f, 1.0f};
  using Add = SingleBinaryLoops<OpAdd, float>;
  EXPECT_FALSE(Add::tryRun(false, a.data(), a.data(), b.data(), 4, Decoding::make(2.0, 0.0), Decoding{}, Encoding{}));
  EXPECT_FALSE(Add::tryRun(false, a.data(), a.data(), b.data(), 4, Decoding::make(1.0, 0.5), Decoding{}, Encoding{}));
  EXPECT_FALSE(Add::tryRun(false, a.data(), a.data(), b.data(), 4, Decoding{}, Decoding{}, Encoding{0.0, 2.0}));
  // A target one element into the left operand overlaps it only in part.
  EXPECT_FALSE(Add::tryRun(false, a.data() + 1, a.data(), b.data(), 3, Decoding{}, Decoding{}, Encoding{}));
  // The target here is the right operand; the pair checks above run in place only on the left
  // operand.
  EXPECT_FALSE(Add::tryRun(false, b.data(), a.data(), b.data(), 4, Decoding{}, Decoding{}, Encoding{}));
  // 1 + 2^-30 needs 31 significant bits, more than a float's 24, so it is no float.
  EXPECT_FALSE(SingleUnaryLoops<ScalarFn<OpMult>>::tryRun(false, a.data(), b.data(), 4, Decoding{},
                                                          ScalarFn<OpMult>{1.0 + 0x1p-30}, Encoding{}));
  // The declined calls wrote nothing into a.
  EXPECT_EQ(a, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  for (Layout layout : {Layout::Separate, Layout::TargetIsLeft, Layout::TargetIsRight, Layout::AllSame}) {
    SCOPED_TRACE(static_cast<int>(layout));
    checkBinary<OpMult, float, float>(300, layout);
    checkBinary<OpDivideIfNotZero, float, float>(300, layout);
  }
}

// 16-bit targets with a scalar that single precision decides: every operand value against the
// double steps, for scalars at the edges of what the float form accepts, ties, and results
// beyond the int32 range and the float range.
template <typename T, typename Op>
void checkShortScalar(float s, const std::function<double(double, double)>& ref) {
  using L = ShortScalarLoops<T, ScalarFn<Op>>;
  std::vector<T> src;
  // A long long counter ends the loop; a counter of type T would wrap at its maximum and never
  // stop. There are 65536 values for either 16-bit type.
  for (long long x = std::numeric_limits<T>::lowest(); x <= std::numeric_limits<T>::max(); ++x)
    src.push_back(static_cast<T>(x));
  const ScalarFn<Op> f{static_cast<double>(s)};
  // The applies check is asserted so that a declined scalar cannot pass by falling back.
  ASSERT_TRUE(L::applies(Decoding{}, f, Encoding{0.0, 1.0})) << "scalar " << show(s);
  for (double shift : {0.0, -0.0}) {
    std::vector<T> expected(src.size());
    for (std::size_t i = 0; i < src.size(); ++i)
      expected[i] = referenceStore<T>((ref(readValue(src[i]), static_cast<double>(s)) + shift) * 1.0);
    for (bool avx2 : {false, true}) {
      if (avx2 && !cpuHasAvx2()) continue;
      for (bool inPlace : {false, true}) {
        // The fill value 9 exposes elements left unwritten.
        std::vector<T> out = inPlace ? src : std::vector<T>(src.size(), T(9));
        ASSERT_TRUE(L::tryRun(avx2, out.data(), inPlace ? out.data() : src.data(),
                              static_cast<std::int64_t>(src.size()), Decoding{}, f, Encoding{shift, 1.0}));
        for (std::size_t i = 0; i < out.size(); ++i)
          ASSERT_EQ(out[i], expected[i]) << typeName<T>() << " " << show(src[i]) << " with scalar " << show(s)
                                         << (avx2 ? ", AVX2" : ", baseline") << (inPlace ? ", in place" : "");
      }
    }
  }
}

template <typename T>
void checkShortScalars() {
  const float inf = std::numeric_limits<float>::infinity();
  // 255/128 has an 8-bit significand: 65535 × 255 = 16711425 stays below 2^24. 257/128 is declined
  // below.
  for (float s : {1.5f, -1.5f, 2.5f, 255.0f / 128.0f, -255.0f * 0x1p-20f, 0.5f, 0x1p-149f, 0x1p100f, 65536.0f,
                  -65536.0f, 32768.0f, 0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN()})
    checkShortScalar<T, OpMult>(s, [](double a, double b) { return a * b; });
  // The divisors 0x1p-6 and 3 × 0x1p-6 are accepted, while 0x1p-7 is declined further down.
  for (float s : {3.0f, 2.0f, -2.0f, 6.0f, 0.5f, 1.5f, 0x1p-6f, 3.0f * 0x1p-6f, 65535.0f, 1e30f, 0.0f, -0.0f, inf,
                  std::numeric_limits<float>::quiet_NaN()})
    checkShortScalar<T, OpDivide>(s, [](double a, double b) { return a / b; });
  // Addends go down to 0x1p-7 and up to 65535.5 in size; -65535.9921875 is -(65536 - 2^-7). The
  // values 0x1p-8 and 65536.5 are declined below.
  for (float s : {0.5f, -0.5f, 2.25f, 0x1p-7f, 65535.5f, -65535.9921875f, 32767.5f, inf, -inf,
                  std::numeric_limits<float>::quiet_NaN()}) {
    checkShortScalar<T, OpAdd>(s, [](double a, double b) { return a + b; });
    checkShortScalar<T, OpMinus>(s, [](double a, double b) { return a - b; });
  }
}

TEST(SinglePrecision, ShortScalarsOfSixteenBitTargetsMatchTheDoubleSteps) {
  checkShortScalars<unsigned short>();
  checkShortScalars<short>();
}

// Scalars whose results single precision could round differently stay with the double steps.
TEST(SinglePrecision, LongScalarsAreDeclined) {
  using Mult = ShortScalarLoops<unsigned short, ScalarFn<OpMult>>;
  using Divide = ShortScalarLoops<unsigned short, ScalarFn<OpDivide>>;
  using Add = ShortScalarLoops<unsigned short, ScalarFn<OpAdd>>;
  // The exactFor checks decline scalars whose results single precision could round away from the
  // double steps.
  EXPECT_FALSE(Mult::exactFor(0.1f));
  EXPECT_FALSE(Mult::exactFor(257.0f / 128.0f));  // a mantissa of 9 bits
  // Passed as a double that no float can hold.
  EXPECT_FALSE(Mult::exactFor(1.0 + 0x1p-30));   // not a float
  EXPECT_FALSE(Divide::exactFor(0.1f));
  EXPECT_FALSE(Divide::exactFor(0x1p-7f));
  EXPECT_FALSE(Add::exactFor(0x1p-8f));
  EXPECT_FALSE(Add::exactFor(65536.5f));
  // applies also declines a scale of 2 in the decoding and an encoding shift of 0.5, even for an
  // accepted scalar.
  EXPECT_FALSE(Mult::applies(Decoding::make(2.0, 0.0), ScalarFn<OpMult>{1.5}, Encoding{}));
  EXPECT_FALSE(Mult::applies(Decoding{}, ScalarFn<OpMult>{1.5}, Encoding{0.5, 1.0}));
  for (bool inPlace : {false, true}) {
    // Declined scalars must still give the double-step results; the reference uses the float 0.1f
    // widened to double, not the double 0.1.
    kernel_test::checkOneOperand<unsigned short>(ScalarFn<OpMult>{0.1f}, [](double a) { return a * double(0.1f); }, inPlace);
    kernel_test::checkOneOperand<short>(ScalarFn<OpDivide>{0x1p-7f}, [](double a) { return a / 0x1p-7; }, inPlace);
  }
}

}  // namespace
