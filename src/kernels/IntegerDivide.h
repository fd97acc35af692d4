#pragma once
// Zero-guarded division of integer operands of at most 16 bits with unit decodings and encoding,
// in single precision where that provably rounds as the double steps do: the same bits, faster.
#include "kernels/Aliasing.h"
#include "kernels/Codec.h"
#include "kernels/InstructionSet.h"
#include "kernels/IntegerShortcuts.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace Tessvane::Sorvantel::internal::kernels {

// Why this gives the bits of the double steps. The operands are whole numbers x and y with
// |x| < 2^16 and 1 <= |y| < 2^16 (y = 0 stores the encoding of +0.0, which is 0); Q = x / y, so
// |Q| < 2^16 / |y|. Let k be Q rounded half away from zero.
//
// - The double steps store round(fl64(Q)). Where Q is not a multiple of 1/2, it lies at least
//   1/(2|y|) from every multiple of 1/2, while fl64 moves it by at most 2^-53 |Q| < 2^-37 / |y|;
//   multiples of 1/2 below 2^17 are doubles. So round(fl64(Q)) = k, a whole number below 2^16 in
//   magnitude: the unit encoding leaves it unchanged and the conversion rule stores its low bits.
// - Here q = fl32(Q), the float quotient of the exact operands, and the stored value is
//   trunc(q + copysign(1/2, q)), which is k as long as q + 1/2 (for q < 0: q - 1/2) is computed
//   without crossing an integer. If Q is a multiple of 1/2, q = Q and q +- 1/2 is exact (both below
//   2^17 in magnitude, with at most one binary place). Otherwise |q - Q| <= 2^-24 |Q| < 2^-8 / |y|,
//   so q +- 1/2 lies more than 1/(2|y|) - 2^-8/|y| > 0.49/|y| from every integer, and the rounding
//   of the sum moves it by at most 2^-24 (2^16/|y| + 1) <= 2^-7 / |y|: less, so it crosses none.
#if SV_HAVE_AVX2_CLONES
// Unsigned 8- and 16-bit operands on processors with AVX2: the quotient from the approximate
// reciprocal instruction instead of a division, several times the division's throughput.
//
// Why this gives the bits of the double steps. As above, x >= 0 and y >= 1 are whole numbers,
// Q = x / y, and the double steps store k, Q rounded half away from zero. Here the stored value is
// q = fl32(z) rounded to the nearest whole number, ties to even (the default rounding, which the
// kernels assume throughout), for an exact product z >= Q of floats. Let M be the first odd
// multiple of 1/2 above Q; M - Q >= 1/(2y), as 2x - (2m + 1) y is a whole number, nonzero unless Q
// itself is an odd multiple of 1/2. k is the nearest whole number to every value in (Q, M), and
// to Q itself unless Q = m + 1/2, where k = m + 1. So q = k when
// - z - Q > 2^-24 Q where Q = m + 1/2 (a float): z then lies farther above Q than half an ulp of
//   Q, and q > Q; elsewhere q stays above M - 1 (a float at least 1/(2y) below Q);
// - z - Q < 1/(2y) - 2^-24 (Q + 1): M is a float (below 2^17) with half an ulp at most
//   2^-24 M <= 2^-24 (Q + 1), so q < M.
// The approximate reciprocal r0 of a float v has |v r0 - 1| <= d = 1.5 2^-12, the bound both
// makers of x86 processors state for it; every other step is an IEEE operation.
// - 8 bits (x, y < 2^8): z = (256 x + 64) r0 for the reciprocal r0 of 256 y, so that z - Q lies
//   within (1/4 -+ (x + 1/4) d) / y, in [0.1565 / y, 0.3435 / y]: above 2^-24 Q <= 2^-16 and below
//   0.5 / y - 2^-16.
// - 16 bits (x, y < 2^16): z = x r with one Newton step, r = fl(r0 fl(c - fl(y r0))), c = 2 + 2^-21.
//   With y r0 = 1 - e (|e| <= d) the first two roundings err by at most 2^-24 each (their results
//   lie near 1) and the last by a factor 1 + v, |v| <= 2^-24: y r = (1 - e)(1 + e + 2^-21 + u)(1 + v)
//   with |u| <= 2^-23, which is 1 + 2^-21 - e^2 + u + v up to terms below 2^-31. As e^2 <= 2.25 2^-24,
//   y r lies in [1 + a, 1 + b] with a > 2.7 2^-24 and b < 11.01 2^-24, so z - Q lies in [a Q, b Q]:
//   above 2^-24 Q where Q > 0, and below 1/(2y) - 2^-24 (Q + 1) as b x + 2^-24 (x + y) < 0.051.
// A zero divisor has the reciprocal +inf; the products give +inf or NaN, which convert to the most
// negative 32-bit integer: its low 16 bits are 0, and the unsigned saturation of the 8-bit packing
// makes it 0, the stored encoding of +0.0. bench/divide_verify.cpp checks all 2^32 pairs of 16-bit
// operands; the tests check all pairs of 8-bit operands.

