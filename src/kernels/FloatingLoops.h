/*
 * Runs one pass over n elements for float and double targets. Each element is decoded as value
 * times factor minus shift, then combined by Op or by a function object, then encoded as (result
 * plus shift) times scale, converted and stored. Each loop comes in a separate-buffer form and a
 * form where the target doubles as the left operand. The AVX2 entries take the decoding-free
 * instantiation when every decoding is an identity; the baseline entries always decode. The caller
 * picks the entry by processor support and by how the buffers overlap.
 */
#pragma once
// One-pass loops for float and double targets: decode, operation, encode and store per element,
// into a separate buffer or exactly in place, compiled for the baseline and for AVX2.
#include "kernels/Codec.h"
#include "kernels/InstructionSet.h"

#include <cstdint>

namespace Tessvane::Sorvantel::internal::kernels {

// Binary loops: T is the target and left-operand element type, U the right-operand type, and Op
// supplies a static apply(double, double).
template <typename Op, typename T, typename U>
struct BinaryLoops {
  // Both decodings are multiplications here (scale 1, a power of two, or ignored); with Id
  // both are exact identities and are left out.
  template <bool Id>
  static SV_ALWAYS_INLINE void fused(T* SV_RESTRICT dst, const T* SV_RESTRICT lhs, const U* SV_RESTRICT rhs,
                                     std::int64_t n, const Decoding& dl, const Decoding& dr, const Encoding& e) {
    const double fl = dl.factor, sl = dl.shift, fr = dr.factor, sr = dr.shift, es = e.shift, ec = e.scale;
    for (std::int64_t i = 0; i < n; ++i) {
      // Example: factor 2, shift 1 and stored element 5 decode to 5 * 2 - 1 = 9.
      const double a = Id ? readElement(lhs[i]) : readElement(lhs[i]) * fl - sl;
      const double b = Id ? readElement(rhs[i]) : readElement(rhs[i]) * fr - sr;
      // Example: e.shift 0.5, e.scale 2 and an Op result of 3 pass 7 to convertToElement.
      dst[i] = convertToElement<T>((Op::apply(a, b) + es) * ec);
    }
  }
  // The target is the left operand: each element is read and then written in one step.
  template <bool Id>
  static SV_ALWAYS_INLINE void fusedInPlace(T* SV_RESTRICT dst, const U* SV_RESTRICT rhs, std::int64_t n,
                                            const Decoding& dl, const Decoding& dr, const Encoding& e) {
    const double fl = dl.factor, sl = dl.shift, fr = dr.factor, sr = dr.shift, es = e.shift, ec = e.scale;
    for (std::int64_t i = 0; i < n; ++i) {
      // dst[i] is read before it is overwritten, so each element combines its own old value. Under
      // SV_RESTRICT, rhs must not overlap dst.
      const double a = Id ? readElement(dst[i]) : readElement(dst[i]) * fl - sl;
      const double b = Id ? readElement(rhs[i]) : readElement(rhs[i]) * fr - sr;
      dst[i] = convertToElement<T>((Op::apply(a, b) + es) * ec);
    }
  }
  static void fusedBase(T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl, const Decoding& dr,
                        const Encoding& e) {
    // The baseline copy never takes the Id path, so it multiplies and subtracts even for unit
    // decodings.
    fused<false>(dst, lhs, rhs, n, dl, dr, e);
  }
  SV_TARGET_AVX2 static void fusedAvx2(T* dst, const T* lhs, const U* rhs, std::int64_t n, const Decoding& dl,
                                       const Decoding& dr, const Encoding& e) {
    // Both decodings must be identities; if only one is, the full decoding runs for both operands.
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

// One-operand loops apply F, such as UnaryFn, ScalarFn or IdentityFn, to each decoded element of a
// single source.
template <typename T, typename F>
struct OneOperandLoops {
  template <bool Id>
  static SV_ALWAYS_INLINE void fused(T* SV_RESTRICT dst, const T* SV_RESTRICT src, std::int64_t n, const Decoding& d,
                                     const F& fn, const Encoding& e) {
    // The function object is copied into a local, so a ScalarFn constant is held by value for the
    // whole loop.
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
      // Each element is read and then written through the same pointer, so no separate source
      // buffer is needed.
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
    // Same choice as fusedAvx2, using the in-place loop.
    if (d.isIdentity()) fusedInPlace<true>(p, n, d, f, e); else fusedInPlace<false>(p, n, d, f, e);
  }
};

}  // namespace Tessvane::Sorvantel::internal::kernels
