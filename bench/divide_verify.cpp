// Verifies the zero-guarded division of 16-bit unsigned images against the double steps for every
// one of the 2^32 pairs of operands, into a separate image and in place, on the path the kernels
// take on this processor. Exits non-zero on any mismatch.
#include "kernels/IntegerDivide.h"

#include <omp.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

namespace kernels = Tessvane::Sorvantel::internal::kernels;
using Divide = kernels::IntegerDivide<unsigned short, unsigned short>;

/// The double steps with unit decodings and encoding: x / y (0 for y = 0), rounded half away from
/// zero, the low 16 bits of the 32-bit integer.
unsigned short expected(int x, int y) {
  const double r = y == 0 ? 0.0 : static_cast<double>(x) / static_cast<double>(y);
  const auto whole = static_cast<std::int32_t>(std::round((r + 0.0) * 1.0));
  return static_cast<unsigned short>(static_cast<std::uint32_t>(whole));
}

}  // namespace

int main() {
  const bool avx2 = kernels::cpuHasAvx2();
  std::printf("verifying all 2^32 pairs of 16-bit operands on the %s path, %d threads\n",
              avx2 ? "AVX2 (approximate reciprocal)" : "baseline (float quotient)", omp_get_max_threads());
  std::int64_t mismatches = 0, printed = 0;
  const auto start = std::chrono::steady_clock::now();
#pragma omp parallel reduction(+ : mismatches)
  {
    std::vector<unsigned short> lhs(65536), rhs(65536), out(65536), want(65536);
    for (int y = 0; y < 65536; ++y) rhs[y] = static_cast<unsigned short>(y);
#pragma omp for schedule(dynamic, 64)
    for (int x = 0; x < 65536; ++x) {
      for (int y = 0; y < 65536; ++y) want[y] = expected(x, y);
      for (bool inPlace : {false, true}) {
        lhs.assign(65536, static_cast<unsigned short>(x));
        unsigned short* dst = inPlace ? lhs.data() : out.data();
        Divide::tryRun(avx2, dst, lhs.data(), rhs.data(), 65536, kernels::Decoding{}, kernels::Decoding{},
                       kernels::Encoding{0.0, 1.0});
        for (int y = 0; y < 65536; ++y) {
          if (dst[y] == want[y]) continue;
          ++mismatches;
#pragma omp critical
          if (printed++ < 20)
            std::printf("MISMATCH %d / %d%s: got %d, expected %d\n", x, y, inPlace ? " in place" : "", dst[y], want[y]);
        }
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%" PRId64 " pairs twice (separate and in place), %" PRId64 " mismatches, %.1f s\n",
              std::int64_t{1} << 32, mismatches, seconds);
  return mismatches == 0 ? 0 : 1;
}
