// Verifies the block power against the C library's pow bit for bit on a large number of inputs:
// random bit patterns, the ranges images meet, bases near 1 with large exponents, results near
// overflow and underflow, and every pair of special values. Exits non-zero on any mismatch.
#include "kernels/Power.h"

#include <omp.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

namespace power = Tessvane::Sorvantel::internal::kernels::power;

// Inputs per block. It also sizes the per-thread stack buffers, and the scalar-exponent blocks
// split it into two halves of 256.
constexpr int kBlock = 512;

/// splitmix64: a fast generator, seeded per block so that any thread count gives the same inputs.
struct Random {
  std::uint64_t s;
  // Each call advances s, so the seed alone fixes the whole sequence that follows.
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits and scales them by 2^-53, giving evenly spaced values in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }  // [0, 1)
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
  // Reinterprets 64 random bits as a double, so NaNs, infinities, subnormals and negative zero all
  // turn up.
  double bits() {
    const std::uint64_t b = next();
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
  }
};

const double kSpecials[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0, 3.0, -3.0, 0.1, 10.0, -8.0, 1.5, -1.5,
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                            0x1p-1022, 0x1.fffffffffffffp-1023, std::numeric_limits<double>::max(),
                            -std::numeric_limits<double>::max(), 0x1.0000000000001p+0, 0x1.fffffffffffffp-1,
                            1023.0, 1024.0, -1074.0, -1075.0, 0x1p52, 0x1p53 + 2, 0x1p63, 1e300, 1e-300};
constexpr int kSpecialCount = sizeof(kSpecials) / sizeof(kSpecials[0]);

/// One way of drawing inputs; each block of the run uses one of them. With `keepsProduct`, a
/// block with one scalar exponent moves each base so that y log x keeps its drawn value.
struct Source {
  const char* name;
  bool keepsProduct;
  // Fills n bases into x and n exponents into y from the block's generator.
  void (*fill)(Random&, double* x, double* y, int n);
};

const Source kSources[] = {
    {"random bit patterns", false, [](Random& r, double* x, double* y, int n) {
       for (int k = 0; k < n; ++k) {
         x[k] = r.bits();
         y[k] = r.bits();
       }
     }},
    {"positive normal bases, exponents 2^-30..2^6", false, [](Random& r, double* x, double* y, int n) {
       for (int k = 0; k < n; ++k) {
         // The mantissa lies in [1, 2) and the binary exponent is next() % 2045 - 1022, which
         // ranges over -1022..1022, so every base is a positive normal number.
         x[k] = std::ldexp(r.between(1.0, 2.0), static_cast<int>(r.next() % 2045) - 1022);
         // The binary exponent ranges over -30..6, so magnitudes run from 2^-30 up to just below
         // 2^7, with a random sign.
         y[k] = std::ldexp(r.between(1.0, 2.0), static_cast<int>(r.next() % 37) - 30) * ((r.next() & 1) ? -1 : 1);
       }
     }},
    {"image values: integer and small real bases, exponents -8..8", false, [](Random& r, double* x, double* y, int n) {
       for (int k = 0; k < n; ++k) {
         const std::uint64_t pick = r.next();
         // Odd draws take the top 16 bits as a whole number in 0..65535; even draws take a real in
         // [0, 4).
         x[k] = (pick & 1) ? static_cast<double>(pick >> 48) : r.between(0.0, 4.0);
         y[k] = r.between(-8.0, 8.0);
       }
     }},
    {"bases near 1, y log x in -750..715", true, [](Random& r, double* x, double* y, int n) {
       for (int k = 0; k < n; ++k) {
         // The scale 2^-(m+1), with m in 0..51, puts |d| below 2^-1 down to below 2^-52, so x
         // ranges from far from 1 to within a few units of 1.
         const double d = std::ldexp(r.between(-1.0, 1.0), -static_cast<int>(r.next() % 52) - 1);
         x[k] = 1.0 + d;
         const double e = r.between(-750.0, 715.0);
         const double l = std::log(x[k]);
         // y = e / log x makes y log x come out near the drawn e. When x rounds to exactly 1, log
         // x is 0 and the exponent is random bits instead.
         y[k] = l != 0.0 ? e / l : r.bits();
       }
     }},
    {"results near overflow and underflow", true, [](Random& r, double* x, double* y, int n) {
       for (int k = 0; k < n; ++k) {
         x[k] = std::exp(r.between(-30.0, 30.0));
         // The products lie near the ends of the range of exp in double, which overflows just
         // above 709 and underflows below about -745.
         const double e = (r.next() & 1) ? r.between(695.0, 712.0) : r.between(-748.0, -690.0);
         const double l = std::log(x[k]);
         y[k] = l != 0.0 ? e / l : 1.0;
       }
     }},
    {"special values against specials and random exponents", false, [](Random& r, double* x, double* y, int n) {
       for (int k = 0; k < n; ++k) {
         x[k] = kSpecials[r.next() % kSpecialCount];
         y[k] = (r.next() & 1) ? kSpecials[r.next() % kSpecialCount] : r.between(-1100.0, 1100.0);
         // A quarter of the time base and exponent trade places, so special values also appear as
         // exponents.
         if (r.next() % 4 == 0) std::swap(x[k], y[k]);
         if (r.next() % 8 == 0) y[k] = std::nearbyint(y[k]);  // integral exponents for negative bases
       }
     }},
};
constexpr int kSourceCount = sizeof(kSources) / sizeof(kSources[0]);

// Tallies kept per source: inputs checked, inputs the vector path handed to the library, and bit
// mismatches.
struct Counts {
  std::int64_t inputs = 0, handedOver = 0, mismatches = 0;
};

