// Tables of stored results (two 8-bit operands, one 16-bit operand) against the
// element-by-element definition, on ranges long enough to take them.
#include "kernels/LoopChecks.h"

#include <gtest/gtest.h>

namespace {

using namespace kernel_test;

// Long ranges of two 8-bit operands go through a table of all 65536 results.
TEST(Tables, BytePairTableMatchesReference) {
  const std::int64_t n = 2 * kPairTableMinimum + 37;  // the longer part takes the table
  for (Layout layout : {Layout::Separate, Layout::TargetIsLeft}) {
    SCOPED_TRACE(static_cast<int>(layout));
    checkBinary<OpAdd, unsigned char, char>(n, layout, false);
    checkBinary<OpDivideIfNotZero, char, unsigned char>(n, layout, false);
    checkBinary<OpPow, unsigned char, unsigned char>(n, layout, false);
  }
}

// Long ranges of 16-bit elements go through a table of all 65536 results.
TEST(Tables, ShortTableMatchesReference) {
  const std::int64_t n = 2 * kShortTableMinimum + 11;  // both halves take the table
  for (bool inPlace : {false, true}) {
    checkOneOperand<unsigned short>(ScalarFn<OpPow>{1.5}, [](double a) { return std::pow(a, 1.5); }, inPlace, {n}, false);
    checkOneOperand<short>(ScalarFn<OpDivide>{0.1f}, [](double a) { return a / double(0.1f); }, inPlace, {n}, false);
    checkOneOperand<short>(UnaryFn<OpAbs>{}, [](double a) { return a < 0.0 ? -a : a; }, inPlace, {n}, false);
  }
}

}  // namespace
