#pragma once
// Per-family element loops over one contiguous range of a target buffer. Every path stores
// the bits of the element-by-element codec; the variants only choose how fast they get there.
#include "kernels/Codec.h"
#include "kernels/Power.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <type_traits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define SV_HAVE_AVX2_CLONES 1
#define SV_TARGET_AVX2 __attribute__((target("avx2")))
#include <immintrin.h>
#else
#define SV_HAVE_AVX2_CLONES 0
#define SV_TARGET_AVX2
#endif

namespace Tessvane::Sorvantel::internal::kernels {

// ---------------------------------------------------------------------------------------
// Operations on intensities. `vectorisable` marks the ones whose loop the compiler can
// turn into SIMD code; pow is evaluated a block at a time by kernels/Power.h.

struct OpAdd {
  static constexpr bool vectorisable = true;
  static double apply(double a, double b) { return a + b; }
};
struct OpMinus {
  static constexpr bool vectorisable = true;
  static double apply(double a, double b) { return a - b; }
};
struct OpMult {
  static constexpr bool vectorisable = true;
  static double apply(double a, double b) { return a * b; }
};
struct OpDivide {
  static constexpr bool vectorisable = true;
  static double apply(double a, double b) { return a / b; }
};
struct OpDivideIfNotZero {
  static constexpr bool vectorisable = true;
  // b == 0.0 holds exactly for +0.0 and -0.0, the patterns whose bits other than the sign
  // are all clear. There the quotient is formed with the divisor 1.0 and masked to +0.0;
  // elsewhere it is exactly a / b. Integer masks keep the loop free of branches.
  static double apply(double a, double b) {
    std::uint64_t bBits;
    std::memcpy(&bBits, &b, sizeof bBits);
    const std::uint64_t nonZero = 0u - static_cast<std::uint64_t>((bBits << 1) != 0u);
    const std::uint64_t oneBits = 0x3FF0000000000000ull;
    const std::uint64_t divisorBits = (bBits & nonZero) | (oneBits & ~nonZero);
    double divisor;
    std::memcpy(&divisor, &divisorBits, sizeof divisor);
    const double q = a / divisor;
    std::uint64_t qBits;
    std::memcpy(&qBits, &q, sizeof qBits);
    qBits &= nonZero;
    double r;
    std::memcpy(&r, &qBits, sizeof r);
    return r;
  }
};
struct OpPow {
  static constexpr bool vectorisable = false;
  static double apply(double a, double b) { return std::pow(a, b); }
};
struct OpNegate {
  static constexpr bool vectorisable = true;
  static double apply(double a) { return -a; }
};
// Ordered a < 0.0: -0.0 and NaN come out unchanged (not fabs).
struct OpAbs {
  static constexpr bool vectorisable = true;
  static double apply(double a) { return a < 0.0 ? -a : a; }
};

/// One-operand function of a decoded value: a unary operation, or a binary one whose right
/// operand is the same constant for every element.
template <typename Op>
struct UnaryFn {
  static constexpr bool vectorisable = Op::vectorisable;
  SV_ALWAYS_INLINE double operator()(double a) const { return Op::apply(a); }
};
template <typename Op>
struct ScalarFn {
  static constexpr bool vectorisable = Op::vectorisable;
  double s;
  SV_ALWAYS_INLINE double operator()(double a) const { return Op::apply(a, s); }
};
struct IdentityFn {
  static constexpr bool vectorisable = true;
  SV_ALWAYS_INLINE double operator()(double a) const { return a; }
};

// ---------------------------------------------------------------------------------------
// Instruction-set choice: loops are compiled twice, for the baseline and for AVX2 (without
// FMA: contraction stays off), and the AVX2 copy runs where the processor has it.

/// When set, every loop takes its baseline copy whatever the processor offers. Both copies
/// give the same bits; tests set it to cover the copy that processors without AVX2 run.
inline std::atomic<bool>& baselineOnly() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline bool cpuHasAvx2() {
#if SV_HAVE_AVX2_CLONES
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !baselineOnly().load(std::memory_order_relaxed);
#else
  return false;
#endif
}

inline bool rangesOverlap(const void* a, std::int64_t aBytes, const void* b, std::int64_t bBytes) {
  const auto pa = reinterpret_cast<std::uintptr_t>(a);
  const auto pb = reinterpret_cast<std::uintptr_t>(b);
  return pa < pb + static_cast<std::uintptr_t>(bBytes) && pb < pa + static_cast<std::uintptr_t>(aBytes);
}

template <typename T>
constexpr bool kIsByte = sizeof(T) == 1;

/// Elements per block of the buffered paths: small enough for L1, long enough for SIMD.
constexpr int kBlock = 512;

// ---------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------
// Buffered stages. Each reads its whole block before anything of it is written, so they
// stay exact when the target is one of the operands.

template <typename S>
struct DecodeStage {
  static SV_ALWAYS_INLINE void impl(const S* SV_RESTRICT src, double* SV_RESTRICT out, int n, const Decoding& d) {
    const double shift = d.shift;
    if (d.linear) {
      const double f = d.factor;
      for (int k = 0; k < n; ++k) out[k] = readElement(src[k]) * f - shift;
    } else {
      const double scale = d.scale;
      for (int k = 0; k < n; ++k) out[k] = readElement(src[k]) / scale - shift;
    }
  }
  static void base(const S* src, double* out, int n, const Decoding& d) { impl(src, out, n, d); }
  SV_TARGET_AVX2 static void avx2(const S* src, double* out, int n, const Decoding& d) { impl(src, out, n, d); }
  static void run(bool useAvx2, const S* src, double* out, int n, const Decoding& d) {
    if (useAvx2) avx2(src, out, n, d); else base(src, out, n, d);
  }
};

template <typename T, typename F>
struct StoreUnaryStage;

template <typename T, typename Op>
struct StoreBinaryStage {  // blocks of at most kBlock elements
  template <bool Avx2>
  static SV_ALWAYS_INLINE void impl(T* SV_RESTRICT dst, const double* SV_RESTRICT a, const double* SV_RESTRICT b, int n,
                                    const Encoding& e) {
    const double shift = e.shift, scale = e.scale;
    if constexpr (std::is_integral_v<T>) {
      alignas(64) double s[kBlock];
      for (int k = 0; k < n; ++k) s[k] = (Op::apply(a[k], b[k]) + shift) * scale;
      storeEncoded<Avx2>(dst, s, n);
    } else {
      for (int k = 0; k < n; ++k) dst[k] = convertToElement<T>((Op::apply(a[k], b[k]) + shift) * scale);
    }
  }
  static void base(T* dst, const double* a, const double* b, int n, const Encoding& e) { impl<false>(dst, a, b, n, e); }
  SV_TARGET_AVX2 static void avx2(T* dst, const double* a, const double* b, int n, const Encoding& e) {
    impl<true>(dst, a, b, n, e);
  }
  static void run(bool useAvx2, T* dst, const double* a, const double* b, int n, const Encoding& e) {
    if constexpr (std::is_same_v<Op, OpPow>) {
      alignas(64) double r[kBlock];
      power::powerBlock(useAvx2, a, b, r, n);
      StoreUnaryStage<T, IdentityFn>::run(useAvx2, dst, r, n, IdentityFn{}, e);
      return;
    }
    if (useAvx2 && (Op::vectorisable || std::is_integral_v<T>)) avx2(dst, a, b, n, e); else base(dst, a, b, n, e);
  }
};

template <typename T, typename F>
struct StoreUnaryStage {  // blocks of at most kBlock elements
  template <bool Avx2>
  static SV_ALWAYS_INLINE void impl(T* SV_RESTRICT dst, const double* SV_RESTRICT a, int n, const F& fn,
                                    const Encoding& e) {
    const F f = fn;
    const double shift = e.shift, scale = e.scale;
    if constexpr (std::is_integral_v<T>) {
      alignas(64) double s[kBlock];
      for (int k = 0; k < n; ++k) s[k] = (f(a[k]) + shift) * scale;
      storeEncoded<Avx2>(dst, s, n);
    } else {
      for (int k = 0; k < n; ++k) dst[k] = convertToElement<T>((f(a[k]) + shift) * scale);
    }
  }
  static void base(T* dst, const double* a, int n, const F& f, const Encoding& e) { impl<false>(dst, a, n, f, e); }
  SV_TARGET_AVX2 static void avx2(T* dst, const double* a, int n, const F& f, const Encoding& e) {
    impl<true>(dst, a, n, f, e);
  }
  static void run(bool useAvx2, T* dst, const double* a, int n, const F& f, const Encoding& e) {
    if constexpr (std::is_same_v<F, ScalarFn<OpPow>>) {
      alignas(64) double r[kBlock];
      power::powerBlockScalarExponent(useAvx2, a, f.s, r, n);
      StoreUnaryStage<T, IdentityFn>::run(useAvx2, dst, r, n, IdentityFn{}, e);
      return;
    }
    if (useAvx2 && (F::vectorisable || std::is_integral_v<T>)) avx2(dst, a, n, f, e); else base(dst, a, n, f, e);
  }
};

/// Decode, operation and encoding of a block in one pass into doubles, for multiplying
/// decodings; the integer conversion follows as its own pass.
template <typename Op, typename T, typename U>
struct EncodeBinaryStage {
  static SV_ALWAYS_INLINE void impl(const T* SV_RESTRICT lhs, const U* SV_RESTRICT rhs, double* SV_RESTRICT out, int n,
                                    const Decoding& dl, const Decoding& dr, const Encoding& e) {
    const double fl = dl.factor, sl = dl.shift, fr = dr.factor, sr = dr.shift, es = e.shift, ec = e.scale;
    for (int k = 0; k < n; ++k)
      out[k] = (Op::apply(readElement(lhs[k]) * fl - sl, readElement(rhs[k]) * fr - sr) + es) * ec;
  }
  static void base(const T* l, const U* r, double* out, int n, const Decoding& dl, const Decoding& dr,
                   const Encoding& e) {
    impl(l, r, out, n, dl, dr, e);
  }
  SV_TARGET_AVX2 static void avx2(const T* l, const U* r, double* out, int n, const Decoding& dl, const Decoding& dr,
                                  const Encoding& e) {
    impl(l, r, out, n, dl, dr, e);
  }
};

template <typename T, typename F>
struct EncodeUnaryStage {
  static SV_ALWAYS_INLINE void impl(const T* SV_RESTRICT src, double* SV_RESTRICT out, int n, const Decoding& d,
                                    const F& fn, const Encoding& e) {
    const F f = fn;
    const double fa = d.factor, sa = d.shift, es = e.shift, ec = e.scale;
    for (int k = 0; k < n; ++k) out[k] = (f(readElement(src[k]) * fa - sa) + es) * ec;
  }
  static void base(const T* src, double* out, int n, const Decoding& d, const F& f, const Encoding& e) {
    impl(src, out, n, d, f, e);
  }
  SV_TARGET_AVX2 static void avx2(const T* src, double* out, int n, const Decoding& d, const F& f, const Encoding& e) {
    impl(src, out, n, d, f, e);
  }
};

// ---------------------------------------------------------------------------------------
// Image (op) image: target T, left operand T, right operand U, same element index.

template <typename T, typename U>
struct BinaryArgs {
  T* dst = nullptr;
  const T* lhs = nullptr;
  const U* rhs = nullptr;
  Decoding lhsDecoding;
  Decoding rhsDecoding;
  Encoding encoding;
};

template <typename Op, typename T, typename U>
struct BinaryLoops {
  // Both decodings are multiplications here (scale 1, a power of two, or ignored); with Id
  // both are exact identities and are left out.
  template <bool Id>
  static SV_ALWAYS_INLINE void fused(T* SV_RESTRICT dst, const T* SV_RESTRICT lhs, const U* SV_RESTRICT rhs,
                                     std::int64_t n, const Decoding& dl, const Decoding& dr, const Encoding& e) {
    const double fl = dl.factor, sl = dl.shift, fr = dr.factor, sr = dr.shift, es = e.shift, ec = e.scale;
    for (std::int64_t i = 0; i < n; ++i) {
      const double a = Id ? readElement(lhs[i]) : readElement(lhs[i]) * fl - sl;
      const double b = Id ? readElement(rhs[i]) : readElement(rhs[i]) * fr - sr;
      dst[i] = convertToElement<T>((Op::apply(a, b) + es) * ec);
    }
  }
  // The target is the left operand: each element is read and then written in one step.
  template <bool Id>
  static SV_ALWAYS_INLINE void fusedInPlace(T* SV_RESTRICT dst, const U* SV_RESTRICT rhs, std::int64_t n,
                                            const Decoding& dl, const Decoding& dr, const Encoding& e) {
    const double fl = dl.factor, sl = dl.shift, fr = dr.factor, sr = dr.shift, es = e.shift, ec = e.scale;
    for (std::int64_t i = 0; i < n; ++i) {
      const double a = Id ? readElement(dst[i]) : readElement(dst[i]) * fl - sl;
      const double b = Id ? readElement(rhs[i]) : readElement(rhs[i]) * fr - sr;
      dst[i] = convertToElement<T>((Op::apply(a, b) + es) * ec);
    }
  }
  static void fusedBase(T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl, const Decoding& dr,
                        const Encoding& e) {
    fused<false>(dst, lhs, rhs, n, dl, dr, e);
  }
  SV_TARGET_AVX2 static void fusedAvx2(T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl,
                                       const Decoding& dr, const Encoding& e) {
    if (dl.isIdentity() && dr.isIdentity()) fused<true>(dst, lhs, rhs, n, dl, dr, e);
    else fused<false>(dst, lhs, rhs, n, dl, dr, e);
  }
  static void inPlaceBase(T* dst, const U* rhs, std::int64_t n, const Decoding& dl, const Decoding& dr,
                          const Encoding& e) {
    fusedInPlace<false>(dst, rhs, n, dl, dr, e);
  }
  SV_TARGET_AVX2 static void inPlaceAvx2(T* dst, const U* rhs, std::int64_t n, const Decoding& dl, const Decoding& dr,
                                         const Encoding& e) {
    if (dl.isIdentity() && dr.isIdentity()) fusedInPlace<true>(dst, rhs, n, dl, dr, e);
    else fusedInPlace<false>(dst, rhs, n, dl, dr, e);
  }
};

// ---------------------------------------------------------------------------------------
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

/// Shortest range for which the 65536-entry table of one 16-bit operand pays.
constexpr std::int64_t kShortTableMinimum = std::int64_t{1} << 18;

/// Shortest range for which the 65536-entry table of two 8-bit operands pays.
constexpr std::int64_t kPairTableMinimum = std::int64_t{1} << 18;

template <typename Op, typename T, typename U>
void binaryBlocks(T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl, const Decoding& dr,
                  const Encoding& enc, bool avx2);

template <typename Op, typename T, typename U>
void pairTableRange(T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl, const Decoding& dr,
                    const Encoding& enc, bool avx2) {
  T table[65536];
  T left[256];
  U right[256];
  for (int v = 0; v < 256; ++v) right[v] = static_cast<U>(static_cast<unsigned char>(v));
  for (int a = 0; a < 256; ++a) {
    for (int v = 0; v < 256; ++v) left[v] = static_cast<T>(static_cast<unsigned char>(a));
    binaryBlocks<Op>(table + a * 256, left, right, 256, dl, dr, enc, avx2);
  }
  for (std::int64_t i = 0; i < n; ++i)
    dst[i] = table[(static_cast<unsigned>(static_cast<unsigned char>(lhs[i])) << 8) |
                   static_cast<unsigned char>(rhs[i])];
}

/// The buffered path: exact for every aliasing of the three buffers.
template <typename Op, typename T, typename U>
void binaryBlocks(T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl, const Decoding& dr,
                  const Encoding& enc, bool avx2) {
  alignas(64) double a[kBlock];
  alignas(64) double b[kBlock];
  for (std::int64_t i = 0; i < n; i += kBlock) {
    const int m = static_cast<int>(std::min<std::int64_t>(kBlock, n - i));
    DecodeStage<T>::run(avx2, lhs + i, a, m, dl);
    DecodeStage<U>::run(avx2, rhs + i, b, m, dr);
    StoreBinaryStage<T, Op>::run(avx2, dst + i, a, b, m, enc);
  }
}

/// Elements [begin, end) of the target.
template <typename Op, typename T, typename U>
void binaryRange(const BinaryArgs<T, U>& args, std::int64_t begin, std::int64_t end) {
  if (end <= begin) return;
  const std::int64_t n = end - begin;
  T* dst = args.dst + begin;
  const T* lhs = args.lhs + begin;
  const U* rhs = args.rhs + begin;
  const Decoding dl = args.lhsDecoding, dr = args.rhsDecoding;
  const Encoding enc = args.encoding;
  const bool avx2 = cpuHasAvx2();

  if constexpr (WholeBinary<Op, T, U>::available) {
    if (WholeBinaryLoops<Op, T, U>::tryRun(avx2, dst, lhs, rhs, n, dl, dr, enc)) return;
  }
  if constexpr (kIsByte<T> && kIsByte<U>) {
    // Two 8-bit operands: every result is one of 65536, made once with the block path below
    // (the same bits) when the range is long enough to repay it.
    if (n >= kPairTableMinimum) {
      pairTableRange<Op>(dst, lhs, rhs, n, dl, dr, enc, avx2);
      return;
    }
  }
  if constexpr (Op::vectorisable && std::is_integral_v<T>) {
    // Integer targets: encoded doubles per block, then the vector conversion. Each block is
    // read completely before it is written, so every aliasing of the buffers is exact.
    if (dl.linear && dr.linear) {
      alignas(64) double s[kBlock];
      using S = EncodeBinaryStage<Op, T, U>;
      for (std::int64_t i = 0; i < n; i += kBlock) {
        const int m = static_cast<int>(std::min<std::int64_t>(kBlock, n - i));
        if (avx2) S::avx2(lhs + i, rhs + i, s, m, dl, dr, enc); else S::base(lhs + i, rhs + i, s, m, dl, dr, enc);
        ConvertStage<T>::run(avx2, dst + i, s, m);
      }
      return;
    }
  } else if constexpr (Op::vectorisable) {
    if (dl.linear && dr.linear) {
      const std::int64_t tBytes = n * static_cast<std::int64_t>(sizeof(T));
      const std::int64_t uBytes = n * static_cast<std::int64_t>(sizeof(U));
      const bool rhsOverlaps = rangesOverlap(dst, tBytes, rhs, uBytes);
      const bool lhsOverlaps = rangesOverlap(dst, tBytes, lhs, tBytes);
      using L = BinaryLoops<Op, T, U>;
      if (!rhsOverlaps && !lhsOverlaps) {
        if (avx2) L::fusedAvx2(dst, lhs, rhs, n, dl, dr, enc); else L::fusedBase(dst, lhs, rhs, n, dl, dr, enc);
        return;
      }
      if (!rhsOverlaps && lhs == dst) {
        if (avx2) L::inPlaceAvx2(dst, rhs, n, dl, dr, enc); else L::inPlaceBase(dst, rhs, n, dl, dr, enc);
        return;
      }
    }
  }

  binaryBlocks<Op>(dst, lhs, rhs, n, dl, dr, enc, avx2);
}

// ---------------------------------------------------------------------------------------
// One image operand of the target's type: unary operations and a scalar right operand.

/// Stored result for every possible byte of an 8-bit operand, made with the scalar codec:
/// the same bits as computing each element, for the price of 256 evaluations.
template <typename T, typename F>
inline void buildByteTable(T (&table)[256], const Decoding& d, const F& f, const Encoding& e) {
  for (int v = 0; v < 256; ++v) {
    const T x = static_cast<T>(static_cast<unsigned char>(v));
    const double a = readElement(x) / d.scale - d.shift;
    table[v] = convertToElement<T>(e(f(a)));
  }
}

/// Applies a 256-entry byte table; every 64-byte chunk is loaded before it is stored, so the
/// target may be the source. With AVX-512 VBMI two byte permutations and a blend look up 64
/// elements at once.
#if SV_HAVE_AVX2_CLONES
inline bool cpuHasByteLookup() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return has && !baselineOnly().load(std::memory_order_relaxed);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline std::int64_t lookupBytes512(
    unsigned char* dst, const unsigned char* src, std::int64_t n, const unsigned char* table) {
  const __m512i t0 = _mm512_loadu_si512(table);
  const __m512i t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128);
  const __m512i t3 = _mm512_loadu_si512(table + 192);
  std::int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i x = _mm512_loadu_si512(src + i);
    const __m512i low = _mm512_permutex2var_epi8(t0, x, t1);   // entries 0..127 by the low 7 bits
    const __m512i high = _mm512_permutex2var_epi8(t2, x, t3);  // entries 128..255
    _mm512_storeu_si512(dst + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high));
  }
  return i;
}
#endif

