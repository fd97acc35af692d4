#pragma once
// Single precision where it provably gives the bits of the double steps: float targets with
// operands exact in float and unit codecs, and 16-bit integer targets with a short scalar.
#include "kernels/Aliasing.h"
#include "kernels/Codec.h"
#include "kernels/InstructionSet.h"
#include "kernels/IntegerShortcuts.h"
#include "kernels/Operations.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace Tessvane::Sorvantel::internal::kernels {

// Why the bits are those of the double steps. The codecs are unit ones: decoding multiplies by 1
// and subtracts a zero, encoding adds a zero and multiplies by 1. So the operands a and b are the
// stored values (a -0.0 made +0.0 by a decoding shift of -0.0, in float as in double), and the
// double steps store float((a op b)_64 + z) for the encoding's zero z.
//
// - (a op b)_64 rounded to float is (a op b)_32 for +, -, * and / of floats. Where the exact
//   result is at least the smallest normal float, double has more than twice float's precision
//   plus two bits, so rounding to double first never changes the float that the exact result
//   rounds to (the exponent range of double covers every such result). Below it, float keeps
//   fewer bits, all multiples of 2^-149, and the floats there round at the midpoints
//   m = (2k + 1) 2^-150:
//   - a sum or difference of floats that small is a multiple of 2^-149 below 2^-126 in
//     magnitude, so a float itself, which both forms give exactly;
//   - a product of floats (at most 48 significant bits, at least 2^-298 when not zero) is exact
//     in double, so its one rounding is the float one;
//   - a quotient q = a/b that is not a midpoint stays at least 2^-48 |q| away from every m:
//     a - m b is a nonzero multiple of the smaller of a's ulp and 2^-150 times b's ulp, while
//     |a| < 2^24 ulps of a and |a| = |q| |b| < 2^-126 |b| < 2^-102 ulps of b, so
//     |q - m| / |q| = |a - m b| / |a| > 2^-48. Rounding to double moves q by at most 2^-53 |q|,
//     so it stays on the same side of every midpoint, and a q on a midpoint (a short multiple of
//     2^-150) is a double itself: the float rounding, ties included, is that of q.
// - Adding z changes nothing but the sign of a zero: -0.0 + +0.0 is +0.0. The double steps see a
//   zero only when the exact result is zero, while a float product or quotient is also zero when
//   the exact result is below the float range; then the double steps keep its sign (the tiny
//   double plus z is itself, and rounds to a zero of its sign), and so must the float form.
//   Sums and differences of floats are never that small: a nonzero one is at least the smallest
//   subnormal float.
//
// Every shortcut here, like the double steps it stands in for, assumes the default floating-point
// environment: round to nearest, subnormal numbers neither flushed to zero (FTZ) nor read as zero
// (DAZ). The kernels do not set it. Under FTZ or DAZ the float form and the double steps can
// store different bits: the float add of -0x1.8p-126 and 0x1.4p-126 is -0x1p-128, which FTZ
// flushes to -0.0, and the encoding's +0.0 added makes the float form store +0.0; the double
// steps compute -0x1p-128 exactly (normal in double), and its conversion to float flushes to
// -0.0, which they store. (README.md tells hosts to keep the default.)

/// The float form of an operation on two float operands.
template <typename Op>
struct SingleOp {
  static constexpr bool available = false;
};
template <>
struct SingleOp<OpAdd> {
  static constexpr bool available = true;
  static SV_ALWAYS_INLINE float apply(float a, float b) { return a + b; }
  static SV_ALWAYS_INLINE bool belowRange(float, float) { return false; }
};
template <>
struct SingleOp<OpMinus> {
  static constexpr bool available = true;
  static SV_ALWAYS_INLINE float apply(float a, float b) { return a - b; }
  static SV_ALWAYS_INLINE bool belowRange(float, float) { return false; }
};
template <>
struct SingleOp<OpMult> {
  static constexpr bool available = true;
  static SV_ALWAYS_INLINE float apply(float a, float b) { return a * b; }
  /// Asked only of a zero result: nonzero factors mean a product below the float range.
  static SV_ALWAYS_INLINE bool belowRange(float a, float b) { return (a != 0.0f) & (b != 0.0f); }
};
template <>
struct SingleOp<OpDivide> {
  static constexpr bool available = true;
  static SV_ALWAYS_INLINE float apply(float a, float b) { return a / b; }
  /// Asked only of a zero result: a nonzero dividend and a finite divisor mean a quotient below
  /// the float range (an infinite divisor gives an exact zero).
  static SV_ALWAYS_INLINE bool belowRange(float a, float b) {
    return (a != 0.0f) & (std::fabs(b) != std::numeric_limits<float>::infinity());
  }
};
template <>
struct SingleOp<OpDivideIfNotZero> {
  static constexpr bool available = true;
  static SV_ALWAYS_INLINE float apply(float a, float b) { return quotientOrZero<float, std::uint32_t>(a, b); }
  static SV_ALWAYS_INLINE bool belowRange(float a, float b) {
    return (b != 0.0f) & SingleOp<OpDivide>::belowRange(a, b);
  }
};

