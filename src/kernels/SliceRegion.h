#pragma once
// The parallel frame shared by every CPU kernel: one OpenMP region per typed assignment,
// the target's slices cut into one contiguous block per team member.
#include <omp.h>

#include <cstdint>

namespace Tessvane::Sorvantel::internal::kernels {

/// Slices [first, first + count) of one team member.
struct SliceBlock {
  int first = 0;
  int count = 0;
};

/// Static division of `slices` among `members`: contiguous blocks in member order, sizes
/// differing by at most one, the longer blocks first. A count of 0 or less means no work.
inline SliceBlock sliceBlockOf(int slices, int members, int member) {
  const int q = slices / members;
  const int r = slices % members;
  if (member < r) return SliceBlock{member * (q + 1), q + 1};
  return SliceBlock{member * q + r, q};
}

/// Dimensions of the target, copied once before the region; every index product is 64-bit.
struct TargetShape {
  int slices = 0;
  int height = 0;
  int width = 0;
  int channels = 0;

  std::int64_t sliceStride() const {
    return static_cast<std::int64_t>(height) * static_cast<std::int64_t>(width) * static_cast<std::int64_t>(channels);
  }
  bool hasElements() const { return height > 0 && width > 0 && channels > 0; }
};

/// Runs `body(firstSlice, sliceCount)` once per team member that owns slices. A team is
/// started only for more than 8 slices, with the runtime's default size. Members without
/// slices, and every member of a target without rows, columns or channels, touch nothing.
template <typename Body>
void forEachSliceBlock(const TargetShape& shape, const Body& body) {
  const int slices = shape.slices;
#pragma omp parallel if (slices > 8)
  {
    const SliceBlock block = sliceBlockOf(slices, omp_get_num_threads(), omp_get_thread_num());
    if (block.count > 0 && shape.hasElements()) body(block.first, block.count);
  }
}

}  // namespace Tessvane::Sorvantel::internal::kernels
