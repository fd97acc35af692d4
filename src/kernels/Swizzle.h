#pragma once
// Channel swizzle on the CPU: target channel c of a voxel takes operand channel indices[c]
// of the same voxel. A whole block of voxels is read before any of it is written, so the
// swizzle is exact in place; the index limits are checked before anything is touched.
#include "kernels/FamilyLoops.h"
#include "kernels/SliceRegion.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace Tessvane::Sorvantel::internal::kernels {

/// Why a swizzle may not run; anything but Ok would read outside the operand or the list.
enum class SwizzleLimit {
  Ok,
  TooFewIndices,           ///< fewer entries than the target has channels
  IndexTooLarge,           ///< a used entry above 2^31 - 1
  IndexNotBelowChannels,   ///< a used entry not below the operand's channel count
  OperandTooSmall,         ///< the operand has fewer slices, rows or columns than the target
};

/// Checks the entries the target's channels use and the operand's extent against the
/// target. The assignment can turn anything but Ok into an error before touching an image.
SwizzleLimit checkSwizzleLimits(const std::vector<unsigned long>& indices, const ImageDescriptor& operandDesc,
                                const ImageDescriptor& targetDesc);

bool swizzleIndicesValid(const std::vector<unsigned long>& indices, const ImageDescriptor& operandDesc,
                         const ImageDescriptor& targetDesc);

/// Short reason for a failed check, for error messages.
const char* describeSwizzleLimit(SwizzleLimit limit);

template <typename T>
struct SwizzleArgs {
  T* dst = nullptr;
  const T* src = nullptr;
  Decoding decoding;
  Encoding encoding;
  const unsigned long* indices = nullptr;  ///< at least one checked entry per target channel
  int operandHeight = 0;
  int operandWidth = 0;
  int operandChannels = 0;
};

template <int CT, typename T>
SV_ALWAYS_INLINE void gatherFixed(T* SV_RESTRICT out, const T* SV_RESTRICT srow, std::int64_t co,
                                  const unsigned long* SV_RESTRICT idx, int voxels) {
  std::int64_t k[CT];
  for (int c = 0; c < CT; ++c) k[c] = static_cast<std::int64_t>(idx[c]);
  for (int v = 0; v < voxels; ++v) {
    const T* s = srow + v * co;
    for (int c = 0; c < CT; ++c) out[v * CT + c] = s[k[c]];
  }
}

/// Copies the indexed channels of `voxels` operand voxels, in target order, into `out`.
template <typename T>
inline void gatherVoxels(T* SV_RESTRICT out, const T* srow, std::int64_t co, const unsigned long* idx, int ct,
                         int voxels) {
  switch (ct) {
    case 1: gatherFixed<1>(out, srow, co, idx, voxels); return;
    case 2: gatherFixed<2>(out, srow, co, idx, voxels); return;
    case 3: gatherFixed<3>(out, srow, co, idx, voxels); return;
    case 4: gatherFixed<4>(out, srow, co, idx, voxels); return;
    default:
      for (int v = 0; v < voxels; ++v) {
        const T* s = srow + v * co;
        for (int c = 0; c < ct; ++c) out[static_cast<std::int64_t>(v) * ct + c] = s[static_cast<std::int64_t>(idx[c])];
      }
  }
}

#if SV_HAVE_AVX2_CLONES
/// A permuted vector as it is gathered.
struct KeepVector {
  SV_TARGET_AVX2 SV_ALWAYS_INLINE __m256i operator()(__m256i v) const { return v; }
};

/// A permuted vector of floating elements as unit codecs store it: the decoding's zero
/// subtracted and the encoding's added, the steps of the single-precision and double loops.
template <typename Real>
struct UnitZeros {
  Real decoding = 0, encoding = 0;
  SV_TARGET_AVX2 SV_ALWAYS_INLINE __m256i operator()(__m256i v) const {
    if constexpr (std::is_same_v<Real, float>) {
      const __m256 a = _mm256_sub_ps(_mm256_castsi256_ps(v), _mm256_set1_ps(decoding));
      return _mm256_castps_si256(_mm256_add_ps(a, _mm256_set1_ps(encoding)));
    } else {
      const __m256d a = _mm256_sub_pd(_mm256_castsi256_pd(v), _mm256_set1_pd(decoding));
      return _mm256_castpd_si256(_mm256_add_pd(a, _mm256_set1_pd(encoding)));
    }
  }
};

