#pragma once
// Tables of stored results for narrow operands: every possible operand value is evaluated once
// with the element-by-element steps (the same bits), then each element is one lookup.
#include "kernels/InstructionSet.h"
#include "kernels/Stages.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace Tessvane::Sorvantel::internal::kernels {

template <typename T>
constexpr bool kIsByte = sizeof(T) == 1;

/// Fewest elements of one call for which the 65536-entry table of one 16-bit operand pays.
constexpr std::int64_t kShortTableMinimum = std::int64_t{1} << 18;

/// Fewest elements of one call for which the 65536-entry table of two 8-bit operands pays.
constexpr std::int64_t kPairTableMinimum = std::int64_t{1} << 18;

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
#define SV_TARGET_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

/// 64 bytes looked up at once: two byte permutations over two halves of the table and a blend.
SV_TARGET_VBMI inline __m512i lookup64(__m512i x, __m512i t0, __m512i t1, __m512i t2, __m512i t3) {
  const __m512i low = _mm512_permutex2var_epi8(t0, x, t1);   // entries 0..127 by the low 7 bits
  const __m512i high = _mm512_permutex2var_epi8(t2, x, t3);  // entries 128..255
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
}

SV_TARGET_VBMI inline std::int64_t lookupBytes512(unsigned char* dst, const unsigned char* src, std::int64_t n,
                                                  const unsigned char* table) {
  const __m512i t0 = _mm512_loadu_si512(table);
  const __m512i t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128);
  const __m512i t3 = _mm512_loadu_si512(table + 192);
  // The bytes up to the target's first 64-byte boundary are stored through a mask, so that every
  // further store fills exactly one cache line.
  std::int64_t i = std::min<std::int64_t>(n, static_cast<std::int64_t>((64 - (reinterpret_cast<std::uintptr_t>(dst) & 63)) & 63));
  if (i > 0) {
    const __mmask64 head = _cvtu64_mask64((std::uint64_t{1} << i) - 1);
    _mm512_mask_storeu_epi8(dst, head, lookup64(_mm512_maskz_loadu_epi8(head, src), t0, t1, t2, t3));
  }
  for (; i + 64 <= n; i += 64) _mm512_store_si512(dst + i, lookup64(_mm512_loadu_si512(src + i), t0, t1, t2, t3));
  return i;
}
#endif

template <typename T>
struct ByteTable {
  alignas(64) T values[256];
};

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

/// A table of stored results for one kernel call, shared by its team. The calling thread
/// allocates it before the parallel region, so that a failed allocation is an exception there,
/// before anything is written. The members fill it together: each claims the next unfilled chunk
/// until none is left, then waits until every claimed chunk is filled. A member only ever waits
/// for chunks that another member is filling, so members that arrive late or not at all never
/// hold the others up.
template <typename T>
class TeamTable {
 public:
  TeamTable(int entries, int chunkEntries)
      : m_data(new T[static_cast<std::size_t>(entries)]),
        m_chunkEntries(chunkEntries),
        m_chunks((entries + chunkEntries - 1) / chunkEntries),
        m_entries(entries) {}

  /// Fills the table with `fillChunk(out, first, count)` for entries [first, first + count), then
  /// returns the complete table.
  template <typename FillChunk>
  const T* fill(const FillChunk& fillChunk) {
    for (int c = m_next.fetch_add(1, std::memory_order_relaxed); c < m_chunks;
         c = m_next.fetch_add(1, std::memory_order_relaxed)) {
      const int first = c * m_chunkEntries;
      fillChunk(m_data.get() + first, first, std::min(m_chunkEntries, m_entries - first));
      m_done.fetch_add(1, std::memory_order_release);
    }
    while (m_done.load(std::memory_order_acquire) < m_chunks) std::this_thread::yield();
    return m_data.get();
  }

 private:
  std::unique_ptr<T[]> m_data;
  int m_chunkEntries;
  int m_chunks;
  int m_entries;
  std::atomic<int> m_next{0};
  std::atomic<int> m_done{0};
};

/// The 65536 stored results of two 8-bit operands, row by row of left values, made with the
/// block path (the same bits as each element).
template <typename Op, typename T, typename U>
struct PairTable {
  TeamTable<T> table{65536, 4096};

  const T* fill(const Decoding& dl, const Decoding& dr, const Encoding& enc, bool avx2) {
    return table.fill([&](T* out, int first, int count) {
      T left[256];
      U right[256];
      for (int v = 0; v < 256; ++v) right[v] = static_cast<U>(static_cast<unsigned char>(v));
      for (int row = first; row < first + count; row += 256) {
        for (int v = 0; v < 256; ++v) left[v] = static_cast<T>(static_cast<unsigned char>(row >> 8));
        binaryBlocks<Op>(out + (row - first), left, right, 256, dl, dr, enc, avx2);
      }
    });
  }
  static void lookup(T* dst, const T* lhs, const U* rhs, std::int64_t n, const T* table) {
    for (std::int64_t i = 0; i < n; ++i)
      dst[i] = table[(static_cast<unsigned>(static_cast<unsigned char>(lhs[i])) << 8) |
                     static_cast<unsigned char>(rhs[i])];
  }
};

/// The 65536 stored results of one 16-bit operand, made with the block path (the same bits as
/// each element).
template <typename T, typename F>
struct ShortTable {
  static_assert(sizeof(T) == 2, "16-bit tables only");
  TeamTable<T> table{65536, 4096};

  const T* fill(const Decoding& d, const F& f, const Encoding& e, bool avx2) {
    return table.fill([&](T* out, int first, int count) {
      T all[kBlock];
      alignas(64) double a[kBlock];
      for (int k0 = 0; k0 < count; k0 += kBlock) {
        const int m = std::min(kBlock, count - k0);
        for (int k = 0; k < m; ++k) all[k] = static_cast<T>(static_cast<std::uint16_t>(first + k0 + k));
        DecodeStage<T>::run(avx2, all, a, m, d);
        StoreUnaryStage<T, F>::run(avx2, out + k0, a, m, f, e);
      }
    });
  }
  static void lookup(T* dst, const T* src, std::int64_t n, const T* table) {
    for (std::int64_t i = 0; i < n; ++i) dst[i] = table[static_cast<std::uint16_t>(src[i])];
  }
};

}  // namespace Tessvane::Sorvantel::internal::kernels
