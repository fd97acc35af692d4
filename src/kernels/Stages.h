#pragma once
// Buffered stages over blocks of at most kBlock elements: decode into doubles, apply and encode,
// store through the conversion; and the block paths built from them, exact for any aliasing.
#include "kernels/Conversion.h"
#include "kernels/Operations.h"
#include "kernels/Power.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace Tessvane::Sorvantel::internal::kernels {

/// Elements per block of the buffered paths: small enough for L1, long enough for SIMD.
constexpr int kBlock = 512;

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
    if constexpr (std::is_same_v<Op, OpPow>) {  // the block power, then encoding and store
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
    if constexpr (std::is_same_v<F, ScalarFn<OpPow>>) {  // the block power, then encoding and store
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

/// The buffered path of one operand: exact for every aliasing of the two buffers.
template <typename T, typename F>
void unaryBlocks(T* dst, const T* src, std::int64_t n, const Decoding& d, const F& f, const Encoding& e, bool avx2) {
  alignas(64) double a[kBlock];
  for (std::int64_t i = 0; i < n; i += kBlock) {
    const int m = static_cast<int>(std::min<std::int64_t>(kBlock, n - i));
    DecodeStage<T>::run(avx2, src + i, a, m, d);
    StoreUnaryStage<T, F>::run(avx2, dst + i, a, m, f, e);
  }
}

}  // namespace Tessvane::Sorvantel::internal::kernels