/// The gather for 4- and 8-byte elements when operand and target have the same channel count
/// and whole voxels fill a 32-byte vector: one lane permutation per vector instead of one load
/// per element, then `finish`. `lanes` holds the 32-bit source lane of every 32-bit destination
/// lane. Each vector is read before its bytes are written, so `out` may be `src`.
template <typename Finish>
SV_TARGET_AVX2 inline void gatherPermuted(void* out, const void* src, std::int64_t bytes, const std::int32_t* lanes,
                                          const Finish& finish) {
  const __m256i perm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
  const char* s = static_cast<const char*>(src);
  char* o = static_cast<char*>(out);
  for (std::int64_t k = 0; k < bytes; k += 32) {
    prefetchAhead(s + k);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), finish(_mm256_permutevar8x32_epi32(v, perm)));
  }
}
#endif

#if SV_HAVE_AVX2_CLONES
/// The gather for voxels of at most 16 bytes when operand and target have the same channel
/// count: one byte shuffle per step of whole voxels, two steps per instruction. `pattern` holds,
/// for both 16-byte halves, the source byte of every destination byte of a step; bytes past the
/// step's whole voxels are written and then overwritten by the next step. Reads and writes stay
/// within [0, bytes); returns the bytes done, whole steps only. With steps of 16 bytes, each
/// vector is read before its bytes are written, so `out` may be `src`.
SV_TARGET_AVX2 inline std::int64_t gatherShuffled(void* out, const void* src, std::int64_t bytes,
                                                  const std::uint8_t* pattern, int step) {
  const __m256i shuffle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pattern));
  const char* s = static_cast<const char*>(src);
  char* o = static_cast<char*>(out);
  std::int64_t k = 0;
  if (step == 16) {
    for (; k + 32 <= bytes; k += 32) {
      prefetchAhead(s + k);
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), _mm256_shuffle_epi8(v, shuffle));
    }
  } else {
    for (; k + step + 16 <= bytes; k += 2 * step) {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + step));
      const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), shuffle);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), _mm256_castsi256_si128(v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k + step), _mm256_extracti128_si256(v, 1));
    }
  }
  for (; k + 16 <= bytes; k += step) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), _mm_shuffle_epi8(v, _mm256_castsi256_si128(shuffle)));
  }
  return k;
}
#endif

/// Shuffle pattern for gatherShuffled and its step in bytes, or false when the layout does not
/// allow it.
template <typename T>
bool shufflePattern(int ct, std::int64_t co, const unsigned long* idx, std::uint8_t (&pattern)[32], int& step) {
  const int voxelBytes = ct * static_cast<int>(sizeof(T));
  if (co != ct || voxelBytes > 16) return false;
  const int voxels = 16 / voxelBytes;
  step = voxels * voxelBytes;
  for (int p = 0; p < 16; ++p) {
    const int voxel = p / voxelBytes, offset = p % voxelBytes;
    const int c = offset / static_cast<int>(sizeof(T)), byte = offset % static_cast<int>(sizeof(T));
    const int from = voxel < voxels ? voxel * voxelBytes + static_cast<int>(idx[c]) * static_cast<int>(sizeof(T)) + byte
                                    : p;
    pattern[p] = pattern[p + 16] = static_cast<std::uint8_t>(from);
  }
  return true;
}

/// Lane table for gatherPermuted, or false when the layout does not allow it.
template <typename T>
bool permutationLanes(int ct, std::int64_t co, const unsigned long* idx, std::int32_t (&lanes)[8]) {
  if constexpr (sizeof(T) != 4 && sizeof(T) != 8) {
    return false;
  } else {
    constexpr int perLane = static_cast<int>(sizeof(T) / 4);  // 32-bit lanes per element
    constexpr int perVector = 8 / perLane;                     // elements per vector
    if (co != ct || ct > perVector || perVector % ct != 0) return false;
    for (int e = 0; e < perVector; ++e) {
      const int voxel = e / ct, c = e % ct;
      const int from = voxel * ct + static_cast<int>(idx[c]);
      for (int l = 0; l < perLane; ++l) lanes[e * perLane + l] = from * perLane + l;
    }
    return true;
  }
}

/// Bytes of the block that the swizzle gathers into before it writes anything of it.
constexpr int kSwizzleBlockBytes = 2048;

