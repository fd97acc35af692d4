/*
 * Compares the family loops in FamilyLoops.h, element by element, against a reference computed in
 * double. Each check builds seeded operand arrays, works out the expected stored values first
 * (decode, operate, encode, referenceStore), then runs the kernel over two adjacent subranges and
 * compares each element bit for bit. Expected values must be computed before the kernel runs,
 * because some layouts make the destination the same buffer as an operand. With fixed seeds, every
 * run tests the same values.
 */
#pragma once
// Element-by-element checks of the family loops over raw ranges: a reference written from the
// codec's formulas, operand and target codecs, sample values and the buffer layouts to try.
#include "kernels/FamilyLoops.h"
#include "kernels/KernelTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <iterator>

namespace kernel_test {

using namespace Tessvane::Sorvantel::internal::kernels;

// A linear codec: decoding gives x / scale - shift and encoding gives (r + shift) * scale. With
// ignore set, both leave the value as it is.
struct Codec {
  double shift, scale;
  bool ignore;
};
// Worked example with {3.0, 0.5}: a stored 4 decodes to 4 / 0.5 - 3 = 5. With scale 0, as in the
// last operand codec, this gives an infinity, or NaN when x is 0.
inline double refDecode(double x, const Codec& c) { return c.ignore ? x : x / c.scale - c.shift; }
// Encoding 5 with {0.5, 3.0} gives (5 + 0.5) * 3 = 16.5, which referenceStore rounds to 17 for the
// integer types.
inline double refEncode(double r, const Codec& c) { return c.ignore ? r : (r + c.shift) * c.scale; }
inline Decoding decodingOf(const Codec& c) {
  return c.ignore ? Decoding{} : Decoding::make(c.scale, c.shift);
}
inline Encoding encodingOf(const Codec& c) { return c.ignore ? Encoding{} : Encoding{c.shift, c.scale}; }

// Operand decodings: linear ones (unit, power of two, ignored) and true divisions.
inline const Codec kOperandCodecs[] = {{0.0, 1.0, false}, {3.0, 0.5, false}, {-1.5, 3.0, false}, {0.0, 1.0, true},
                                {-0.0, 1.0, false}, {1.0, 0.0, false}};
// With everyCodec false, checkBinary uses only entry 1, and checkOneOperand uses only entries 1
// and 2.
inline const Codec kTargetCodecs[] = {{0.0, 1.0, false}, {0.5, 3.0, false}, {0.0, 1.0, true}, {-2.0, 0.25, false}};

/// Stored values of T: a spread over its range plus, for floating types, the specials.
template <typename T>
std::vector<T> sampleValues(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      const T specials[] = {T(0), T(-0.0), std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                            std::numeric_limits<T>::quiet_NaN(), T(0.5), T(-2.5), T(1e30)};
      // Every eleventh element takes the next of the eight specials in turn. The rest are spread
      // over [-300, 300].
      v[i] = (i % 11 == 0) ? specials[(i / 11) % 8] : static_cast<T>(std::uniform_real_distribution<double>(-300, 300)(rng));
    } else {
      const long long lo = std::numeric_limits<T>::lowest(), hi = std::numeric_limits<T>::max();
      // One element in three spans the type's whole range. The others come from [-20, 20], clipped
      // to the range, so results stay small enough to be exact.
      const long long pick = (i % 3 == 0) ? std::uniform_int_distribution<long long>(lo, hi)(rng)
                                          : std::uniform_int_distribution<long long>(std::max(lo, -20LL), std::min(hi, 20LL))(rng);
      v[i] = static_cast<T>(pick);
    }
  }
  return v;
}

using BinaryRef = std::function<double(double, double)>;

// Any Op that isn't listed gets std::pow as its reference.
template <typename Op>
BinaryRef refOf() {
  if constexpr (std::is_same_v<Op, OpAdd>) return [](double a, double b) { return a + b; };
  else if constexpr (std::is_same_v<Op, OpMinus>) return [](double a, double b) { return a - b; };
  else if constexpr (std::is_same_v<Op, OpMult>) return [](double a, double b) { return a * b; };
  else if constexpr (std::is_same_v<Op, OpDivideIfNotZero>) return [](double a, double b) { return b == 0.0 ? 0.0 : a / b; };
  else return [](double a, double b) { return std::pow(a, b); };
}

