#pragma once
// Tables of stored results for narrow operands: every possible operand value is evaluated once
// with the element-by-element steps (the same bits), then each element is one lookup.
#include "kernels/InstructionSet.h"
#include "kernels/Stages.h"

#include <cstdint>

namespace Tessvane::Sorvantel::internal::kernels {

template <typename T>
constexpr bool kIsByte = sizeof(T) == 1;

/// Shortest range for which the 65536-entry table of one 16-bit operand pays.
constexpr std::int64_t kShortTableMinimum = std::int64_t{1} << 18;

/// Shortest range for which the 65536-entry table of two 8-bit operands pays.
constexpr std::int64_t kPairTableMinimum = std::int64_t{1} << 18;

/// Elements [0, n) through the 65536 stored results of two 8-bit operands, made with the block
/// path (the same bits), then one lookup per element.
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

/// Elements [0, n) through the 65536 stored results of a 16-bit operand, made with the block
/// path (the same bits), then one lookup per element.
template <typename T, typename F>
void shortTableRange(T* dst, const T* src, std::int64_t n, const Decoding& d, const F& f, const Encoding& e,
                     bool avx2) {
  static_assert(sizeof(T) == 2, "16-bit tables only");
  T table[65536];
  T all[kBlock];
  alignas(64) double a[kBlock];
  for (int v0 = 0; v0 < 65536; v0 += kBlock) {
    for (int k = 0; k < kBlock; ++k) all[k] = static_cast<T>(static_cast<std::uint16_t>(v0 + k));
    DecodeStage<T>::run(avx2, all, a, kBlock, d);
    StoreUnaryStage<T, F>::run(avx2, table + v0, a, kBlock, f, e);
  }
  for (std::int64_t i = 0; i < n; ++i) dst[i] = table[static_cast<std::uint16_t>(src[i])];
}

}  // namespace Tessvane::Sorvantel::internal::kernels