/// One call of the swizzle. What is fixed for the whole call is taken on the calling thread before
/// the parallel region: how voxels are gathered, the byte table, and for voxels wider than a block
/// a buffer per team member, so that a failed allocation throws before anything is written.
template <typename T>
class SwizzleKernel {
 public:
  static constexpr int kBlockElements = kSwizzleBlockBytes / static_cast<int>(sizeof(T));

  /// The limits must have been checked.
  SwizzleKernel(const SwizzleArgs<T>& a, const TargetShape& t) : m_args(a), m_shape(t) {
    const int ct = t.channels;
    m_voxelsPerBlock = kBlockElements / ct;
    if (m_voxelsPerBlock == 0) {
      // A voxel wider than the block: one voxel at a time, read into a buffer of the member's own.
      // A team has at most as many members as the runtime reports here.
      m_members = std::max(1, omp_get_max_threads());
      m_wide.reset(new T[static_cast<std::size_t>(ct) * static_cast<std::size_t>(m_members)]);
      m_voxelsPerBlock = 1;
    }
    m_unitInteger = isIntegerIdentity(a.decoding) && isIntegerIdentity(a.encoding);
    if (cpuHasAvx2()) {
      if (permutationLanes<T>(ct, a.operandChannels, a.indices, m_lanes)) m_gather = Gather::Permuted;
      else if (shufflePattern<T>(ct, a.operandChannels, a.indices, m_pattern, m_step)) m_gather = Gather::Shuffled;
    }
    if constexpr (kIsByte<T>) buildByteTable(m_bytes.values, a.decoding, IdentityFn{}, a.encoding);
    m_direct = directApplies();
  }

  /// Slices [firstSlice, firstSlice + count) of the target.
  void run(int firstSlice, int count) const {
    const SwizzleArgs<T>& a = m_args;
    const TargetShape& t = m_shape;
    const int ct = t.channels;
    const int wt = t.width;
    const std::int64_t sliceStride = t.sliceStride();
    const std::int64_t rowElems = static_cast<std::int64_t>(wt) * ct;
    const std::int64_t co = a.operandChannels;
    const std::int64_t ho = a.operandHeight;
    const std::int64_t wo = a.operandWidth;
    const bool avx2 = cpuHasAvx2();

    alignas(64) T raw[kBlockElements];
    T* block = raw;
    if (m_wide) {
      const int member = omp_get_thread_num();
      block = m_wide.get() + static_cast<std::int64_t>(member) * ct;
    }
    const int voxelsPerBlock = m_voxelsPerBlock;

    for (int z = firstSlice; z < firstSlice + count; ++z) {
      for (int y = 0; y < t.height; ++y) {
        T* drow = a.dst + z * sliceStride + y * rowElems;
        const T* srow = a.src + ((z * ho + y) * wo) * co;
        int x0 = 0;
#if SV_HAVE_AVX2_CLONES
        if (avx2 && m_direct) x0 = permuteRow(drow, srow, wt);
#endif
        for (; x0 < wt; x0 += voxelsPerBlock) {
          const int nv = std::min(voxelsPerBlock, wt - x0);
          const int m = nv * ct;  // never above the block
          const T* from = srow + x0 * co;
          std::int64_t gathered = 0;  // bytes
#if SV_HAVE_AVX2_CLONES
          const std::int64_t bytes = static_cast<std::int64_t>(m) * static_cast<std::int64_t>(sizeof(T));
          if (avx2 && m_gather == Gather::Permuted) {
            gathered = bytes / 32 * 32;
            if (gathered > 0) gatherPermuted(block, from, gathered, m_lanes, KeepVector{});
          } else if (avx2 && m_gather == Gather::Shuffled) {
            gathered = gatherShuffled(block, from, bytes, m_pattern, m_step);
          }
#endif
          const int done = static_cast<int>(gathered / static_cast<std::int64_t>(sizeof(T))) / ct;  // voxels
          gatherVoxels(block + static_cast<std::int64_t>(done) * ct, from + done * co, co, a.indices, ct, nv - done);
          // Everything of the block is read: now it is written.
          store(drow + static_cast<std::int64_t>(x0) * ct, block, m, avx2);
        }
      }
    }
  }

 private:
  enum class Gather { Elements, Permuted, Shuffled };
  struct NoTable {};