/// The float form of a one-operand function.
template <typename F>
struct SingleFn {
  static constexpr bool available = false;
};
template <>
struct SingleFn<UnaryFn<OpNegate>> {
  static constexpr bool available = true;
  static SV_ALWAYS_INLINE float apply(float a, float) { return -a; }
  static SV_ALWAYS_INLINE bool belowRange(float, float) { return false; }
};
template <>
struct SingleFn<UnaryFn<OpAbs>> {
  static constexpr bool available = true;
  static SV_ALWAYS_INLINE float apply(float a, float) { return a < 0.0f ? -a : a; }
  static SV_ALWAYS_INLINE bool belowRange(float, float) { return false; }
};
template <>
struct SingleFn<IdentityFn> {
  static constexpr bool available = true;
  static SV_ALWAYS_INLINE float apply(float a, float) { return a; }
  static SV_ALWAYS_INLINE bool belowRange(float, float) { return false; }
};
template <typename Op>
struct SingleFn<ScalarFn<Op>> : SingleOp<Op> {};

/// The constant of a one-operand function as a float, when it is one exactly (the scalar of a
/// scalar operation always is).
template <typename F>
bool singleConstantOf(const F& f, float& s) {
  if constexpr (std::is_same_v<F, ScalarFn<OpAdd>> || std::is_same_v<F, ScalarFn<OpMinus>> ||
                std::is_same_v<F, ScalarFn<OpMult>> || std::is_same_v<F, ScalarFn<OpDivide>>) {
    s = static_cast<float>(f.s);
    return static_cast<double>(s) == f.s || f.s != f.s;
  } else {
    (void)f;
    s = 0.0f;
    return true;
  }
}

/// Elements whose conversion to float is exact.
template <typename U>
constexpr bool kExactInFloat = std::is_same_v<U, float> || (std::is_integral_v<U> && sizeof(U) <= 2);

template <typename U>
SV_ALWAYS_INLINE float readSingle(U x) {
  if constexpr (std::is_same_v<U, char>) return static_cast<float>(static_cast<signed char>(x));
  else return static_cast<float>(x);
}

/// The zeros of unit codecs: decoding multiplies by 1 and subtracts the zero it returns in `shift`.
inline bool unitSingle(const Decoding& d, float& shift) {
  shift = static_cast<float>(d.shift);
  return d.linear && d.factor == 1.0 && d.shift == 0.0;
}
inline bool unitSingle(const Encoding& e, float& shift) {
  shift = static_cast<float>(e.shift);
  return e.scale == 1.0 && e.shift == 0.0;
}

/// Stores the float result p of a and b with the encoding's zero z. A zero that stands for a
/// result below the float range keeps its sign: it gets -0.0 added instead. Written with bits, not
/// a choice, so that the compiler vectorises it.
template <typename S>
SV_ALWAYS_INLINE float encodeSingle(float a, float b, float p, float z) {
  const std::uint32_t keep = static_cast<std::uint32_t>((p == 0.0f) & S::belowRange(a, b));
  std::uint32_t bits;
  std::memcpy(&bits, &z, sizeof bits);
  bits |= keep << 31;
  float zero;
  std::memcpy(&zero, &bits, sizeof zero);
  return p + zero;
}