template <typename T>
inline void lookupBytes(T* dst, const T* src, std::int64_t n, const T (&table)[256]) {
  static_assert(sizeof(T) == 1, "byte tables only");
  std::int64_t i = 0;
#if SV_HAVE_AVX2_CLONES
  if (cpuHasByteLookup())
    i = lookupBytes512(reinterpret_cast<unsigned char*>(dst), reinterpret_cast<const unsigned char*>(src), n,
                       reinterpret_cast<const unsigned char*>(table));
#endif
  for (; i < n; ++i) dst[i] = table[static_cast<unsigned char>(src[i])];
}

template <typename T, typename F>
struct OneOperandLoops {
  template <bool Id>
  static SV_ALWAYS_INLINE void fused(T* SV_RESTRICT dst, const T* SV_RESTRICT src, std::int64_t n, const Decoding& d,
                                     const F& fn, const Encoding& e) {
    const F f = fn;
    const double fa = d.factor, sa = d.shift, es = e.shift, ec = e.scale;
    for (std::int64_t i = 0; i < n; ++i) {
      const double a = Id ? readElement(src[i]) : readElement(src[i]) * fa - sa;
      dst[i] = convertToElement<T>((f(a) + es) * ec);
    }
  }
  template <bool Id>
  static SV_ALWAYS_INLINE void fusedInPlace(T* SV_RESTRICT p, std::int64_t n, const Decoding& d, const F& fn,
                                            const Encoding& e) {
    const F f = fn;
    const double fa = d.factor, sa = d.shift, es = e.shift, ec = e.scale;
    for (std::int64_t i = 0; i < n; ++i) {
      const double a = Id ? readElement(p[i]) : readElement(p[i]) * fa - sa;
      p[i] = convertToElement<T>((f(a) + es) * ec);
    }
  }
  static void fusedBase(T* dst, const T* src, std::int64_t n, const Decoding& d, const F& f, const Encoding& e) {
    fused<false>(dst, src, n, d, f, e);
  }
  SV_TARGET_AVX2 static void fusedAvx2(T* dst, const T* src, std::int64_t n, const Decoding& d, const F& f,
                                       const Encoding& e) {
    if (d.isIdentity()) fused<true>(dst, src, n, d, f, e); else fused<false>(dst, src, n, d, f, e);
  }
  static void inPlaceBase(T* p, std::int64_t n, const Decoding& d, const F& f, const Encoding& e) {
    fusedInPlace<false>(p, n, d, f, e);
  }
  SV_TARGET_AVX2 static void inPlaceAvx2(T* p, std::int64_t n, const Decoding& d, const F& f, const Encoding& e) {
    if (d.isIdentity()) fusedInPlace<true>(p, n, d, f, e); else fusedInPlace<false>(p, n, d, f, e);
  }
};

