// The family loops over raw ranges, every path (fused, in place, buffered, byte tables,
// baseline and AVX2) against the element-by-element definition.
#include "kernels/ElementLoops.h"
#include "kernels/KernelTestSupport.h"
#include "kernels/Swizzle.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace Tessvane::Sorvantel::internal::kernels;
using kernel_test::readValue;
using kernel_test::referenceStore;
using kernel_test::sameElement;
using kernel_test::show;

// Reference codec: decode as x / scale - shift, encode as (r + shift) * scale, both skipped when
// ignore is set.
struct Codec {
  double shift, scale;
  bool ignore;
};
// Divides rather than multiplying by a reciprocal, so linear decodings in the loops must reproduce
// the division's bits; scale 0 yields infinities and NaN.
double refDecode(double x, const Codec& c) { return c.ignore ? x : x / c.scale - c.shift; }
double refEncode(double r, const Codec& c) { return c.ignore ? r : (r + c.shift) * c.scale; }
// Ignore maps to the default Decoding; otherwise Decoding::make chooses between the multiplying
// and dividing forms.
Decoding decodingOf(const Codec& c) {
  return c.ignore ? Decoding{} : Decoding::make(c.scale, c.shift);
}
Encoding encodingOf(const Codec& c) { return c.ignore ? Encoding{} : Encoding{c.shift, c.scale}; }

// Operand decodings: linear ones (unit, power of two, ignored) and true divisions.
const Codec kOperandCodecs[] = {{0.0, 1.0, false}, {3.0, 0.5, false}, {-1.5, 3.0, false}, {0.0, 1.0, true},
                                {-0.0, 1.0, false}, {1.0, 0.0, false}};
// Target encodings: unit, scale 3 with shift 0.5, ignored, and scale 0.25 with shift -2.
const Codec kTargetCodecs[] = {{0.0, 1.0, false}, {0.5, 3.0, false}, {0.0, 1.0, true}, {-2.0, 0.25, false}};

/// Stored values of T: a spread over its range plus, for floating types, the specials.
template <typename T>
std::vector<T> sampleValues(std::size_t n, unsigned seed) {
  // Fixed seed, so equal n and seed give equal values; lhs, rhs and one-operand sources use seeds
  // 1, 2 and 3.
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      const T specials[] = {T(0), T(-0.0), std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                            std::numeric_limits<T>::quiet_NaN(), T(0.5), T(-2.5), T(1e30)};
      // Every eleventh element is a special, cycling through the eight in order; the rest are
      // uniform in [-300, 300) converted to T.
      v[i] = (i % 11 == 0) ? specials[(i / 11) % 8] : static_cast<T>(std::uniform_real_distribution<double>(-300, 300)(rng));
    } else {
      const long long lo = std::numeric_limits<T>::lowest(), hi = std::numeric_limits<T>::max();
      // A third of integer values span the whole type; the rest lie in [-20, 20] clipped to the
      // type, so unsigned types get 0 to 20.
      const long long pick = (i % 3 == 0) ? std::uniform_int_distribution<long long>(lo, hi)(rng)
                                          : std::uniform_int_distribution<long long>(std::max(lo, -20LL), std::min(hi, 20LL))(rng);
      v[i] = static_cast<T>(pick);
    }
  }
  return v;
}

using BinaryRef = std::function<double(double, double)>;

template <typename Op>
BinaryRef refOf() {
  // Any op not listed, OpPow included, falls to std::pow; OpDivideIfNotZero gives 0 for a zero
  // divisor.
  if constexpr (std::is_same_v<Op, OpAdd>) return [](double a, double b) { return a + b; };
  else if constexpr (std::is_same_v<Op, OpMinus>) return [](double a, double b) { return a - b; };
  else if constexpr (std::is_same_v<Op, OpMult>) return [](double a, double b) { return a * b; };
  else if constexpr (std::is_same_v<Op, OpDivideIfNotZero>) return [](double a, double b) { return b == 0.0 ? 0.0 : a / b; };
  else return [](double a, double b) { return std::pow(a, b); };
}

// Which buffer the destination shares: none, the left operand, the right operand, or one buffer
// for both operands and the destination.
enum class Layout { Separate, TargetIsLeft, TargetIsRight, AllSame };

