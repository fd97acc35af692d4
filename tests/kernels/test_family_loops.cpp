// The family loops over raw ranges, every path (fused, in place, buffered, integer shortcuts,
// tables, baseline and AVX2) against the element-by-element definition.
#include "kernels/LoopChecks.h"

#include <gtest/gtest.h>

namespace {

using namespace kernel_test;

// Each of the five binary ops at lengths 1, 5 and 1100, through kernel_test's checkBinary, which
// compares every element with the double reference.
template <typename T, typename U>
void checkAllBinaryOps(Layout layout) {
  for (std::int64_t n : {1, 5, 1100}) {
    SCOPED_TRACE(testing::Message() << typeName<T>() << " <- " << typeName<U>() << ", n " << n);
    checkBinary<OpAdd, T, U>(n, layout);
    checkBinary<OpMinus, T, U>(n, layout);
    checkBinary<OpMult, T, U>(n, layout);
    checkBinary<OpDivideIfNotZero, T, U>(n, layout);
    checkBinary<OpPow, T, U>(n, layout);
  }
}

// Mixed element types run separate and left-aliased; right-aliased and all-same layouts run only
// for float and short, where both operands share a type.
TEST(BinaryLoops, MatchReferenceOnEveryPath) {
  for (Layout layout : {Layout::Separate, Layout::TargetIsLeft}) {
    SCOPED_TRACE(static_cast<int>(layout));
    checkAllBinaryOps<float, float>(layout);
    checkAllBinaryOps<double, unsigned int>(layout);
    checkAllBinaryOps<unsigned short, unsigned char>(layout);
    checkAllBinaryOps<unsigned char, double>(layout);
    checkAllBinaryOps<int, float>(layout);
    checkAllBinaryOps<unsigned int, int>(layout);
    checkAllBinaryOps<char, short>(layout);
    checkAllBinaryOps<unsigned short, unsigned short>(layout);
  }
  for (Layout layout : {Layout::TargetIsRight, Layout::AllSame}) {
    SCOPED_TRACE(static_cast<int>(layout));
    checkAllBinaryOps<float, float>(layout);
    checkAllBinaryOps<short, short>(layout);
  }
}

// A fused multiply-add would keep the low bits of the product: (1 + 2^-30)^2 - 1 is
// 2^-29 + 2^-60 exactly, but the rounded product minus 1 is 2^-29.
TEST(BinaryLoops, ProductIsRoundedBeforeTheShift) {
  // (1 + 2^-30)^2 is rounded to 1 + 2^-29 before the encoding's shift -1 takes 1 off, giving
  // exactly 2^-29.
  const double x = 1.0 + 0x1p-30;
  for (std::int64_t n : {1, 64, 1000}) {
    std::vector<double> l(n, x), r(n, x), out(n, 0.0);
    // Default decodings leave operands as read; Encoding{-1.0, 1.0} adds -1, then multiplies by 1.
    BinaryArgs<double, double> args{out.data(), l.data(), r.data(), Decoding{}, Decoding{}, Encoding{-1.0, 1.0}};
    binaryRange<OpMult>(args, 0, n);
    for (double v : out) ASSERT_EQ(v, 0x1p-29);
    std::vector<double> scalarOut(n, 0.0);
    // The one-operand loop must give the same bits with x as its scalar.
    oneOperandRange(scalarOut.data(), l.data(), Decoding{}, ScalarFn<OpMult>{x}, Encoding{-1.0, 1.0}, 0, n);
    for (double v : scalarOut) ASSERT_EQ(v, 0x1p-29);
  }
}

// Every element type, separate and in place: negate and abs, then each scalar op for seven float
// scalars widened to double.
TEST(OneOperandLoops, UnaryAndScalarMatchReference) {
  kernel_test::forEachType([](auto tag) {
    using T = decltype(tag);
    for (bool inPlace : {false, true}) {
      checkOneOperand<T>(UnaryFn<OpNegate>{}, [](double a) { return -a; }, inPlace);
      checkOneOperand<T>(UnaryFn<OpAbs>{}, [](double a) { return a < 0.0 ? -a : a; }, inPlace);
      // -0.0 and 0.0 make division give signed infinities or NaN; 3e9f lies above the int range.
      for (float s : {0.1f, -0.0f, 0.0f, 2.5f, -3.0f, 70000.0f, 3e9f}) {
        const double sd = s;
        checkOneOperand<T>(ScalarFn<OpAdd>{sd}, [sd](double a) { return a + sd; }, inPlace);
        checkOneOperand<T>(ScalarFn<OpMinus>{sd}, [sd](double a) { return a - sd; }, inPlace);
        checkOneOperand<T>(ScalarFn<OpMult>{sd}, [sd](double a) { return a * sd; }, inPlace);
        checkOneOperand<T>(ScalarFn<OpDivide>{sd}, [sd](double a) { return a / sd; }, inPlace);
        checkOneOperand<T>(ScalarFn<OpPow>{sd}, [sd](double a) { return std::pow(a, sd); }, inPlace);
      }
    }
  });
}

}  // namespace
