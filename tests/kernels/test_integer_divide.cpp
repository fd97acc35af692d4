// The zero-guarded integer division against the double steps, element by element: every pair of
// 8-bit operands, and for 16-bit operands every left value against the divisors where rounding
// is hardest (ties, extremes, zero), every divisor against the extreme left values and against
// the dividends whose quotients lie next to halves, and calls of every length around the vector
// steps; baseline and AVX2 copies (the float quotient, and for unsigned operands of one type the
// approximate reciprocal), separate and in place. All 2^32 pairs of 16-bit operands are checked by
// bench/divide_verify.cpp.
#include "kernels/IntegerDivide.h"
#include "kernels/KernelTestSupport.h"
#include "kernels/LoopChecks.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using namespace kernel_test;

/// What the double steps store for x / y with unit decodings and the given unit encoding.
template <typename T>
T expectedQuotient(double x, double y, double encodingShift) {
  const double r = y == 0.0 ? 0.0 : x / y;
  return referenceStore<T>((r + encodingShift) * 1.0);
}

/// Every value of an 8- or 16-bit type.
template <typename V>
std::vector<V> everyValue() {
  std::vector<V> v;
  for (long long x = std::numeric_limits<V>::lowest(); x <= std::numeric_limits<V>::max(); ++x)
    v.push_back(static_cast<V>(x));
  return v;
}

/// Divisors and dividends where the rounding is hardest: zero, +-1, small odd and even values
/// (ties), the type's extremes and their neighbours.
template <typename V>
std::vector<V> hardValues() {
  const long long lo = std::numeric_limits<V>::lowest(), hi = std::numeric_limits<V>::max();
  std::vector<V> v;
  for (long long x : {0LL, 1LL, -1LL, 2LL, -2LL, 3LL, -3LL, 4LL, 5LL, 7LL, -7LL, 10LL, 127LL, -128LL, 255LL, 256LL,
                      257LL, 32767LL, -32768LL, 65535LL, 65534LL, lo, lo + 1, hi, hi - 1, hi / 2, hi / 2 + 1, lo / 2})
    if (x >= lo && x <= hi) v.push_back(static_cast<V>(x));
  return v;
}

/// lhs[i] / rhs[i] for every i, through both instruction-set copies and both layouts.
template <typename T, typename U>
void checkQuotients(const std::vector<T>& lhs, const std::vector<U>& rhs) {
  using D = IntegerDivide<T, U>;
  const std::int64_t n = static_cast<std::int64_t>(lhs.size());
  for (double shift : {0.0, -0.0}) {  // a unit encoding, and the one of a target that ignores it
    std::vector<T> expected(lhs.size());
    for (std::size_t i = 0; i < lhs.size(); ++i) expected[i] = expectedQuotient<T>(readValue(lhs[i]), readValue(rhs[i]), shift);
    for (bool avx2 : {false, true}) {
      if (avx2 && !cpuHasAvx2()) continue;
      for (bool inPlace : {false, true}) {
        std::vector<T> out = inPlace ? lhs : std::vector<T>(lhs.size(), T(99));
        const Encoding e{shift, 1.0};
        ASSERT_TRUE(D::tryRun(avx2, out.data(), inPlace ? out.data() : lhs.data(), rhs.data(), n, Decoding{},
                              Decoding{}, e));
        for (std::size_t i = 0; i < out.size(); ++i)
          ASSERT_EQ(out[i], expected[i]) << show(lhs[i]) << " / " << show(rhs[i]) << (avx2 ? ", AVX2" : ", baseline")
                                         << (inPlace ? ", in place" : "") << ", element " << i << " of " << n;
      }
    }
  }
}

/// All pairs of `lefts` x `rights`.
template <typename T, typename U>
void checkPairs(const std::vector<T>& lefts, const std::vector<U>& rights) {
  const auto [lhs, rhs] = allPairs(lefts, rights);
  checkQuotients(lhs, rhs);
}

TEST(IntegerDivide, EveryPairOfByteOperands) {
  checkPairs(everyValue<unsigned char>(), everyValue<unsigned char>());
  checkPairs(everyValue<char>(), everyValue<unsigned char>());
  checkPairs(everyValue<unsigned char>(), everyValue<char>());
  checkPairs(everyValue<char>(), everyValue<char>());
}

