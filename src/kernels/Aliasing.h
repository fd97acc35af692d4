#pragma once
// How the buffers of one kernel call relate: the loops pick a path that stays exact for the
// overlap they find (separate buffers, exactly in place, or anything else).
#include <cstdint>

namespace Tessvane::Sorvantel::internal::kernels {

inline bool rangesOverlap(const void* a, std::int64_t aBytes, const void* b, std::int64_t bBytes) {
  const auto pa = reinterpret_cast<std::uintptr_t>(a);
  const auto pb = reinterpret_cast<std::uintptr_t>(b);
  return pa < pb + static_cast<std::uintptr_t>(bBytes) && pb < pa + static_cast<std::uintptr_t>(aBytes);
}

}  // namespace Tessvane::Sorvantel::internal::kernels