/// k for the 32-bit lanes of 256 x + 64 and 256 y, with x and y below 2^8.
SV_TARGET_AVX2 inline __m256i nearestQuotient8(__m256i scaledX, __m256i scaledY) {
  return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(scaledX), _mm256_rcp_ps(_mm256_cvtepi32_ps(scaledY))));
}

/// k for the 32-bit lanes of x and y, each below 2^16.
SV_TARGET_AVX2 inline __m256i nearestQuotient16(__m256i x, __m256i y) {
  const __m256 fy = _mm256_cvtepi32_ps(y);
  const __m256 r0 = _mm256_rcp_ps(fy);
  const __m256 r = _mm256_mul_ps(r0, _mm256_sub_ps(_mm256_set1_ps(2.0f + 0x1p-21f), _mm256_mul_ps(fy, r0)));
  return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(x), r));
}

/// The stored quotients of 32 pairs of bytes. Within each 128-bit lane, the bytes of x are
/// interleaved with 64 and widened, and those of y are shuffled to the second byte of 32-bit
/// lanes, a quarter at a time in the same order; the two saturating packs restore that order.
SV_TARGET_AVX2 inline __m256i quotientsOfBytes(__m256i x, __m256i y) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low = _mm256_unpacklo_epi8(_mm256_set1_epi8(64), x);  // 256 x + 64, bytes 0-7 of a lane
  const __m256i high = _mm256_unpackhi_epi8(_mm256_set1_epi8(64), x);  // bytes 8-15
  const __m256i scaledX[4] = {_mm256_unpacklo_epi16(low, zero), _mm256_unpackhi_epi16(low, zero),
                              _mm256_unpacklo_epi16(high, zero), _mm256_unpackhi_epi16(high, zero)};
  __m256i pick = _mm256_setr_epi8(-1, 0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3, -1, -1,  //
                                  -1, 0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3, -1, -1);
  __m256i k[4];
  for (int quarter = 0; quarter < 4; ++quarter) {
    k[quarter] = nearestQuotient8(scaledX[quarter], _mm256_shuffle_epi8(y, pick));
    pick = _mm256_add_epi8(pick, _mm256_set1_epi32(0x0400));  // the next four bytes of y
  }
  return _mm256_packus_epi16(_mm256_packus_epi32(k[0], k[1]), _mm256_packus_epi32(k[2], k[3]));
}

/// The stored quotients of 16 pairs of 16-bit values: the even and odd halves of each 32-bit lane.
SV_TARGET_AVX2 inline __m256i quotientsOfShorts(__m256i x, __m256i y) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const __m256i even = nearestQuotient16(_mm256_and_si256(x, low), _mm256_and_si256(y, low));
  const __m256i odd = nearestQuotient16(_mm256_srli_epi32(x, 16), _mm256_srli_epi32(y, 16));
  return _mm256_blend_epi16(even, _mm256_slli_epi32(odd, 16), 0xAA);
}
#endif

template <typename T, typename U>
struct IntegerDivide {
  static constexpr bool available = std::is_integral_v<T> && std::is_integral_v<U> && sizeof(T) <= 2 && sizeof(U) <= 2;

