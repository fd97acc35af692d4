#pragma once
// Integer forms of operations whose double steps are exact for integer operands with unit
// decodings and encoding: they store the same bits as the element-by-element form.
#include "kernels/Aliasing.h"
#include "kernels/Codec.h"
#include "kernels/InstructionSet.h"
#include "kernels/Operations.h"

#include <cstdint>
#include <limits>
#include <type_traits>

namespace Tessvane::Sorvantel::internal::kernels {

// Integer shortcuts. With integer operands, unit decodings (scale 1, shift 0) and a unit
// target encoding, add, minus and exact products and negations give whole numbers that the
// double steps hold exactly, so round() is the identity and the result is the conversion rule
// applied to the integer itself. Computing it in integer arithmetic gives the same bits.

inline bool isIntegerIdentity(const Decoding& d) { return d.linear && d.factor == 1.0 && d.shift == 0.0; }
inline bool isIntegerIdentity(const Encoding& e) { return e.shift == 0.0 && e.scale == 1.0; }

/// The store rule for a whole number that a 64-bit integer holds.
template <typename T, typename I>
SV_ALWAYS_INLINE T storeWhole(I r) {
  if constexpr (std::is_same_v<T, unsigned int>) {
    return static_cast<unsigned int>(static_cast<std::uint64_t>(static_cast<std::int64_t>(r)));
  } else {
    std::int32_t v;
    if constexpr (std::is_same_v<I, std::uint32_t>) {
      v = (r <= 0x7FFFFFFFu) ? static_cast<std::int32_t>(r) : std::numeric_limits<std::int32_t>::min();
    } else if constexpr (sizeof(I) <= 4) {
      v = static_cast<std::int32_t>(r);
    } else {
      const bool inRange = (r >= static_cast<I>(std::numeric_limits<std::int32_t>::min())) &
                           (r <= static_cast<I>(std::numeric_limits<std::int32_t>::max()));
      v = inRange ? static_cast<std::int32_t>(r) : std::numeric_limits<std::int32_t>::min();
    }
    if constexpr (std::is_same_v<T, int>) return v;
    else return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<std::uint32_t>(v)));
  }
}

template <typename T, typename I>
SV_ALWAYS_INLINE I wholeOf(T x) {
  if constexpr (std::is_same_v<T, char>) return static_cast<I>(static_cast<signed char>(x));
  else return static_cast<I>(x);
}

/// Integer form of a binary operation, where one exists for these operand types.
template <typename Op, typename T, typename U>
struct WholeBinary {
  static constexpr bool small = sizeof(T) <= 2 && sizeof(U) <= 2;
  static constexpr bool available =
      std::is_integral_v<T> && std::is_integral_v<U> &&
      (std::is_same_v<Op, OpAdd> || std::is_same_v<Op, OpMinus> ||
       (std::is_same_v<Op, OpMult> && sizeof(T) + sizeof(U) <= 6));  // products below 2^53
  // Sums and differences of 8- and 16-bit values, and their products, fit 32 bits; only the
  // product of two unsigned shorts needs the unsigned range.
  static constexpr bool bothUShort = std::is_same_v<T, unsigned short> && std::is_same_v<U, unsigned short>;
  using I = std::conditional_t<small, std::conditional_t<bothUShort && std::is_same_v<Op, OpMult>, std::uint32_t, std::int32_t>,
                               std::int64_t>;
  static SV_ALWAYS_INLINE I apply(I a, I b) {
    if constexpr (std::is_same_v<Op, OpAdd>) return a + b;
    else if constexpr (std::is_same_v<Op, OpMinus>) return a - b;
    else return a * b;
  }
};

template <typename Op, typename T, typename U>
struct WholeBinaryLoops {
  using W = WholeBinary<Op, T, U>;
  using I = typename W::I;
  static SV_ALWAYS_INLINE void fused(T* SV_RESTRICT dst, const T* SV_RESTRICT lhs, const U* SV_RESTRICT rhs,
                                     std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) dst[i] = storeWhole<T>(W::apply(wholeOf<T, I>(lhs[i]), wholeOf<U, I>(rhs[i])));
  }
  static SV_ALWAYS_INLINE void inPlace(T* SV_RESTRICT dst, const U* SV_RESTRICT rhs, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) dst[i] = storeWhole<T>(W::apply(wholeOf<T, I>(dst[i]), wholeOf<U, I>(rhs[i])));
  }
  static void fusedBase(T* dst, const T* lhs, const U* rhs, std::int64_t n) { fused(dst, lhs, rhs, n); }
  SV_TARGET_AVX2 static void fusedAvx2(T* dst, const T* lhs, const U* rhs, std::int64_t n) { fused(dst, lhs, rhs, n); }
  static void inPlaceBase(T* dst, const U* rhs, std::int64_t n) { inPlace(dst, rhs, n); }
  SV_TARGET_AVX2 static void inPlaceAvx2(T* dst, const U* rhs, std::int64_t n) { inPlace(dst, rhs, n); }

  /// True when it ran: the codecs are unit ones and the buffers are separate or exactly in place.
  static bool tryRun(bool avx2, T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl,
                     const Decoding& dr, const Encoding& e) {
    if (!isIntegerIdentity(dl) || !isIntegerIdentity(dr) || !isIntegerIdentity(e)) return false;
    const std::int64_t tBytes = n * static_cast<std::int64_t>(sizeof(T));
    const std::int64_t uBytes = n * static_cast<std::int64_t>(sizeof(U));
    if (rangesOverlap(dst, tBytes, rhs, uBytes)) return false;
    if (!rangesOverlap(dst, tBytes, lhs, tBytes)) {
      if (avx2) fusedAvx2(dst, lhs, rhs, n); else fusedBase(dst, lhs, rhs, n);
      return true;
    }
    if (lhs != dst) return false;
    if (avx2) inPlaceAvx2(dst, rhs, n); else inPlaceBase(dst, rhs, n);
    return true;
  }
};