/// Float target, left operand float, right operand U exact in float.
template <typename Op, typename U>
struct SingleBinaryLoops {
  using S = SingleOp<Op>;
  static constexpr bool available = S::available && kExactInFloat<U>;

  static SV_ALWAYS_INLINE void fused(float* SV_RESTRICT dst, const float* SV_RESTRICT lhs, const U* SV_RESTRICT rhs,
                                     std::int64_t n, float dl, float dr, float z) {
    for (std::int64_t i = 0; i < n; ++i) {
      const float a = lhs[i] - dl, b = readSingle(rhs[i]) - dr;
      dst[i] = encodeSingle<S>(a, b, S::apply(a, b), z);
    }
  }
  static SV_ALWAYS_INLINE void inPlace(float* SV_RESTRICT dst, const U* SV_RESTRICT rhs, std::int64_t n, float dl,
                                       float dr, float z) {
    for (std::int64_t i = 0; i < n; ++i) {
      const float a = dst[i] - dl, b = readSingle(rhs[i]) - dr;
      dst[i] = encodeSingle<S>(a, b, S::apply(a, b), z);
    }
  }
  static void fusedBase(float* dst, const float* lhs, const U* rhs, std::int64_t n, float dl, float dr, float z) {
    fused(dst, lhs, rhs, n, dl, dr, z);
  }
  SV_TARGET_AVX2 static void fusedAvx2(float* dst, const float* lhs, const U* rhs, std::int64_t n, float dl, float dr,
                                       float z) {
    fused(dst, lhs, rhs, n, dl, dr, z);
  }
  static void inPlaceBase(float* dst, const U* rhs, std::int64_t n, float dl, float dr, float z) {
    inPlace(dst, rhs, n, dl, dr, z);
  }
  SV_TARGET_AVX2 static void inPlaceAvx2(float* dst, const U* rhs, std::int64_t n, float dl, float dr, float z) {
    inPlace(dst, rhs, n, dl, dr, z);
  }

  /// True when it ran: unit codecs, and buffers separate or the target exactly the left operand.
  static bool tryRun(bool avx2, float* dst, const float* lhs, const U* rhs, std::int64_t n, const Decoding& decl,
                     const Decoding& decr, const Encoding& e) {
    float dl, dr, z;
    if (!unitSingle(decl, dl) || !unitSingle(decr, dr) || !unitSingle(e, z)) return false;
    return runByAliasing(
        aliasingOf(dst, lhs, rhs, n),
        [&] { if (avx2) fusedAvx2(dst, lhs, rhs, n, dl, dr, z); else fusedBase(dst, lhs, rhs, n, dl, dr, z); },
        [&] { if (avx2) inPlaceAvx2(dst, rhs, n, dl, dr, z); else inPlaceBase(dst, rhs, n, dl, dr, z); });
  }
};

/// Float target and operand: a one-operand function with its constant s.
template <typename F>
struct SingleUnaryLoops {
  using S = SingleFn<F>;
  static constexpr bool available = S::available;

  static SV_ALWAYS_INLINE void fused(float* SV_RESTRICT dst, const float* SV_RESTRICT src, std::int64_t n, float d,
                                     float s, float z) {
    for (std::int64_t i = 0; i < n; ++i) {
      const float a = src[i] - d;
      dst[i] = encodeSingle<S>(a, s, S::apply(a, s), z);
    }
  }
  static SV_ALWAYS_INLINE void inPlace(float* SV_RESTRICT p, std::int64_t n, float d, float s, float z) {
    for (std::int64_t i = 0; i < n; ++i) {
      const float a = p[i] - d;
      p[i] = encodeSingle<S>(a, s, S::apply(a, s), z);
    }
  }
  static void fusedBase(float* dst, const float* src, std::int64_t n, float d, float s, float z) {
    fused(dst, src, n, d, s, z);
  }
  SV_TARGET_AVX2 static void fusedAvx2(float* dst, const float* src, std::int64_t n, float d, float s, float z) {
    fused(dst, src, n, d, s, z);
  }
  static void inPlaceBase(float* p, std::int64_t n, float d, float s, float z) { inPlace(p, n, d, s, z); }
  SV_TARGET_AVX2 static void inPlaceAvx2(float* p, std::int64_t n, float d, float s, float z) { inPlace(p, n, d, s, z); }

