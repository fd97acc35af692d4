// The power families through the typed assignment, next to the same kernels with one library
// call per element and a plain loop of library calls, interleaved in one run, on one core and on
// all cores. Prints a Markdown table of medians, spreads and same-run ratios.
#include "expression/Instances.h"
#include "kernels/TypedAssignment.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Tessvane;
using namespace Tessvane::Sorvantel;
namespace kernels = Tessvane::Sorvantel::internal::kernels;
// The exponent image is float whatever T is, so the same alias serves as Leaf<float> for the
// exponent operand.
template <typename T>
using Leaf = Array<TypedImage<T>, T, false>;

// Changed only by the second command-line argument, before any image is made. The default 128
// gives 256 * 256 * 128 = 8,388,608 elements per image.
int gSlices = 128;
constexpr int kEdge = 256;

template <typename T>
Leaf<T> leafOf(TypedImage<T>& image) {
  return Leaf<T>(image, false, Nearest, ClampToEdge, BorderColor::Zero());
}

template <typename T>
std::unique_ptr<TypedImage<T>> makeImage() {
  ImageDescriptor d(Utils::pixelTypeId<T>(), kEdge, kEdge, gSlices, 1, 0.0, 1.0);
  return std::make_unique<TypedImage<T>>(d);
}

// Takes the vector by value, so sorting does not reorder the caller's samples. An even count
// averages the two middle values, so {1, 2, 3, 4} gives 2.5. The vector must not be empty.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Measures wall time in milliseconds on the steady clock, so clock adjustments cannot distort a
// run.
double millisecondsOf(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

/// The exponent of element i: an image element or one scalar.
struct Exponent {
  const float* image;
  double scalar;
  // A null image selects the scalar, which is then the same for every element.
  double at(std::int64_t i) const { return image != nullptr ? static_cast<double>(image[i]) : scalar; }
};

// One table line. The three vectors hold one time per round in round order, so index i of each
// vector comes from the same round. handedOver is a fraction between 0 and 1.
struct Row {
  std::string family, type;
  int threads;
  double handedOver;
  std::vector<double> kernel, libraryKernel, plainLoop;
};

/// Times the kernel as built (vector path), the same kernel on its library path, and a plain
/// loop of library calls, interleaved, `rounds` times each.
template <typename T, typename Node>
Row measure(const std::string& family, const char* type, int threads, int rounds, TypedImage<T>& base, TypedImage<T>& target,
            const std::function<Node()>& makeNode, const Exponent exponent) {
  Row row{family, type, threads, 0.0, {}, {}, {}};
  const std::int64_t n = base.size();
  const T* a = base.pointer();
  T* out = target.pointer();
  // Setting the baselineOnly flag forces the kernel onto its library path. The flag goes back to
  // false after each run, so the vector-path runs and later rows are not affected. The team size
  // is set here because the assignment uses the runtime default.
  auto runKernel = [&](bool library) {
    kernels::baselineOnly().store(library);
    omp_set_num_threads(threads);
    Leaf<T> dst = leafOf(target);
    dst = makeNode();
    kernels::baselineOnly().store(false);
  };
  // Does the same per-element work as the kernel: reads the element as double, calls std::pow, and
  // converts the result back to T.
  auto runPlain = [&] {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::int64_t i = 0; i < n; ++i)
      out[i] = kernels::convertToElement<T>(std::pow(kernels::readElement(a[i]), exponent.at(i)));
  };
  // Each variant runs once untimed before the measured rounds.
  runKernel(false);  // warm up: pages touched, team started
  runKernel(true);
  runPlain();
  // The three variants alternate within each round, so drift in clock speed or load affects all of
  // them alike.
  for (int r = 0; r < rounds; ++r) {
    row.kernel.push_back(millisecondsOf([&] { runKernel(false); }));
    row.libraryKernel.push_back(millisecondsOf([&] { runKernel(true); }));
    row.plainLoop.push_back(millisecondsOf(runPlain));
  }
  // Share of elements the vector path hands to the library, on the first million.
  const int sample = static_cast<int>(std::min<std::int64_t>(n, 1 << 20));
  std::vector<double> x(sample), y(sample), r(sample);
  for (int i = 0; i < sample; ++i) {
    x[i] = kernels::readElement(a[i]);
    y[i] = exponent.at(i);
  }
  int handed = 0;
  // Goes through the sample in blocks of 512; the last block is shorter when the sample is not a
  // multiple of 512. The returned counts are summed.
  for (int i = 0; i < sample; i += 512)
    handed += kernels::power::powerBlock(true, x.data() + i, y.data() + i, r.data() + i, std::min(512, sample - i));
  // For example, 10,486 elements handed over out of 1,048,576 prints as 1.0%.
  row.handedOver = static_cast<double>(handed) / sample;
  return row;
}

