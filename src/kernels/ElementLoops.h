#pragma once
// Per-family element loops over one contiguous range of a target buffer. Every path stores
// the bits of the element-by-element codec; the variants only choose how fast they get there.
#include "kernels/Codec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define SV_HAVE_AVX2_CLONES 1
#define SV_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define SV_HAVE_AVX2_CLONES 0
#define SV_TARGET_AVX2
#endif

namespace Tessvane::Sorvantel::internal::kernels {

// ---------------------------------------------------------------------------------------
// Operations on intensities. `vectorisable` marks the ones whose loop the compiler can
// turn into SIMD code; pow stays one library call per element.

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
  // The quotient is formed with a harmless divisor where b is zero and then discarded, so
  // the select needs no branch; elsewhere it is exactly a / b.
  static double apply(double a, double b) {
    const bool zero = (b == 0.0);
    const double q = a / (zero ? 1.0 : b);
    return zero ? 0.0 : q;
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

inline bool cpuHasAvx2() {
#if SV_HAVE_AVX2_CLONES
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

inline bool rangesOverlap(const void* a, std::int64_t aBytes, const void* b, std::int64_t bBytes) {
  const auto pa = reinterpret_cast<std::uintptr_t>(a);
  const auto pb = reinterpret_cast<std::uintptr_t>(b);
  return pa < pb + static_cast<std::uintptr_t>(bBytes) && pb < pa + static_cast<std::uintptr_t>(aBytes);
}

/// Elements per block of the buffered paths: small enough for L1, long enough for SIMD.
constexpr int kBlock = 512;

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

template <typename T, typename Op>
struct StoreBinaryStage {
  static SV_ALWAYS_INLINE void impl(T* SV_RESTRICT dst, const double* SV_RESTRICT a, const double* SV_RESTRICT b, int n,
                                    const Encoding& e) {
    const double shift = e.shift, scale = e.scale;
    for (int k = 0; k < n; ++k) dst[k] = convertToElement<T>((Op::apply(a[k], b[k]) + shift) * scale);
  }
  static void base(T* dst, const double* a, const double* b, int n, const Encoding& e) { impl(dst, a, b, n, e); }
  SV_TARGET_AVX2 static void avx2(T* dst, const double* a, const double* b, int n, const Encoding& e) {
    impl(dst, a, b, n, e);
  }
  static void run(bool useAvx2, T* dst, const double* a, const double* b, int n, const Encoding& e) {
    if (useAvx2 && Op::vectorisable) avx2(dst, a, b, n, e); else base(dst, a, b, n, e);
  }
};

template <typename T, typename F>
struct StoreUnaryStage {
  static SV_ALWAYS_INLINE void impl(T* SV_RESTRICT dst, const double* SV_RESTRICT a, int n, const F& fn,
                                    const Encoding& e) {
    const F f = fn;
    const double shift = e.shift, scale = e.scale;
    for (int k = 0; k < n; ++k) dst[k] = convertToElement<T>((f(a[k]) + shift) * scale);
  }
  static void base(T* dst, const double* a, int n, const F& f, const Encoding& e) { impl(dst, a, n, f, e); }
  SV_TARGET_AVX2 static void avx2(T* dst, const double* a, int n, const F& f, const Encoding& e) {
    impl(dst, a, n, f, e);
  }
  static void run(bool useAvx2, T* dst, const double* a, int n, const F& f, const Encoding& e) {
    if (useAvx2 && F::vectorisable) avx2(dst, a, n, f, e); else base(dst, a, n, f, e);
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
  // Both decodings are multiplications here (scale 1, a power of two, or ignored).
  static SV_ALWAYS_INLINE void fused(T* SV_RESTRICT dst, const T* SV_RESTRICT lhs, const U* SV_RESTRICT rhs,
                                     std::int64_t n, const Decoding& dl, const Decoding& dr, const Encoding& e) {
    const double fl = dl.factor, sl = dl.shift, fr = dr.factor, sr = dr.shift, es = e.shift, ec = e.scale;
    for (std::int64_t i = 0; i < n; ++i) {
      const double a = readElement(lhs[i]) * fl - sl;
      const double b = readElement(rhs[i]) * fr - sr;
      dst[i] = convertToElement<T>((Op::apply(a, b) + es) * ec);
    }
  }
  // The target is the left operand: each element is read and then written in one step.
  static SV_ALWAYS_INLINE void fusedInPlace(T* SV_RESTRICT dst, const U* SV_RESTRICT rhs, std::int64_t n,
                                            const Decoding& dl, const Decoding& dr, const Encoding& e) {
    const double fl = dl.factor, sl = dl.shift, fr = dr.factor, sr = dr.shift, es = e.shift, ec = e.scale;
    for (std::int64_t i = 0; i < n; ++i) {
      const double a = readElement(dst[i]) * fl - sl;
      const double b = readElement(rhs[i]) * fr - sr;
      dst[i] = convertToElement<T>((Op::apply(a, b) + es) * ec);
    }
  }
  static void fusedBase(T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl, const Decoding& dr,
                        const Encoding& e) {
    fused(dst, lhs, rhs, n, dl, dr, e);
  }
  SV_TARGET_AVX2 static void fusedAvx2(T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl,
                                       const Decoding& dr, const Encoding& e) {
    fused(dst, lhs, rhs, n, dl, dr, e);
  }
  static void inPlaceBase(T* dst, const U* rhs, std::int64_t n, const Decoding& dl, const Decoding& dr,
                          const Encoding& e) {
    fusedInPlace(dst, rhs, n, dl, dr, e);
  }
  SV_TARGET_AVX2 static void inPlaceAvx2(T* dst, const U* rhs, std::int64_t n, const Decoding& dl, const Decoding& dr,
                                         const Encoding& e) {
    fusedInPlace(dst, rhs, n, dl, dr, e);
  }
};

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

  if constexpr (Op::vectorisable) {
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

  alignas(64) double a[kBlock];
  alignas(64) double b[kBlock];
  for (std::int64_t i = 0; i < n; i += kBlock) {
    const int m = static_cast<int>(std::min<std::int64_t>(kBlock, n - i));
    DecodeStage<T>::run(avx2, lhs + i, a, m, dl);
    DecodeStage<U>::run(avx2, rhs + i, b, m, dr);
    StoreBinaryStage<T, Op>::run(avx2, dst + i, a, b, m, enc);
  }
}

// ---------------------------------------------------------------------------------------
// One image operand of the target's type: unary operations and a scalar right operand.

template <typename T>
constexpr bool kIsByte = sizeof(T) == 1;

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

template <typename T, typename F>
struct OneOperandLoops {
  static SV_ALWAYS_INLINE void fused(T* SV_RESTRICT dst, const T* SV_RESTRICT src, std::int64_t n, const Decoding& d,
                                     const F& fn, const Encoding& e) {
    const F f = fn;
    const double fa = d.factor, sa = d.shift, es = e.shift, ec = e.scale;
    for (std::int64_t i = 0; i < n; ++i) dst[i] = convertToElement<T>((f(readElement(src[i]) * fa - sa) + es) * ec);
  }
  static SV_ALWAYS_INLINE void fusedInPlace(T* SV_RESTRICT p, std::int64_t n, const Decoding& d, const F& fn,
                                            const Encoding& e) {
    const F f = fn;
    const double fa = d.factor, sa = d.shift, es = e.shift, ec = e.scale;
    for (std::int64_t i = 0; i < n; ++i) p[i] = convertToElement<T>((f(readElement(p[i]) * fa - sa) + es) * ec);
  }
  static void fusedBase(T* dst, const T* src, std::int64_t n, const Decoding& d, const F& f, const Encoding& e) {
    fused(dst, src, n, d, f, e);
  }
  SV_TARGET_AVX2 static void fusedAvx2(T* dst, const T* src, std::int64_t n, const Decoding& d, const F& f,
                                       const Encoding& e) {
    fused(dst, src, n, d, f, e);
  }
  static void inPlaceBase(T* p, std::int64_t n, const Decoding& d, const F& f, const Encoding& e) {
    fusedInPlace(p, n, d, f, e);
  }
  SV_TARGET_AVX2 static void inPlaceAvx2(T* p, std::int64_t n, const Decoding& d, const F& f, const Encoding& e) {
    fusedInPlace(p, n, d, f, e);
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

  if constexpr (kIsByte<T>) {
    T table[256];
    buildByteTable(table, d, f, e);
    for (std::int64_t i = 0; i < n; ++i) dst[i] = table[static_cast<unsigned char>(src[i])];
    return;
  } else {
    const bool avx2 = cpuHasAvx2();
    if constexpr (F::vectorisable) {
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