  /// True when it ran: unit codecs, a constant exact in float, and buffers separate or exactly
  /// in place.
  static bool tryRun(bool avx2, float* dst, const float* src, std::int64_t n, const Decoding& dec, const F& f,
                     const Encoding& e) {
    float d, s, z;
    if (!unitSingle(dec, d) || !unitSingle(e, z) || !singleConstantOf(f, s)) return false;
    return runByAliasing(
        aliasingOf(dst, src, n), [&] { if (avx2) fusedAvx2(dst, src, n, d, s, z); else fusedBase(dst, src, n, d, s, z); },
        [&] { if (avx2) inPlaceAvx2(dst, n, d, s, z); else inPlaceBase(dst, n, d, s, z); });
  }
};

// 16-bit integer targets with a scalar operation, unit codecs and a scalar for which single
// precision decides every result exactly. Whole scalars of add, minus and mult take the integer
// form first; this covers the others with a short mantissa (such as 0.5, 1.5, 2.5 or 0.75).
//
// Let x be the operand (|x| < 2^16) and s = M 2^E the scalar (M odd, |M| < 2^24), or zero or not
// finite. The double steps store the conversion rule applied to round(fl64(x op s)).
// - mult with |M| < 2^8, add and minus with |s| < 2^16 and E >= -7: the exact result needs at
//   most 24 significant bits, so fl32 and fl64 both give it exactly (a product beyond the float
//   range becomes an infinity, which the conversion rule treats as it treats the huge double).
// - divide with E >= -6: Q = x / s lies, when it is not a multiple of 1/2, at least 1/(2|M|) from
//   every multiple of 1/2 (1/(2|s|) for E >= 0), while fl32 moves it by at most 2^-24 |Q| <
//   2^-8 2^-E / |M| <= 2^-2 / |M|; multiples of 1/2 below 2^22 in magnitude (|Q| < 2^16 2^6) are
//   floats. So fl32(Q) rounds, halves away from zero, to the same whole number as Q and fl64(Q).
// - Zero, infinite and NaN scalars give the same zero, infinity or NaN in both precisions.
// The rounding and the conversion rule are then done in float as roundToInt32 does them in double:
// a float is below 2^31 exactly when it is below 2^31 - 1/2, and at least -2^31 exactly when it is
// above -2^31 - 1/2, and floats of 2^23 and more are whole.
template <typename T, typename F>
struct ShortScalarLoops {
  static constexpr bool available =
      std::is_integral_v<T> && sizeof(T) == 2 &&
      (std::is_same_v<F, ScalarFn<OpAdd>> || std::is_same_v<F, ScalarFn<OpMinus>> ||
       std::is_same_v<F, ScalarFn<OpMult>> || std::is_same_v<F, ScalarFn<OpDivide>>);

  /// Whether single precision decides every result for this scalar (see above).
  static bool exactFor(double scalar) {
    const float s = static_cast<float>(scalar);
    if (static_cast<double>(s) != scalar) return scalar != scalar;  // not a float: only NaN passes
    if (s == 0.0f || !std::isfinite(s)) return true;
    int e = 0;
    const float m = std::frexp(s, &e);  // s = m 2^e, 1/2 <= |m| < 1
    std::int32_t mantissa = static_cast<std::int32_t>(std::ldexp(m, 24));
    int exponent = e - 24;
    while ((mantissa & 1) == 0) {
      mantissa /= 2;
      ++exponent;
    }
    const std::int32_t absMantissa = mantissa < 0 ? -mantissa : mantissa;
    if constexpr (std::is_same_v<F, ScalarFn<OpMult>>) return absMantissa < (1 << 8);
    else if constexpr (std::is_same_v<F, ScalarFn<OpDivide>>) return exponent >= -6;
    else return std::fabs(s) < 65536.0f && exponent >= -7;
  }