template <typename Op, typename T, typename U>
void checkBinary(std::int64_t n, Layout layout, bool everyCodec = true) {
  const BinaryRef ref = refOf<Op>();
  // With everyCodec false only the first three operand codecs and target codec 1 are tried.
  const std::size_t codecs = everyCodec ? std::size(kOperandCodecs) : 3;
  for (const Codec& cl : kOperandCodecs) {
    for (const Codec& cr : kOperandCodecs) {
      if (static_cast<std::size_t>(&cr - kOperandCodecs) >= codecs || static_cast<std::size_t>(&cl - kOperandCodecs) >= codecs)
        continue;
      for (const Codec& ct : kTargetCodecs) {
        if (!everyCodec && &ct != kTargetCodecs + 1) continue;
        std::vector<T> lhs = sampleValues<T>(static_cast<std::size_t>(n), 1);
        std::vector<U> rhs = sampleValues<U>(static_cast<std::size_t>(n), 2);
        // Aliasing the right operand needs one element type, so rhs becomes a copy of lhs.
        if constexpr (std::is_same_v<T, U>) {
          if (layout == Layout::TargetIsRight || layout == Layout::AllSame) rhs = lhs;
        }
        // Expected values are computed before the run, because in-place layouts overwrite the
        // operands.
        std::vector<T> expected(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
          const double a = refDecode(readValue(lhs[i]), cl);
          // In the all-same layout both operands read lhs, each through its own decoding.
          const double b = (layout == Layout::AllSame) ? refDecode(readValue(lhs[i]), cr) : refDecode(readValue(rhs[i]), cr);
          expected[i] = referenceStore<T>(refEncode(ref(a, b), ct));
        }
        // Filled with 7 so an element the loops skip shows as a mismatch unless 7 was expected.
        std::vector<T> out(static_cast<std::size_t>(n), T(7));
        BinaryArgs<T, U> args;
        args.lhs = lhs.data();
        args.rhs = rhs.data();
        args.dst = out.data();
        if (layout == Layout::TargetIsLeft) args.dst = lhs.data();
        if constexpr (std::is_same_v<T, U>) {
          if (layout == Layout::TargetIsRight) args.dst = rhs.data();
          if (layout == Layout::AllSame) { args.dst = lhs.data(); args.rhs = lhs.data(); }
        }
        args.lhsDecoding = decodingOf(cl);
        args.rhsDecoding = decodingOf(cr);
        args.encoding = encodingOf(ct);
        // Two calls on split ranges, as two team members would make them.
        const std::int64_t half = n / 3;
        // Splitting at n / 3 leaves the first range empty for n = 1 and unequal parts otherwise:
        // for n = 5, ranges 0..1 and 1..5.
        binaryRange<Op>(args, 0, half);
        binaryRange<Op>(args, half, n);
        for (std::int64_t i = 0; i < n; ++i) {
          // FAIL returns from checkBinary, so only the first mismatching element is reported.
          if (!sameElement(args.dst[i], expected[i])) {
            FAIL() << "element " << i << ": got " << show(args.dst[i]) << ", expected " << show(expected[i])
                   << " (left " << show(cl.scale) << "/" << show(cl.shift) << ", right " << show(cr.scale) << "/"
                   << show(cr.shift) << ", target " << show(ct.scale) << "/" << show(ct.shift) << ")";
          }
        }
      }
    }
  }
}

template <typename T, typename U>
void checkAllBinaryOps(Layout layout) {
  for (std::int64_t n : {1, 5, 1100}) {
    SCOPED_TRACE(testing::Message() << kernel_test::typeName<T>() << " <- " << kernel_test::typeName<U>() << ", n " << n);
    checkBinary<OpAdd, T, U>(n, layout);
    checkBinary<OpMinus, T, U>(n, layout);
    checkBinary<OpMult, T, U>(n, layout);
    checkBinary<OpDivideIfNotZero, T, U>(n, layout);
    checkBinary<OpPow, T, U>(n, layout);
  }
}

// The first group mixes element types; the aliasing layouts run only where left and right share a
// type, since checkBinary aliases only then.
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

// Long ranges of two 8-bit operands go through a table of all 65536 results.
TEST(BinaryLoops, BytePairTableMatchesReference) {
  // The second call covers n - n / 3 elements, more than two thirds of n.
  const std::int64_t n = 2 * kPairTableMinimum + 37;  // the longer part takes the table
  for (Layout layout : {Layout::Separate, Layout::TargetIsLeft}) {
    SCOPED_TRACE(static_cast<int>(layout));
    checkBinary<OpAdd, unsigned char, char>(n, layout, false);
    checkBinary<OpDivideIfNotZero, char, unsigned char>(n, layout, false);
    checkBinary<OpPow, unsigned char, unsigned char>(n, layout, false);
  }
}