TEST(IntegerDivide, HardPairsOfShortOperands) {
  checkPairs(everyValue<unsigned short>(), hardValues<unsigned short>());
  checkPairs(hardValues<unsigned short>(), everyValue<unsigned short>());
  checkPairs(everyValue<short>(), hardValues<short>());
  checkPairs(hardValues<short>(), everyValue<short>());
  checkPairs(everyValue<short>(), hardValues<unsigned short>());
  checkPairs(everyValue<unsigned short>(), hardValues<short>());
  checkPairs(everyValue<char>(), hardValues<unsigned short>());
  checkPairs(everyValue<unsigned short>(), hardValues<unsigned char>());
}

// The reciprocal form of 16-bit operands errs most, relative to the distance it must keep, where
// the quotient lies next to a half and the dividend is large: for every divisor, the dividends
// next to and on the largest odd multiple of half of it, next to and on half of it, and 65535.
TEST(IntegerDivide, ShortQuotientsNextToHalves) {
  std::vector<unsigned short> lhs, rhs;
  for (long y = 0; y <= 65535; ++y) {
    std::vector<long> dividends = {65535, y / 2, y / 2 + 1, (y - 1) / 2};
    if (y > 0) {
      const long m = (2 * 65535 / y - 1) / 2;  // the largest m with (2m + 1) y / 2 <= 65535
      const long twice = (2 * m + 1) * y;      // twice that odd multiple of half the divisor
      dividends.insert(dividends.end(), {twice / 2, (twice - 1) / 2, (twice + 1) / 2});
    }
    for (long x : dividends) {
      if (x < 0 || x > 65535) continue;
      lhs.push_back(static_cast<unsigned short>(x));
      rhs.push_back(static_cast<unsigned short>(y));
    }
  }
  checkQuotients(lhs, rhs);
}

// Calls of every length up to a few vectors: the vector steps and the element-by-element remainder
// meet at every position, with ties, zero divisors and the largest values on both sides.
TEST(IntegerDivide, EveryLengthAroundTheVectorSteps) {
  const auto check = [](auto tag) {
    using V = decltype(tag);
    const long hi = std::numeric_limits<V>::max();
    const std::vector<long> lefts = {hi, 0, 7, hi - 1, 3, 1, hi / 2, 5, 254, hi, 9, 255};
    const std::vector<long> rights = {2, 0, 2, hi, 0, 2, hi, 10, 4, 1, 6, 254, 3};
    std::vector<V> lhs, rhs;
    for (std::size_t i = 0; i < 160; ++i) {
      lhs.push_back(static_cast<V>(lefts[i % lefts.size()]));
      rhs.push_back(static_cast<V>(rights[i % rights.size()]));
    }
    for (std::size_t n = 0; n <= lhs.size(); ++n)
      checkQuotients(std::vector<V>(lhs.begin(), lhs.begin() + n), std::vector<V>(rhs.begin(), rhs.begin() + n));
  };
  check(static_cast<unsigned char>(0));
  check(static_cast<unsigned short>(0));
}

// Only unit codecs, and only buffers that are separate or exactly in place, take the integer
// form; everything else goes the double way through the family loop, with the same results.
TEST(IntegerDivide, OtherCodecsAndOverlapsTakeTheDoubleSteps) {
  std::vector<unsigned short> lhs = {7, 9, 65535, 0}, rhs = {2, 0, 3, 5};
  const Decoding scaled = Decoding::make(2.0, 0.0);
  EXPECT_FALSE((IntegerDivide<unsigned short, unsigned short>::tryRun(cpuHasAvx2(), lhs.data(), lhs.data(), rhs.data(),
                                                                     4, scaled, Decoding{}, Encoding{})));
  EXPECT_FALSE((IntegerDivide<unsigned short, unsigned short>::tryRun(cpuHasAvx2(), lhs.data(), lhs.data(), rhs.data(),
                                                                     4, Decoding{}, Decoding{}, Encoding{0.5, 1.0})));
  EXPECT_FALSE((IntegerDivide<unsigned short, unsigned short>::tryRun(cpuHasAvx2(), lhs.data() + 1, lhs.data(),
                                                                     rhs.data(), 3, Decoding{}, Decoding{}, Encoding{})));
  EXPECT_FALSE((IntegerDivide<unsigned short, unsigned short>::tryRun(cpuHasAvx2(), rhs.data(), lhs.data(), rhs.data(),
                                                                     4, Decoding{}, Decoding{}, Encoding{})));
  for (Layout layout : {Layout::Separate, Layout::TargetIsLeft, Layout::TargetIsRight, Layout::AllSame}) {
    SCOPED_TRACE(static_cast<int>(layout));
    checkBinary<OpDivideIfNotZero, unsigned short, unsigned short>(1000, layout);
    checkBinary<OpDivideIfNotZero, char, char>(1000, layout);
  }
}

}  // namespace