void printRow(const Row& r) {
  std::vector<double> vsLibrary, vsPlain;
  // Ratios are taken round by round, library or plain time over kernel time, so a value above 1
  // means the kernel was faster in that round.
  for (std::size_t i = 0; i < r.kernel.size(); ++i) {
    vsLibrary.push_back(r.libraryKernel[i] / r.kernel[i]);
    vsPlain.push_back(r.plainLoop[i] / r.kernel[i]);
  }
  auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  auto hi = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("| %s | %s | %d | %.1f (%.1f-%.1f) | %.1f (%.1f-%.1f) | %.1f (%.1f-%.1f) | %.2fx (%.2f-%.2f) | %.2fx (%.2f-%.2f) | %.1f%% |\n",
              r.family.c_str(), r.type.c_str(), r.threads, medianOf(r.kernel), lo(r.kernel), hi(r.kernel),
              medianOf(r.libraryKernel), lo(r.libraryKernel), hi(r.libraryKernel), medianOf(r.plainLoop),
              lo(r.plainLoop), hi(r.plainLoop), medianOf(vsLibrary), lo(vsLibrary), hi(vsLibrary), medianOf(vsPlain),
              lo(vsPlain), hi(vsPlain), 100.0 * r.handedOver);
  // Flushing makes each row appear while the slower multi-thread runs are still going.
  std::fflush(stdout);
}

template <typename T>
void run(const char* type, int threads, int rounds) {
  // The fixed seed gives the same inputs on every run of the program. The fill is sequential
  // because the generator is.
  std::mt19937_64 rng(42);
  auto base = makeImage<T>();
  auto target = makeImage<T>();
  auto exponent = makeImage<float>();
  const std::int64_t n = base->size();
  for (std::int64_t i = 0; i < n; ++i) {
    // Intensities of each kind: reals in [0, 1000), whole numbers over the integer range.
    if constexpr (std::is_floating_point_v<T>)
      base->pointer()[i] = static_cast<T>(std::uniform_real_distribution<double>(0.0, 1000.0)(rng));
    else
      base->pointer()[i] = static_cast<T>(rng());
    // Exponents are drawn from [0.2, 3.0). The scalar row uses 2.2 from that range.
    exponent->pointer()[i] = std::uniform_real_distribution<float>(0.2f, 3.0f)(rng);
    target->pointer()[i] = T(0);
  }
  const float scalar = 2.2f;
  const float* e = exponent->pointer();
  using ImageNode = internal::BinaryOpTpl<ImgOps::pow, Leaf<T>, Leaf<float>>;
  using ScalarNode = internal::BinaryOpTpl<ImgOps::pow, Leaf<T>, Scalar<float>>;
  printRow(measure<T, ImageNode>(
      "pow (float exponent image)", type, threads, rounds, *base, *target,
      [&] { return ImageNode(leafOf(*base), leafOf(*exponent), ImgOps::pow()); },
      Exponent{e, 0.0}));
  printRow(measure<T, ScalarNode>(
      "pow (scalar 2.2)", type, threads, rounds, *base, *target,
      [&] { return ScalarNode(leafOf(*base), Scalar<float>(scalar), ImgOps::pow()); },
      Exponent{nullptr, static_cast<double>(scalar)}));
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument is the number of rounds (default 9), and the second overrides the slice
  // count.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  if (argc > 2) gSlices = std::atoi(argv[2]);
  const int all = omp_get_num_procs();
  std::printf("%d x %d x %d elements, %d interleaved rounds; vector path %s\n\n", kEdge, kEdge, gSlices, rounds,
              kernels::power::vectorCopyAvailable() ? "available" : "unavailable");
  std::printf("| family | type | threads | kernel ms | library-path kernel ms | plain library loop ms | "
              "speed-up vs library path | speed-up vs plain loop | handed to library |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (int threads : {1, all}) {
    run<float>("float", threads, rounds);
    run<double>("double", threads, rounds);
    run<unsigned short>("uint16", threads, rounds);
    run<unsigned char>("uint8", threads, rounds);
  }
  return 0;
}
