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

  /// True when the codecs are unit ones: the decodings multiply by 1 and subtract (+-)0, the
  /// encoding adds (+-)0 and multiplies by 1.
  static bool applies(const Decoding& dl, const Decoding& dr, const Encoding& e) {
    return isIntegerIdentity(dl) && isIntegerIdentity(dr) && isIntegerIdentity(e);
  }

  /// True when it ran: unit codecs, and buffers separate or the target exactly the left operand.
  static bool tryRun(bool avx2, T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl,
                     const Decoding& dr, const Encoding& e) {
    if (!applies(dl, dr, e)) return false;
    return runByAliasing(
        aliasingOf(dst, lhs, rhs, n), [&] { if (avx2) fusedAvx2(dst, lhs, rhs, n); else fusedBase(dst, lhs, rhs, n); },
        [&] { if (avx2) inPlaceAvx2(dst, rhs, n); else inPlaceBase(dst, rhs, n); });
  }
};

}  // namespace Tessvane::Sorvantel::internal::kernels
