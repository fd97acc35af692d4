// Tables of stored results (two 8-bit operands, one 16-bit operand) against the
// element-by-element definition, on ranges long enough to take them.
#include "kernels/LoopChecks.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <vector>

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

// The members of a team fill one table together: every entry is filled exactly once, and every
// member that asks gets the whole table, also when only some members take part.
TEST(Tables, TeamTableIsFilledOnceAndSeenWholeByEveryMember) {
  constexpr int kEntries = 1000;
  for (int team : {1, 3, 8}) {
    for (int everyNth : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "team " << team << ", every " << everyNth << ". member takes part");
      TeamTable<int> table(kEntries, 64);
      std::vector<std::atomic<int>> fills(kEntries);
      std::atomic<int> incomplete{0};
#pragma omp parallel num_threads(team)
      {
        if (omp_get_thread_num() % everyNth == 0) {
          const int* values = table.fill([&](int* out, int first, int count) {
            for (int k = 0; k < count; ++k) {
              out[k] = first + k;
              fills[static_cast<std::size_t>(first + k)].fetch_add(1);
            }
          });
          for (int i = 0; i < kEntries; ++i)
            if (values[i] != i) incomplete.fetch_add(1);
        }
      }
      EXPECT_EQ(incomplete.load(), 0);
      for (int i = 0; i < kEntries; ++i) ASSERT_EQ(fills[static_cast<std::size_t>(i)].load(), 1) << "entry " << i;
    }
  }
}

}  // namespace
