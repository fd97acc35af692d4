#pragma once
// Instruction-set choice of the kernels: loops are compiled for the baseline and for AVX2, and
// the copy to run is chosen once per call by what the processor offers (or forced to baseline).
#include <atomic>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define SV_HAVE_AVX2_CLONES 1
#define SV_TARGET_AVX2 __attribute__((target("avx2")))
#include <immintrin.h>
#else
#define SV_HAVE_AVX2_CLONES 0
#define SV_TARGET_AVX2
#endif

namespace Tessvane::Sorvantel::internal::kernels {

/// When set, every loop takes its baseline copy whatever the processor offers. Both copies
/// give the same bits; tests set it to cover the copy that processors without AVX2 run.
inline std::atomic<bool>& baselineOnly() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline bool cpuHasAvx2() {
#if SV_HAVE_AVX2_CLONES
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !baselineOnly().load(std::memory_order_relaxed);
#else
  return false;
#endif
}

#if SV_HAVE_AVX2_CLONES
/// How far ahead of its reads a hand-written vector loop asks for its operands: with several
/// instructions per vector, the processor alone has too few loads in flight to keep one core's
/// share of the memory bandwidth.
constexpr int kPrefetchBytes = 2048;

/// Asks for the cache line kPrefetchBytes after p. That address may lie past the end of the
/// buffer (a prefetch never faults), so it is formed as a number, not by pointer arithmetic.
inline __attribute__((always_inline)) void prefetchAhead(const void* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + kPrefetchBytes), _MM_HINT_T0);
}

/// AVX-512 byte permutations (VBMI), used by the 256-entry byte lookup.
inline bool cpuHasByteLookup() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return has && !baselineOnly().load(std::memory_order_relaxed);
}
#endif

}  // namespace Tessvane::Sorvantel::internal::kernels