  // Written without branches so that both copies of the loop vectorise: a zero divisor divides
  // by 1 and its result is masked to 0.
  static SV_ALWAYS_INLINE T divide(std::int32_t x, std::int32_t y) {
    const std::int32_t nonZero = -static_cast<std::int32_t>(y != 0);
    const float q = static_cast<float>(x) / static_cast<float>(y + static_cast<std::int32_t>(y == 0));
    const std::int32_t k = static_cast<std::int32_t>(q + std::copysign(0.5f, q));
    return storeWhole<T>(k & nonZero);
  }
  static SV_ALWAYS_INLINE void fused(T* SV_RESTRICT dst, const T* SV_RESTRICT lhs, const U* SV_RESTRICT rhs,
                                     std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
      dst[i] = divide(wholeOf<T, std::int32_t>(lhs[i]), wholeOf<U, std::int32_t>(rhs[i]));
  }
  static SV_ALWAYS_INLINE void inPlace(T* SV_RESTRICT dst, const U* SV_RESTRICT rhs, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
      dst[i] = divide(wholeOf<T, std::int32_t>(dst[i]), wholeOf<U, std::int32_t>(rhs[i]));
  }
  static void fusedBase(T* dst, const T* lhs, const U* rhs, std::int64_t n) { fused(dst, lhs, rhs, n); }
  SV_TARGET_AVX2 static void fusedAvx2(T* dst, const T* lhs, const U* rhs, std::int64_t n) { fused(dst, lhs, rhs, n); }
  static void inPlaceBase(T* dst, const U* rhs, std::int64_t n) { inPlace(dst, rhs, n); }
  SV_TARGET_AVX2 static void inPlaceAvx2(T* dst, const U* rhs, std::int64_t n) { inPlace(dst, rhs, n); }

  /// Unsigned operands of one type take the reciprocal forms on processors with AVX2.
  static constexpr bool kReciprocal =
      std::is_same_v<T, U> && (std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short>);

#if SV_HAVE_AVX2_CLONES
  SV_TARGET_AVX2 static SV_ALWAYS_INLINE void reciprocalVector(T* dst, const T* lhs, const U* rhs) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lhs));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rhs));
    __m256i k;
    if constexpr (sizeof(T) == 1) k = quotientsOfBytes(x, y);
    else k = quotientsOfShorts(x, y);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), k);
  }
  /// 32 bytes of each operand at a time, read before their quotients are stored, so that the
  /// target may be the left operand; the elements after the last whole vector take divide().
  SV_TARGET_AVX2 static void reciprocalAvx2(T* dst, const T* lhs, const U* rhs, std::int64_t n) {
    constexpr std::int64_t lanes = 32 / sizeof(T);
    std::int64_t i = 0;
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
      prefetchAhead(lhs + i);
      prefetchAhead(rhs + i);
      reciprocalVector(dst + i, lhs + i, rhs + i);
      reciprocalVector(dst + i + lanes, lhs + i + lanes, rhs + i + lanes);
    }
    for (; i + lanes <= n; i += lanes) reciprocalVector(dst + i, lhs + i, rhs + i);
    for (; i < n; ++i) dst[i] = divide(lhs[i], rhs[i]);
  }
#endif

  /// True when the codecs are unit ones: the decodings multiply by 1 and subtract (+-)0, the
  /// encoding adds (+-)0 and multiplies by 1.
  static bool applies(const Decoding& dl, const Decoding& dr, const Encoding& e) {
    return isIntegerIdentity(dl) && isIntegerIdentity(dr) && isIntegerIdentity(e);
  }

  /// True when it ran: unit codecs, and buffers separate or the target exactly the left operand.
  static bool tryRun(bool avx2, T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl,
                     const Decoding& dr, const Encoding& e) {
    if (!applies(dl, dr, e)) return false;
    const Aliasing aliasing = aliasingOf(dst, lhs, rhs, n);
#if SV_HAVE_AVX2_CLONES
    if constexpr (kReciprocal) {
      if (avx2 && aliasing != Aliasing::Other) {
        reciprocalAvx2(dst, lhs, rhs, n);
        return true;
      }
    }
#endif
    return runByAliasing(
        aliasing, [&] { if (avx2) fusedAvx2(dst, lhs, rhs, n); else fusedBase(dst, lhs, rhs, n); },
        [&] { if (avx2) inPlaceAvx2(dst, rhs, n); else inPlaceBase(dst, rhs, n); });
  }
};

}  // namespace Tessvane::Sorvantel::internal::kernels