// The vector path itself, whatever the process's library decision says, so that a release of
// the library can be checked before the decision accepts it (kernels/PowerLibrary.cpp).
int vectorBlock(const double* x, const double* y, double* out, int n) {
#if SV_POWER_HAVE_VECTOR
  // The template flag selects between per-element exponents, read from y, and one scalar exponent
  // read from *y.
  return power::avx2::powerRange<false>(x, y, out, n);
#else
  return power::powerBlock(true, x, y, out, n);
#endif
}
int vectorBlockScalarExponent(const double* x, double y, double* out, int n) {
#if SV_POWER_HAVE_VECTOR
  return power::avx2::powerRange<true>(x, &y, out, n);
#else
  return power::powerBlockScalarExponent(true, x, y, out, n);
#endif
}

// Two NaNs match whatever their sign or payload. Everything else must match bit for bit, so +0
// against -0 counts as a mismatch.
bool sameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double requested = argc > 1 ? std::atof(argv[1]) : 1e9;
  // The requested count is rounded up to whole blocks: 1000 inputs give ceil(1000 / 512) = 2
  // blocks, which is 1024 inputs.
  const std::int64_t blocks = static_cast<std::int64_t>(std::ceil(requested / kBlock));
  if (!power::vectorCopyAvailable()) {
    std::printf("this processor lacks AVX2 or FMA: every power is the library's own call, nothing to verify\n");
    return 77;
  }
  std::printf("this process's pow %s the vector path in the kernels; verifying the vector path itself\n",
              power::libraryPowAllowsVector() ? "allows" : "does not allow");
  std::printf("verifying %" PRId64 " inputs on %d threads\n", blocks * kBlock, omp_get_max_threads());
  std::vector<Counts> perSource(kSourceCount);
  std::int64_t printed = 0;
  const auto start = std::chrono::steady_clock::now();
#pragma omp parallel
  {
    // Each thread counts into its own vector and merges once at the end, so the counting in the
    // hot loop takes no lock.
    std::vector<Counts> mine(kSourceCount);
    double x[kBlock], y[kBlock], got[kBlock], half[kBlock];
#pragma omp for schedule(dynamic, 256)
    for (std::int64_t b = 0; b < blocks; ++b) {
      // The seed depends only on the block index, so a block's inputs are the same whichever
      // thread runs it and whatever the thread count.
      Random r{static_cast<std::uint64_t>(b) * 0x2545F4914F6CDD1Dull + 1};
      // Blocks cycle through the sources in order, and so does the even/odd exponent mode. Because
      // the source count is even, each source always gets the same mode; with 6 sources, source 0
      // always uses image exponents.
      const int s = static_cast<int>(b % kSourceCount);
      kSources[s].fill(r, x, y, kBlock);
      Counts& c = mine[s];
      c.inputs += kBlock;
      // Image exponents for even blocks, one scalar exponent per half block for odd ones.
      if (b % 2 == 0) {
        c.handedOver += vectorBlock(x, y, got, kBlock);
      } else {
        for (int k = 0; k < kBlock; ++k) {
          // The first half of the block shares y[0] as its exponent and the second half shares
          // y[256].
          const double scalar = y[k < kBlock / 2 ? 0 : kBlock / 2];
          if (kSources[s].keepsProduct) {
            // moved = exp(log x * y / scalar) gives scalar * log(moved) = y log x, which keeps the
            // drawn product. A result that is zero, infinite or NaN leaves x as drawn.
            const double moved = std::exp(std::log(x[k]) * y[k] / scalar);
            if (moved > 0.0 && moved < std::numeric_limits<double>::infinity()) x[k] = moved;
          }
          y[k] = scalar;
        }
        c.handedOver += vectorBlockScalarExponent(x, y[0], got, kBlock / 2);
        c.handedOver += vectorBlockScalarExponent(x + kBlock / 2, y[kBlock / 2], half, kBlock / 2);
        std::memcpy(got + kBlock / 2, half, sizeof(double) * (kBlock / 2));
      }
      for (int k = 0; k < kBlock; ++k) {
        // The reference takes the same x and y that the vector path received, including any moved
        // bases.
        const double want = std::pow(x[k], y[k]);
        if (sameBits(got[k], want)) continue;
        ++c.mismatches;
#pragma omp critical
        // printed is shared and is changed only inside the critical section. Only the first 20
        // mismatches are printed, but every one is counted.
        if (printed++ < 20)
          std::printf("MISMATCH pow(%a, %a): got %a, library %a (%s)\n", x[k], y[k], got[k], want, kSources[s].name);
      }
    }
#pragma omp critical
    for (int s = 0; s < kSourceCount; ++s) {
      perSource[s].inputs += mine[s].inputs;
      perSource[s].handedOver += mine[s].handedOver;
      perSource[s].mismatches += mine[s].mismatches;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Counts total;
  std::printf("%-58s %14s %14s %8s %10s\n", "source", "inputs", "to library", "share", "mismatches");
  for (int s = 0; s < kSourceCount; ++s) {
    const Counts& c = perSource[s];
    std::printf("%-58s %14" PRId64 " %14" PRId64 " %7.2f%% %10" PRId64 "\n", kSources[s].name, c.inputs, c.handedOver,
                100.0 * static_cast<double>(c.handedOver) / static_cast<double>(c.inputs), c.mismatches);
    total.inputs += c.inputs;
    total.handedOver += c.handedOver;
    total.mismatches += c.mismatches;
  }
  std::printf("%-58s %14" PRId64 " %14" PRId64 " %7.2f%% %10" PRId64 "\n", "all", total.inputs, total.handedOver,
              100.0 * static_cast<double>(total.handedOver) / static_cast<double>(total.inputs), total.mismatches);
  std::printf("time %.1f s\n", seconds);
  // Any mismatch in any source makes the exit status 1.
  return total.mismatches == 0 ? 0 : 1;
}
