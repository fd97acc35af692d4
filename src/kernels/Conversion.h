#pragma once
// Conversion of encoded doubles into integer elements, element by element and as an AVX2 loop
// that gives the same bits (round half away from zero, the conversion rule, the low bits).
#include "kernels/Codec.h"
#include "kernels/InstructionSet.h"

#include <cstdint>
#include <type_traits>

namespace Tessvane::Sorvantel::internal::kernels {

// Conversion of encoded doubles into integer elements. The compiler does not vectorise the
// range-checked rounding, so the AVX2 form is written out; it gives the bits of
// convertToElement: round half away from zero, INT32_MIN (unsigned int: INT64_MIN) for NaN,
// infinities and out-of-range values, then the low bits.

template <typename T>
SV_ALWAYS_INLINE void convertScalar(T* SV_RESTRICT dst, const double* SV_RESTRICT src, int n) {
  for (int k = 0; k < n; ++k) dst[k] = convertToElement<T>(src[k]);
}

#if SV_HAVE_AVX2_CLONES
/// Four doubles to the int32 intermediate, as roundToInt32 does it: the rounding is done
/// exactly in doubles, and the hardware conversion itself gives INT32_MIN for NaN,
/// infinities and values outside the int32 range.
SV_TARGET_AVX2 inline __m128i roundToInt32x4(__m256d s) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d t = _mm256_round_pd(s, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d f = _mm256_sub_pd(s, t);  // exact; NaN for NaN and infinities
  const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
  const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one);
  return _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_add_pd(t, up), down));
}

template <typename T>
SV_TARGET_AVX2 inline void convertAvx2(T* SV_RESTRICT dst, const double* SV_RESTRICT src, int n) {
  int k = 0;
  if constexpr (sizeof(T) == 1) {
    const __m128i low = _mm_set1_epi32(0xFF);
    for (; k + 16 <= n; k += 16) {
      const __m128i a = _mm_and_si128(roundToInt32x4(_mm256_loadu_pd(src + k)), low);
      const __m128i b = _mm_and_si128(roundToInt32x4(_mm256_loadu_pd(src + k + 4)), low);
      const __m128i c = _mm_and_si128(roundToInt32x4(_mm256_loadu_pd(src + k + 8)), low);
      const __m128i d = _mm_and_si128(roundToInt32x4(_mm256_loadu_pd(src + k + 12)), low);
      const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(a, b), _mm_packus_epi32(c, d));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), bytes);
    }
  } else if constexpr (sizeof(T) == 2) {
    const __m128i low = _mm_set1_epi32(0xFFFF);
    for (; k + 8 <= n; k += 8) {
      const __m128i a = _mm_and_si128(roundToInt32x4(_mm256_loadu_pd(src + k)), low);
      const __m128i b = _mm_and_si128(roundToInt32x4(_mm256_loadu_pd(src + k + 4)), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_packus_epi32(a, b));
    }
  } else if constexpr (std::is_same_v<T, int>) {
    for (; k + 4 <= n; k += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), roundToInt32x4(_mm256_loadu_pd(src + k)));
  } else if constexpr (std::is_same_v<T, unsigned int>) {
    // Below 2^51 in magnitude the rounded value r is exact in a double, and r + 1.5 * 2^52 holds
    // r's low 32 bits (two's complement) in its mantissa; wider values take the scalar rule.
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m256d limit = _mm256_set1_pd(0x1p51);
    const __m256d magic = _mm256_set1_pd(0x1.8p52);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    for (; k + 4 <= n; k += 4) {
      const __m256d s = _mm256_loadu_pd(src + k);
      const __m256d small = _mm256_cmp_pd(_mm256_and_pd(s, absMask), limit, _CMP_LT_OQ);
      if (_mm256_movemask_pd(small) != 0xF) {
        for (int j = 0; j < 4; ++j) dst[k + j] = convertToElement<T>(src[k + j]);
        continue;
      }
      const __m256d t = _mm256_round_pd(s, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m256d f = _mm256_sub_pd(s, t);
      const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
      const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one);
      const __m256d r = _mm256_add_pd(_mm256_sub_pd(_mm256_add_pd(t, up), down), magic);
      const __m256i bits = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(r), pick);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm256_castsi256_si128(bits));
    }
  }
  for (; k < n; ++k) dst[k] = convertToElement<T>(src[k]);
}
#endif

/// Integer conversion of a block, baseline or AVX2.
template <typename T>
struct ConvertStage {
  static void base(T* dst, const double* src, int n) { convertScalar(dst, src, n); }
#if SV_HAVE_AVX2_CLONES
  SV_TARGET_AVX2 static void avx2(T* dst, const double* src, int n) { convertAvx2(dst, src, n); }
#else
  static void avx2(T* dst, const double* src, int n) { convertScalar(dst, src, n); }
#endif
  static void run(bool useAvx2, T* dst, const double* src, int n) {
    if (useAvx2) avx2(dst, src, n); else base(dst, src, n);
  }
};

/// Stores encoded doubles: integer targets through the conversion above, float and double
/// targets directly (the compiler vectorises those).
template <bool Avx2, typename T>
SV_ALWAYS_INLINE void storeEncoded(T* SV_RESTRICT dst, const double* SV_RESTRICT s, int n) {
#if SV_HAVE_AVX2_CLONES
  if constexpr (Avx2 && std::is_integral_v<T>) {
    convertAvx2(dst, s, n);
    return;
  }
#endif
  convertScalar(dst, s, n);
}
}  // namespace Tessvane::Sorvantel::internal::kernels
