#pragma once
// Channel swizzle on the CPU: target channel c of a voxel takes operand channel indices[c]
// of the same voxel. A whole block of voxels is read before any of it is written, so the
// swizzle is exact in place; the index limits are checked before anything is touched.
#include "kernels/FamilyLoops.h"
#include "kernels/SliceRegion.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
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
/// The gather for 4- and 8-byte elements when operand and target have the same channel count
/// and whole voxels fill a 32-byte vector: one lane permutation per vector instead of one load
/// per element. `lanes` holds the 32-bit source lane of every 32-bit destination lane.
SV_TARGET_AVX2 inline void gatherPermuted(void* SV_RESTRICT out, const void* SV_RESTRICT src, std::int64_t bytes,
                                          const std::int32_t* lanes) {
  const __m256i perm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
  const char* s = static_cast<const char*>(src);
  char* o = static_cast<char*>(out);
  for (std::int64_t k = 0; k < bytes; k += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), _mm256_permutevar8x32_epi32(v, perm));
  }
}
#endif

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

/// Slices [firstSlice, firstSlice + count) of the target. The limits must have been checked.
template <typename T>
void swizzleSlices(const SwizzleArgs<T>& a, const TargetShape& t, int firstSlice, int count) {
  const int ct = t.channels;
  const int wt = t.width;
  const std::int64_t sliceStride = t.sliceStride();
  const std::int64_t rowElems = static_cast<std::int64_t>(wt) * ct;
  const std::int64_t co = a.operandChannels;
  const std::int64_t ho = a.operandHeight;
  const std::int64_t wo = a.operandWidth;
  const Decoding d = a.decoding;
  const Encoding e = a.encoding;
  const bool avx2 = cpuHasAvx2();

  // Voxels per block; a voxel wider than the block gets a buffer of its own.
  alignas(64) T raw[kBlock];
  alignas(64) double dec[kBlock];
  std::unique_ptr<T[]> wideRaw;
  std::unique_ptr<double[]> wideDec;
  T* rawBuf = raw;
  double* decBuf = dec;
  int voxelsPerBlock = kBlock / ct;
  if (voxelsPerBlock == 0) {
    wideRaw.reset(new (std::nothrow) T[static_cast<std::size_t>(ct)]);
    wideDec.reset(new (std::nothrow) double[static_cast<std::size_t>(ct)]);
    if (!wideRaw || !wideDec) return;
    rawBuf = wideRaw.get();
    decBuf = wideDec.get();
    voxelsPerBlock = 1;
  }

  const bool unitInteger = isIntegerIdentity(d) && isIntegerIdentity(e);
  std::int32_t lanes[8] = {};
  const bool permuted = avx2 && permutationLanes<T>(ct, co, a.indices, lanes);
  T table[kIsByte<T> ? 256 : 1];
  if constexpr (kIsByte<T>) buildByteTable(table, d, IdentityFn{}, e);

  for (int z = firstSlice; z < firstSlice + count; ++z) {
    for (int y = 0; y < t.height; ++y) {
      T* drow = a.dst + z * sliceStride + y * rowElems;
      const T* srow = a.src + ((z * ho + y) * wo) * co;
      for (int x0 = 0; x0 < wt; x0 += voxelsPerBlock) {
        const int nv = std::min(voxelsPerBlock, wt - x0);
        const int m = nv * ct;  // never above the buffer
        const std::int64_t wholeVectors = permuted ? (static_cast<std::int64_t>(m) * sizeof(T)) / 32 * 32 : 0;
#if SV_HAVE_AVX2_CLONES
        if (wholeVectors > 0) gatherPermuted(rawBuf, srow + x0 * co, wholeVectors, lanes);
#endif
        {
          const int done = static_cast<int>(wholeVectors / static_cast<std::int64_t>(sizeof(T))) / ct;  // voxels
          gatherVoxels(rawBuf + static_cast<std::int64_t>(done) * ct, srow + (x0 + done) * co, co, a.indices, ct,
                       nv - done);
        }
        T* out = drow + static_cast<std::int64_t>(x0) * ct;
        if constexpr (std::is_integral_v<T>) {
          if (unitInteger) {  // decoding, encoding and rounding give back every element
            std::memcpy(out, rawBuf, static_cast<std::size_t>(m) * sizeof(T));
            continue;
          }
        }
        if constexpr (kIsByte<T>) {
          lookupBytes(out, rawBuf, m, table);
        } else {
          if constexpr (!std::is_integral_v<T>) {
            if (d.linear) {  // everything is read: decode, encode and store in one pass
              using L = OneOperandLoops<T, IdentityFn>;
              if (avx2) L::fusedAvx2(out, rawBuf, m, d, IdentityFn{}, e); else L::fusedBase(out, rawBuf, m, d, IdentityFn{}, e);
              continue;
            }
          }
          DecodeStage<T>::run(avx2, rawBuf, decBuf, m, d);
          // Everything is read by now; the store stage takes at most kBlock at a time.
          for (int k = 0; k < m; k += kBlock)
            StoreUnaryStage<T, IdentityFn>::run(avx2, out + k, decBuf + k, std::min(kBlock, m - k), IdentityFn{}, e);
        }
      }
    }
  }
}

}  // namespace Tessvane::Sorvantel::internal::kernels