// TargetIsRight and AllSame alias rhs only when T and U are the same type. Otherwise the
// destination stays the separate output array.
enum class Layout { Separate, TargetIsLeft, TargetIsRight, AllSame };

template <typename Op, typename T, typename U>
void checkBinary(std::int64_t n, Layout layout, bool everyCodec = true) {
  const BinaryRef ref = refOf<Op>();
  // The reduced set keeps the first three operand codecs. The loops below skip the rest by their
  // position in the array.
  const std::size_t codecs = everyCodec ? std::size(kOperandCodecs) : 3;
  for (const Codec& cl : kOperandCodecs) {
    for (const Codec& cr : kOperandCodecs) {
      if (static_cast<std::size_t>(&cr - kOperandCodecs) >= codecs || static_cast<std::size_t>(&cl - kOperandCodecs) >= codecs)
        continue;
      for (const Codec& ct : kTargetCodecs) {
        if (!everyCodec && &ct != kTargetCodecs + 1) continue;
        std::vector<T> lhs = sampleValues<T>(static_cast<std::size_t>(n), 1);
        std::vector<U> rhs = sampleValues<U>(static_cast<std::size_t>(n), 2);
        if constexpr (std::is_same_v<T, U>) {
          // Copying lhs into rhs makes both operands equal, so aliasing the destination to either
          // one gives the same expected values.
          if (layout == Layout::TargetIsRight || layout == Layout::AllSame) rhs = lhs;
        }
        std::vector<T> expected(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
          const double a = refDecode(readValue(lhs[i]), cl);
          const double b = (layout == Layout::AllSame) ? refDecode(readValue(lhs[i]), cr) : refDecode(readValue(rhs[i]), cr);
          expected[i] = referenceStore<T>(refEncode(ref(a, b), ct));
        }
        // Filled with 7, so any element the kernel leaves unwritten shows up as a mismatch.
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
        // The split point is n / 3. For n = 10 the calls cover [0, 3) and [3, 10). For n = 1 the
        // first range is empty.
        binaryRange<Op>(args, 0, half);
        binaryRange<Op>(args, half, n);
        for (std::int64_t i = 0; i < n; ++i) {
          // args.dst may be lhs or rhs. FAIL() returns, so the first mismatch ends the whole
          // check.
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

template <typename T, typename F>
void checkOneOperand(const F& f, const std::function<double(double)>& ref, bool inPlace,
                     std::initializer_list<std::int64_t> lengths = {1, 7, 1300}, bool everyCodec = true) {
  for (std::int64_t n : lengths) {
    for (const Codec& cs : kOperandCodecs) {
      // The reduced set keeps source codecs 2 and 4 and target codecs 1 and 2.
      if (!everyCodec && &cs != kOperandCodecs + 2 && &cs != kOperandCodecs + 4) continue;
      for (const Codec& ct : kTargetCodecs) {
        if (!everyCodec && &ct != kTargetCodecs + 1 && &ct != kTargetCodecs + 2) continue;
        std::vector<T> src = sampleValues<T>(static_cast<std::size_t>(n), 3);
        std::vector<T> expected(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) expected[i] = referenceStore<T>(refEncode(ref(refDecode(readValue(src[i]), cs)), ct));
        std::vector<T> out(static_cast<std::size_t>(n), T(3));
        // When inPlace is set, the loop reads and writes src. The expected values were taken from
        // src beforehand.
        T* dst = inPlace ? src.data() : out.data();
        // The split point is n / 2. For n = 7 the calls cover [0, 3) and [3, 7). For n = 1 the
        // first range is empty.
        oneOperandRange(dst, src.data(), decodingOf(cs), f, encodingOf(ct), 0, n / 2);
        oneOperandRange(dst, src.data(), decodingOf(cs), f, encodingOf(ct), n / 2, n);
        for (std::int64_t i = 0; i < n; ++i)
          ASSERT_TRUE(sameElement(dst[i], expected[i]))
              << typeName<T>() << " element " << i << ": got " << show(dst[i]) << ", expected "
              << show(expected[i]) << " (source " << show(cs.scale) << "/" << show(cs.shift) << ", target "
              << show(ct.scale) << "/" << show(ct.shift) << ", n " << n << ")";
      }
    }
  }
}

}  // namespace kernel_test
