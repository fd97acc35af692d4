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
  std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -2.5f, 3.0f, 0.1f, -0.1f, 1.0f + 0x1p-23f, 1.0f - 0x1p-24f,
                          0x1p-75f, -0x1p-75f, 0x1p-70f, 1e-30f, -1e-30f, 0x1p-126f, -0x1p-126f, 0x1p-149f, -0x1p-149f,
                          0x1.8p-149f, 3e-39f, FLT_MAX, -FLT_MAX, 0x1p64f, -0x1p64f, 3e38f, 16777216.0f, 16777215.0f,
                          inf, -inf, std::numeric_limits<float>::quiet_NaN(), 255.0f, -128.0f, 65535.0f, -32768.0f};
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    v.push_back(f);
  }
  return v;
}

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
  double left, right, target;
};
const UnitCodecs kUnitCodecs[] = {{0.0, 0.0, 0.0}, {0.0, 0.0, -0.0}, {-0.0, -0.0, 0.0}, {-0.0, 0.0, -0.0}};

template <typename Op, typename U>
void checkBinaryPairs() {
  const std::vector<float> lefts = probeFloats();
  const std::vector<U> rights = probeOperands<U>();
  std::vector<float> lhs;
  std::vector<U> rhs;
  for (float a : lefts)
    for (U b : rights) {
      lhs.push_back(a);
      rhs.push_back(b);
    }
  const std::int64_t n = static_cast<std::int64_t>(lhs.size());
  for (const UnitCodecs& c : kUnitCodecs) {
    std::vector<float> expected(lhs.size());
    for (std::size_t i = 0; i < lhs.size(); ++i) {
      const double a = readValue(lhs[i]) * 1.0 - c.left, b = readValue(rhs[i]) * 1.0 - c.right;
      expected[i] = referenceStore<float>((doubleStep<Op>(a, b) + c.target) * 1.0);
    }
    for (bool avx2 : {false, true}) {
      if (avx2 && !cpuHasAvx2()) continue;
      for (bool inPlace : {false, true}) {
        std::vector<float> out = inPlace ? lhs : std::vector<float>(lhs.size(), 7.0f);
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
  checkBinaryOperandTypes<OpDivideIfNotZero>();
}

template <typename F>
void checkOneOperand(const F& f, const std::function<double(double)>& ref) {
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
  checkOneOperand(UnaryFn<OpNegate>{}, [](double a) { return -a; });
  checkOneOperand(UnaryFn<OpAbs>{}, [](double a) { return a < 0.0 ? -a : a; });
  checkOneOperand(IdentityFn{}, [](double a) { return a; });
  for (float s : probeFloats()) {
    SCOPED_TRACE(testing::Message() << "scalar " << show(s));
    const double sd = s;
    checkOneOperand(ScalarFn<OpAdd>{sd}, [sd](double a) { return a + sd; });
    checkOneOperand(ScalarFn<OpMinus>{sd}, [sd](double a) { return a - sd; });
    checkOneOperand(ScalarFn<OpMult>{sd}, [sd](double a) { return a * sd; });
    checkOneOperand(ScalarFn<OpDivide>{sd}, [sd](double a) { return a / sd; });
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
  EXPECT_FALSE(Add::tryRun(false, a.data() + 1, a.data(), b.data(), 3, Decoding{}, Decoding{}, Encoding{}));
  EXPECT_FALSE(Add::tryRun(false, b.data(), a.data(), b.data(), 4, Decoding{}, Decoding{}, Encoding{}));
  EXPECT_FALSE(SingleUnaryLoops<ScalarFn<OpMult>>::tryRun(false, a.data(), b.data(), 4, Decoding{},
                                                          ScalarFn<OpMult>{1.0 + 0x1p-30}, Encoding{}));
  EXPECT_EQ(a, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  for (Layout layout : {Layout::Separate, Layout::TargetIsLeft, Layout::TargetIsRight, Layout::AllSame}) {
    SCOPED_TRACE(static_cast<int>(layout));
    checkBinary<OpMult, float, float>(300, layout);
    checkBinary<OpDivideIfNotZero, float, float>(300, layout);
  }
}

}  // namespace