// A fused multiply-add would keep the low bits of the product: (1 + 2^-30)^2 - 1 is
// 2^-29 + 2^-60 exactly, but the rounded product minus 1 is 2^-29.
TEST(BinaryLoops, ProductIsRoundedBeforeTheShift) {
  // x * x is 1 + 2^-29 + 2^-60, rounded to 1 + 2^-29; the encoding's shift -1 then takes 1 off.
  const double x = 1.0 + 0x1p-30;
  for (std::int64_t n : {1, 64, 1000}) {
    // Lengths 1, 64 and 1000 give the loops ranges of different sizes.
    std::vector<double> l(n, x), r(n, x), out(n, 0.0);
    BinaryArgs<double, double> args{out.data(), l.data(), r.data(), Decoding{}, Decoding{}, Encoding{-1.0, 1.0}};
    binaryRange<OpMult>(args, 0, n);
    for (double v : out) ASSERT_EQ(v, 0x1p-29);
    std::vector<double> scalarOut(n, 0.0);
    // The same product through the one-operand loop, with x as the scalar.
    oneOperandRange(scalarOut.data(), l.data(), Decoding{}, ScalarFn<OpMult>{x}, Encoding{-1.0, 1.0}, 0, n);
    for (double v : scalarOut) ASSERT_EQ(v, 0x1p-29);
  }
}

template <typename T, typename F>
void checkOneOperand(const F& f, const std::function<double(double)>& ref, bool inPlace,
                     std::initializer_list<std::int64_t> lengths = {1, 7, 1300}, bool everyCodec = true) {
  for (std::int64_t n : lengths) {
    for (const Codec& cs : kOperandCodecs) {
      // With everyCodec false: operand codecs 2 and 4 (a true division by 3, and shift -0.0) and
      // target codecs 1 and 2 (scale 3, and ignored).
      if (!everyCodec && &cs != kOperandCodecs + 2 && &cs != kOperandCodecs + 4) continue;
      for (const Codec& ct : kTargetCodecs) {
        if (!everyCodec && &ct != kTargetCodecs + 1 && &ct != kTargetCodecs + 2) continue;
        std::vector<T> src = sampleValues<T>(static_cast<std::size_t>(n), 3);
        std::vector<T> expected(static_cast<std::size_t>(n));
        // Computed before the run, since in place the source is overwritten.
        for (std::int64_t i = 0; i < n; ++i) expected[i] = referenceStore<T>(refEncode(ref(refDecode(readValue(src[i]), cs)), ct));
        std::vector<T> out(static_cast<std::size_t>(n), T(3));
        // In place, dst is src; otherwise out, filled with 3, exposes skipped elements.
        T* dst = inPlace ? src.data() : out.data();
        // Two halves split at n / 2, as two team members would make them; for n = 1 the first is
        // empty.
        oneOperandRange(dst, src.data(), decodingOf(cs), f, encodingOf(ct), 0, n / 2);
        oneOperandRange(dst, src.data(), decodingOf(cs), f, encodingOf(ct), n / 2, n);
        for (std::int64_t i = 0; i < n; ++i)
          ASSERT_TRUE(sameElement(dst[i], expected[i]))
              << kernel_test::typeName<T>() << " element " << i << ": got " << show(dst[i]) << ", expected "
              << show(expected[i]) << " (source " << show(cs.scale) << "/" << show(cs.shift) << ", target "
              << show(ct.scale) << "/" << show(ct.shift) << ", n " << n << ")";
      }
    }
  }
}

TEST(OneOperandLoops, UnaryAndScalarMatchReference) {
  kernel_test::forEachType([](auto tag) {
    using T = decltype(tag);
    for (bool inPlace : {false, true}) {
      checkOneOperand<T>(UnaryFn<OpNegate>{}, [](double a) { return -a; }, inPlace);
      checkOneOperand<T>(UnaryFn<OpAbs>{}, [](double a) { return a < 0.0 ? -a : a; }, inPlace);
      // Scalars are floats widened to double, so 0.1f reaches kernel and reference with its float
      // value; 0 and -0.0 make division give signed infinities or NaN.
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

// Long ranges of 16-bit elements go through a table of all 65536 results.
TEST(OneOperandLoops, ShortTableMatchesReference) {
  // For k = kShortTableMinimum, the first half is n / 2 = k + 5 elements and the second k + 6.
  const std::int64_t n = 2 * kShortTableMinimum + 11;  // both halves take the table
  for (bool inPlace : {false, true}) {
    checkOneOperand<unsigned short>(ScalarFn<OpPow>{1.5}, [](double a) { return std::pow(a, 1.5); }, inPlace, {n}, false);
    // The reference divides by double(0.1f), the value the kernel's scalar holds.
    checkOneOperand<short>(ScalarFn<OpDivide>{0.1f}, [](double a) { return a / double(0.1f); }, inPlace, {n}, false);
    checkOneOperand<short>(UnaryFn<OpAbs>{}, [](double a) { return a < 0.0 ? -a : a; }, inPlace, {n}, false);
  }
}

}  // namespace