  static SV_ALWAYS_INLINE float apply(float a, float s) {
    if constexpr (std::is_same_v<F, ScalarFn<OpAdd>>) return a + s;
    else if constexpr (std::is_same_v<F, ScalarFn<OpMinus>>) return a - s;
    else if constexpr (std::is_same_v<F, ScalarFn<OpMult>>) return a * s;
    else return a / s;
  }
  /// Whether every result is finite and below 2^22 in magnitude, so that no range check is due.
  static bool bounded(float s) {
    if (!std::isfinite(s)) return false;
    if constexpr (std::is_same_v<F, ScalarFn<OpMult>>) return std::fabs(s) <= 64.0f;
    else if constexpr (std::is_same_v<F, ScalarFn<OpDivide>>) return s != 0.0f;
    else return true;
  }
  /// roundToInt32 in float: round half away from zero, INT32_MIN outside the int32 range and for
  /// NaN (Bounded: no such results). Bit masks instead of choices keep the loop free of branches.
  template <bool Bounded>
  static SV_ALWAYS_INLINE std::int32_t roundSingle(float p) {
    std::int32_t inRange = -1;
    if constexpr (!Bounded) {
      inRange = -static_cast<std::int32_t>((p >= -0x1p31f) & (p < 0x1p31f));  // false for NaN
      std::int32_t bits;
      std::memcpy(&bits, &p, sizeof bits);
      bits &= inRange;
      std::memcpy(&p, &bits, sizeof p);
    }
    const std::int32_t t = static_cast<std::int32_t>(p);  // truncation toward zero
    const float f = p - static_cast<float>(t);            // exact fractional part
    const std::int32_t r = t + static_cast<std::int32_t>(f >= 0.5f) - static_cast<std::int32_t>(f <= -0.5f);
    if constexpr (Bounded) return r;
    else return (r & inRange) | (std::numeric_limits<std::int32_t>::min() & ~inRange);
  }
  template <bool Bounded>
  static SV_ALWAYS_INLINE void loop(T* SV_RESTRICT dst, const T* SV_RESTRICT src, std::int64_t n, float s) {
    for (std::int64_t i = 0; i < n; ++i)
      dst[i] = storeWhole<T>(roundSingle<Bounded>(apply(static_cast<float>(src[i]), s)));
  }
  template <bool Bounded>
  static SV_ALWAYS_INLINE void loopInPlace(T* SV_RESTRICT p, std::int64_t n, float s) {
    for (std::int64_t i = 0; i < n; ++i) p[i] = storeWhole<T>(roundSingle<Bounded>(apply(static_cast<float>(p[i]), s)));
  }
  static void baseLoop(T* dst, const T* src, std::int64_t n, float s) {
    if (bounded(s)) loop<true>(dst, src, n, s); else loop<false>(dst, src, n, s);
  }
  SV_TARGET_AVX2 static void avx2Loop(T* dst, const T* src, std::int64_t n, float s) {
    if (bounded(s)) loop<true>(dst, src, n, s); else loop<false>(dst, src, n, s);
  }
  static void inPlaceBase(T* p, std::int64_t n, float s) {
    if (bounded(s)) loopInPlace<true>(p, n, s); else loopInPlace<false>(p, n, s);
  }
  SV_TARGET_AVX2 static void inPlaceAvx2(T* p, std::int64_t n, float s) {
    if (bounded(s)) loopInPlace<true>(p, n, s); else loopInPlace<false>(p, n, s);
  }

  /// Whether this call takes the loops: unit codecs and a scalar that single precision decides.
  static bool applies(const Decoding& d, const F& f, const Encoding& e) {
    return isIntegerIdentity(d) && isIntegerIdentity(e) && exactFor(f.s);
  }
  /// True when it ran: the call applies, and the buffers are separate or exactly in place.
  static bool tryRun(bool avx2, T* dst, const T* src, std::int64_t n, const Decoding& d, const F& f,
                     const Encoding& e) {
    if (!applies(d, f, e)) return false;
    const float s = static_cast<float>(f.s);
    return runByAliasing(
        aliasingOf(dst, src, n), [&] { if (avx2) avx2Loop(dst, src, n, s); else baseLoop(dst, src, n, s); },
        [&] { if (avx2) inPlaceAvx2(dst, n, s); else inPlaceBase(dst, n, s); });
  }
};

}  // namespace Tessvane::Sorvantel::internal::kernels