  /// Whether rows go straight from the operand to the target, a vector at a time: every vector
  /// holds whole voxels (a lane permutation, or for integers a byte shuffle of 16-byte steps), the
  /// codecs are unit ones, so that the store is the permuted vector (for floating types through
  /// UnitZeros), and the target either overlaps nothing the swizzle reads or is the operand
  /// itself, where each vector is read before its bytes are written.
  bool directApplies() {
#if SV_HAVE_AVX2_CLONES
    const SwizzleArgs<T>& a = m_args;
    const TargetShape& t = m_shape;
    const bool wholeVoxels =
        m_gather == Gather::Permuted || (m_gather == Gather::Shuffled && m_step == 16 && std::is_integral_v<T>);
    if (!wholeVoxels) return false;
    if constexpr (std::is_integral_v<T>) {
      if (!m_unitInteger) return false;
    } else if constexpr (std::is_same_v<T, float>) {
      if (!unitSingle(a.decoding, m_zeros.decoding) || !unitSingle(a.encoding, m_zeros.encoding)) return false;
    } else {
      if (!isIntegerIdentity(a.decoding) || !isIntegerIdentity(a.encoding)) return false;
      m_zeros.decoding = a.decoding.shift;
      m_zeros.encoding = a.encoding.shift;
    }
    const std::int64_t size = static_cast<std::int64_t>(sizeof(T));
    const std::int64_t written = t.slices * t.sliceStride() * size;
    const std::int64_t read =
        static_cast<std::int64_t>(t.slices) * a.operandHeight * a.operandWidth * a.operandChannels * size;
    if (!rangesOverlap(a.dst, written, a.src, read)) return true;
    return a.dst == a.src && a.operandHeight == t.height && a.operandWidth == t.width;
#else
    return false;
#endif
  }

#if SV_HAVE_AVX2_CLONES
  /// The direct path over the first voxels of a row; returns how many it stored, whole vectors only.
  int permuteRow(T* dst, const T* src, int voxels) const {
    const int ct = m_shape.channels;
    const std::int64_t bytes = static_cast<std::int64_t>(voxels) * ct * static_cast<std::int64_t>(sizeof(T));
    std::int64_t done = 0;
    if (m_gather == Gather::Shuffled) {
      done = gatherShuffled(dst, src, bytes, m_pattern, m_step);
    } else {
      done = bytes / 32 * 32;
      if constexpr (std::is_floating_point_v<T>) gatherPermuted(dst, src, done, m_lanes, m_zeros);
      else gatherPermuted(dst, src, done, m_lanes, KeepVector{});
    }
    return static_cast<int>(done / static_cast<std::int64_t>(sizeof(T)) / ct);
  }
#endif

  /// Decodes, encodes and stores m gathered elements.
  void store(T* out, const T* block, int m, bool avx2) const {
    const Decoding& d = m_args.decoding;
    const Encoding& e = m_args.encoding;
    if constexpr (std::is_integral_v<T>) {
      if (m_unitInteger) {  // decoding, encoding and rounding give back every element
        std::memcpy(out, block, static_cast<std::size_t>(m) * sizeof(T));
        return;
      }
    }
    if constexpr (kIsByte<T>) {
      lookupBytes(out, block, m, m_bytes.values);
    } else {
      if constexpr (std::is_same_v<T, float>) {
        if (SingleUnaryLoops<IdentityFn>::tryRun(avx2, out, block, m, d, IdentityFn{}, e)) return;
      }
      if constexpr (!std::is_integral_v<T>) {
        if (d.linear) {
          using L = OneOperandLoops<T, IdentityFn>;
          if (avx2) L::fusedAvx2(out, block, m, d, IdentityFn{}, e); else L::fusedBase(out, block, m, d, IdentityFn{}, e);
          return;
        }
      }
      unaryBlocks(out, block, m, d, IdentityFn{}, e, avx2);
    }
  }

  SwizzleArgs<T> m_args;
  TargetShape m_shape;
  int m_voxelsPerBlock = 0;
  int m_members = 1;
  std::unique_ptr<T[]> m_wide;
  bool m_unitInteger = false;
  Gather m_gather = Gather::Elements;
  std::int32_t m_lanes[8] = {};
  std::uint8_t m_pattern[32] = {};
  int m_step = 0;
  bool m_direct = false;
#if SV_HAVE_AVX2_CLONES
  UnitZeros<std::conditional_t<std::is_same_v<T, double>, double, float>> m_zeros;
#endif
  std::conditional_t<kIsByte<T>, ByteTable<T>, NoTable> m_bytes;
};

}  // namespace Tessvane::Sorvantel::internal::kernels