/// Integer form of a one-operand function: negation, absolute value, and adding, subtracting
/// or multiplying a whole constant small enough to keep every result exact in a double.
template <typename T, typename F>
struct WholeUnary {
  static constexpr bool isNegate = std::is_same_v<F, UnaryFn<OpNegate>>;
  static constexpr bool isAbs = std::is_same_v<F, UnaryFn<OpAbs>>;
  static constexpr bool isScalar = std::is_same_v<F, ScalarFn<OpAdd>> || std::is_same_v<F, ScalarFn<OpMinus>> ||
                                   std::is_same_v<F, ScalarFn<OpMult>>;
  static constexpr bool available = std::is_integral_v<T> && (isNegate || isAbs || isScalar);
  // 32-bit arithmetic for 8- and 16-bit elements, with constants small enough not to overflow it.
  using I = std::conditional_t<(sizeof(T) <= 2), std::int32_t, std::int64_t>;

  /// The whole constant, when the function has a usable one.
  static bool constantOf(const F& f, I& k) {
    if constexpr (isScalar) {
      const double s = f.s;
      constexpr bool mult = std::is_same_v<F, ScalarFn<OpMult>>;
      const double limit = sizeof(T) <= 2 ? (mult ? 0x1p14 : 0x1p24) : (mult ? 0x1p20 : 0x1p31);
      if (!(s > -limit && s < limit) || s != static_cast<double>(static_cast<std::int64_t>(s))) return false;
      k = static_cast<I>(s);
      return true;
    } else {
      (void)f;
      k = 0;
      return true;
    }
  }
  static SV_ALWAYS_INLINE I apply(I a, I k) {
    if constexpr (isNegate) return -a;
    else if constexpr (isAbs) return a < 0 ? -a : a;
    else if constexpr (std::is_same_v<F, ScalarFn<OpAdd>>) return a + k;
    else if constexpr (std::is_same_v<F, ScalarFn<OpMinus>>) return a - k;
    else return a * k;
  }
  static SV_ALWAYS_INLINE void loop(T* SV_RESTRICT dst, const T* SV_RESTRICT src, std::int64_t n, I k) {
    for (std::int64_t i = 0; i < n; ++i) dst[i] = storeWhole<T>(apply(wholeOf<T, I>(src[i]), k));
  }
  static SV_ALWAYS_INLINE void loopInPlace(T* SV_RESTRICT p, std::int64_t n, I k) {
    for (std::int64_t i = 0; i < n; ++i) p[i] = storeWhole<T>(apply(wholeOf<T, I>(p[i]), k));
  }
  static void base(T* dst, const T* src, std::int64_t n, I k) { loop(dst, src, n, k); }
  SV_TARGET_AVX2 static void avx2(T* dst, const T* src, std::int64_t n, I k) { loop(dst, src, n, k); }
  static void inPlaceBase(T* p, std::int64_t n, I k) { loopInPlace(p, n, k); }
  SV_TARGET_AVX2 static void inPlaceAvx2(T* p, std::int64_t n, I k) { loopInPlace(p, n, k); }

  static bool tryRun(bool useAvx2, T* dst, const T* src, std::int64_t n, const Decoding& d, const F& f,
                     const Encoding& e) {
    I k{};
    if (!isIntegerIdentity(d) || !isIntegerIdentity(e) || !constantOf(f, k)) return false;
    const std::int64_t bytes = n * static_cast<std::int64_t>(sizeof(T));
    if (!rangesOverlap(dst, bytes, src, bytes)) {
      if (useAvx2) avx2(dst, src, n, k); else base(dst, src, n, k);
      return true;
    }
    if (dst != src) return false;
    if (useAvx2) inPlaceAvx2(dst, n, k); else inPlaceBase(dst, n, k);
    return true;
  }
};

}  // namespace Tessvane::Sorvantel::internal::kernels
