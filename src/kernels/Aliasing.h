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

/// What an element loop that reads each element before it writes the same index may do.
enum class Aliasing {
  Separate,  ///< the target overlaps no operand
  InPlace,   ///< the target is exactly the (left) operand, any other operand is separate
  Other,     ///< any other overlap: only the buffered path is exact
};

/// n elements of T written over n elements of S.
template <typename T, typename S>
Aliasing aliasingOf(const T* dst, const S* src, std::int64_t n) {
  const std::int64_t tBytes = n * static_cast<std::int64_t>(sizeof(T));
  const std::int64_t sBytes = n * static_cast<std::int64_t>(sizeof(S));
  if (!rangesOverlap(dst, tBytes, src, sBytes)) return Aliasing::Separate;
  return static_cast<const void*>(dst) == static_cast<const void*>(src) && tBytes == sBytes ? Aliasing::InPlace
                                                                                              : Aliasing::Other;
}

/// The same with a right operand, which must not overlap the target at all.
template <typename T, typename U>
Aliasing aliasingOf(const T* dst, const T* lhs, const U* rhs, std::int64_t n) {
  if (aliasingOf(dst, rhs, n) != Aliasing::Separate) return Aliasing::Other;
  return aliasingOf(dst, lhs, n);
}

/// Runs `separate()` or `inPlace()` as the aliasing allows; false (nothing run) for any other.
template <typename Separate, typename InPlace>
bool runByAliasing(Aliasing aliasing, const Separate& separate, const InPlace& inPlace) {
  if (aliasing == Aliasing::Separate) separate();
  else if (aliasing == Aliasing::InPlace) inPlace();
  return aliasing != Aliasing::Other;
}

}  // namespace Tessvane::Sorvantel::internal::kernels
