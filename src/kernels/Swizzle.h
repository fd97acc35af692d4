#pragma once
// Channel swizzle on the CPU: target channel c of a voxel takes operand channel indices[c]
// of the same voxel. A whole block of voxels is read before any of it is written, so the
// swizzle is exact in place; the index limits are checked before anything is touched.
#include "kernels/ElementLoops.h"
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
  T table[kIsByte<T> ? 256 : 1];
  if constexpr (kIsByte<T>) buildByteTable(table, d, IdentityFn{}, e);

  for (int z = firstSlice; z < firstSlice + count; ++z) {
    for (int y = 0; y < t.height; ++y) {
      T* drow = a.dst + z * sliceStride + y * rowElems;
      const T* srow = a.src + ((z * ho + y) * wo) * co;
      for (int x0 = 0; x0 < wt; x0 += voxelsPerBlock) {
        const int nv = std::min(voxelsPerBlock, wt - x0);
        const int m = nv * ct;  // never above the buffer
        gatherVoxels(rawBuf, srow + x0 * co, co, a.indices, ct, nv);
        T* out = drow + static_cast<std::int64_t>(x0) * ct;
        if constexpr (std::is_integral_v<T>) {
          if (unitInteger) {  // decoding, encoding and rounding give back every element
            std::memcpy(out, rawBuf, static_cast<std::size_t>(m) * sizeof(T));
            continue;
          }
        }
        if constexpr (kIsByte<T>) {
          for (int k = 0; k < m; ++k) out[k] = table[static_cast<unsigned char>(rawBuf[k])];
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