/// Elements [begin, end) of the target: dst[i] = store(encode(f(decode(src[i])))).
template <typename T, typename F>
void oneOperandRange(T* dstBase, const T* srcBase, const Decoding& d, const F& f, const Encoding& e,
                     std::int64_t begin, std::int64_t end) {
  if (end <= begin) return;
  const std::int64_t n = end - begin;
  T* dst = dstBase + begin;
  const T* src = srcBase + begin;

  if constexpr (WholeUnary<T, F>::available) {
    if (WholeUnary<T, F>::tryRun(cpuHasAvx2(), dst, src, n, d, f, e)) return;
  }
  if constexpr (kIsByte<T>) {
    T table[256];
    buildByteTable(table, d, f, e);
    lookupBytes(dst, src, n, table);
    return;
  } else {
    const bool avx2 = cpuHasAvx2();
    if constexpr (sizeof(T) == 2) {
      // Long ranges of 16-bit elements: the 65536 stored results, made with the block path
      // below (the same bits), then one lookup per element.
      if (n >= kShortTableMinimum) {
        T table[65536];
        T all[kBlock];
        alignas(64) double a[kBlock];
        for (int v0 = 0; v0 < 65536; v0 += kBlock) {
          for (int k = 0; k < kBlock; ++k) all[k] = static_cast<T>(static_cast<std::uint16_t>(v0 + k));
          DecodeStage<T>::run(avx2, all, a, kBlock, d);
          StoreUnaryStage<T, F>::run(avx2, table + v0, a, kBlock, f, e);
        }
        for (std::int64_t i = 0; i < n; ++i) dst[i] = table[static_cast<std::uint16_t>(src[i])];
        return;
      }
    }
    if constexpr (F::vectorisable && std::is_integral_v<T>) {
      if (d.linear) {
        alignas(64) double s[kBlock];
        using S = EncodeUnaryStage<T, F>;
        for (std::int64_t i = 0; i < n; i += kBlock) {
          const int m = static_cast<int>(std::min<std::int64_t>(kBlock, n - i));
          if (avx2) S::avx2(src + i, s, m, d, f, e); else S::base(src + i, s, m, d, f, e);
          ConvertStage<T>::run(avx2, dst + i, s, m);
        }
        return;
      }
    } else if constexpr (F::vectorisable) {
      if (d.linear) {
        using L = OneOperandLoops<T, F>;
        const std::int64_t bytes = n * static_cast<std::int64_t>(sizeof(T));
        if (!rangesOverlap(dst, bytes, src, bytes)) {
          if (avx2) L::fusedAvx2(dst, src, n, d, f, e); else L::fusedBase(dst, src, n, d, f, e);
          return;
        }
        if (dst == src) {
          if (avx2) L::inPlaceAvx2(dst, n, d, f, e); else L::inPlaceBase(dst, n, d, f, e);
          return;
        }
      }
    }
    alignas(64) double a[kBlock];
    for (std::int64_t i = 0; i < n; i += kBlock) {
      const int m = static_cast<int>(std::min<std::int64_t>(kBlock, n - i));
      DecodeStage<T>::run(avx2, src + i, a, m, d);
      StoreUnaryStage<T, F>::run(avx2, dst + i, a, m, f, e);
    }
  }
}

}  // namespace Tessvane::Sorvantel::internal::kernels
