// Kernel throughput on volumes of 256^3 elements: every family through the real typed assignment, in place
// and into a separate image, on one thread and on all cores, each next to a plain streaming
// loop over the same arrays at the same thread count (for the swizzle, also a plain loop that
// copies the voxels with their channels reversed).
#include "expression/Instances.h"
#include "kernels/TypedAssignment.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace Tessvane;
using namespace Tessvane::Sorvantel;
// Each benchmark wraps its images in this leaf type, for the assignment target and for every
// operand alike, so the timings run through the same typed assignment that the library uses.
template <typename T>
using Leaf = Array<TypedImage<T>, T, false>;

// With one channel a volume holds 256 * 256 * 256 = 16,777,216 elements. make() divides the slice
// count by the channel count, so four channels give 256 * 256 * 64 voxels and the same 16,777,216
// elements.
constexpr int kEdge = 256;

// Gives the type segment of benchmark names. Any type other than float, double or unsigned short
// falls through to "uint8", so only the four types that main registers get names that tell them
// apart.
template <typename T>
const char* typeName() {
  if constexpr (std::is_same_v<T, float>) return "float";
  else if constexpr (std::is_same_v<T, double>) return "double";
  else if constexpr (std::is_same_v<T, unsigned short>) return "uint16";
  else return "uint8";
}

/// Three images of one type and channel count, made once and reused by every benchmark. Every
/// channel count has the same number of elements (fewer slices for more channels).
template <typename T>
struct Volumes {
  // a and b are the operands and c is the separate target. In-place benchmarks write into a, so
  // there a is both the target and the first operand; b is only ever read.
  std::unique_ptr<TypedImage<T>> a, b, c;

  // The function-local map builds each channel count's volumes on the first request, inside the
  // first benchmark that needs them, and keeps them for the whole process. std::map leaves
  // references to existing entries valid when later ones are inserted, so the returned reference
  // stays good.
  static Volumes& get(int channels) {
    static std::map<int, Volumes> cache;
    auto it = cache.find(channels);
    if (it == cache.end()) it = cache.emplace(channels, make(channels)).first;
    return it->second;
  }
  static Volumes make(int channels) {
    // For four channels the slice count is 256 / 4 = 64, and the channel count must divide kEdge
    // for the element count to stay 16,777,216.
    ImageDescriptor d(Utils::pixelTypeId<T>(), kEdge, kEdge, kEdge / channels, channels, 0.0, 1.0);
    Volumes v{std::make_unique<TypedImage<T>>(d), std::make_unique<TypedImage<T>>(d), std::make_unique<TypedImage<T>>(d)};
    // size() counts elements across all channels: the swizzle loops treat n / 4 of them as
    // four-channel voxels.
    const std::int64_t n = v.a->size();
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      // Bases around 1 and small exponents keep pow on its ordinary path.
      v.a->pointer()[i] = static_cast<T>(1 + i % 3);
      // b is 1 for i = 0..6 and 2 for i = 7..13, repeating every 14 elements, so it is never zero.
      v.b->pointer()[i] = static_cast<T>(1 + (i / 7) % 2);
      // Zeroing c writes every page of the separate target before any timing starts.
      v.c->pointer()[i] = T(0);
    }
    return v;
  }
};

// The benchmark bodies call this inside the timed lambda, so the cost of building the leaves is
// part of each measured iteration.
template <typename T>
Leaf<T> leafOf(TypedImage<T>& image) {
  return Leaf<T>(image, false, Nearest, ClampToEdge, BorderColor::Zero());
}

/// Streaming references: c = a + b (three arrays) and c = a + 1 (two), or the same in place.
template <typename T>
void streamAdd(T* SV_RESTRICT c, const T* SV_RESTRICT a, const T* SV_RESTRICT b, std::int64_t n, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static)
  // The cast brings the sum back to T, because uint8 and uint16 operands are promoted to int
  // before the add. This loop reads two arrays and writes one, which matches the 3 * size *
  // sizeof(T) bytes that the three-array benchmarks report.
  for (std::int64_t i = 0; i < n; ++i) c[i] = static_cast<T>(a[i] + b[i]);
}
template <typename T>
void streamAddInPlace(T* SV_RESTRICT a, const T* SV_RESTRICT b, std::int64_t n, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static)
  // Only two distinct arrays are touched, yet the benchmark still reports three arrays of traffic,
  // the same count as the separate form.
  for (std::int64_t i = 0; i < n; ++i) a[i] = static_cast<T>(a[i] + b[i]);
}
template <typename T>
void streamIncrement(T* SV_RESTRICT c, const T* SV_RESTRICT a, std::int64_t n, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static)
  // Reads one array and writes one, which matches the two-array byte count of stream2.
  for (std::int64_t i = 0; i < n; ++i) c[i] = static_cast<T>(a[i] + T(1));
}
template <typename T>
void streamIncrementInPlace(T* SV_RESTRICT a, std::int64_t n, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static)
  for (std::int64_t i = 0; i < n; ++i) a[i] = static_cast<T>(a[i] + T(1));
}

/// Streaming reference of the swizzle: voxels of four channels copied with the channels reversed,
/// written as a plain loop.
template <typename T>
void streamPermute(T* SV_RESTRICT c, const T* SV_RESTRICT a, std::int64_t voxels, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static)
  // The loop assumes each voxel's four channels sit next to each other, so voxel v occupies
  // elements 4v to 4v + 3.
  for (std::int64_t v = 0; v < voxels; ++v) {
    const T* s = a + 4 * v;
    T* d = c + 4 * v;
    d[0] = s[3];
    d[1] = s[2];
    d[2] = s[1];
    d[3] = s[0];
  }
}
template <typename T>
void streamPermuteInPlace(T* a, std::int64_t voxels, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static)
  for (std::int64_t v = 0; v < voxels; ++v) {
    T* p = a + 4 * v;
    // Source and destination are the same memory here, so all four values are read before any is
    // written. Writing p[0] first would lose the x0 that p[3] needs. That is also why this pointer
    // carries no restrict qualifier.
    const T x0 = p[0], x1 = p[1], x2 = p[2], x3 = p[3];
    p[0] = x3;
    p[1] = x2;
    p[2] = x1;
    p[3] = x0;
  }
}

/// Runs `body` under the benchmark loop with `threads` as the runtime's default team size,
/// counting `arrays` arrays of the volume as bytes moved per iteration.
void timed(benchmark::State& state, int threads, std::int64_t bytesPerIteration, const std::function<void()>& body) {
  // Both the kernel assignments and this function read the runtime's default team size. The
  // function sets that default to `threads` for the run and restores the saved value afterwards,
  // so the next benchmark starts from the process default.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  // The warm-up call runs outside the measured loop, so first-touch page faults and thread-team
  // start-up stay out of the timings.
  body();  // warm up: pages touched, team started
  for (auto _ : state) {
    body();
    // Makes the stores observable to the compiler, so it cannot drop the body's writes as dead.
    benchmark::ClobberMemory();
  }
  // For example, a three-array float benchmark reports 3 * 16,777,216 * 4 = 201,326,592 bytes for
  // each iteration.
  state.SetBytesProcessed(state.iterations() * bytesPerIteration);
  state.counters["threads"] = threads;
  omp_set_num_threads(saved);
}

template <typename T, typename Op>
void registerImageOp(const char* family, int threads) {
  // Each family is registered twice, once with a separate target and once in place, under names
  // such as "add/float/separate/threads:1".
  for (bool inPlace : {false, true}) {
    const std::string name = std::string(family) + "/" + typeName<T>() + (inPlace ? "/inplace" : "/separate") +
                             "/threads:" + std::to_string(threads);
    // The lambda captures inPlace and threads by value, because it runs from main's
    // RunSpecifiedBenchmarks long after this loop has ended.
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
      Volumes<T>& v = Volumes<T>::get(1);
      // Counts three arrays: a and b are read and the target is written, even when the target is a
      // itself.
      const std::int64_t bytes = 3 * v.a->size() * static_cast<std::int64_t>(sizeof(T));
      TypedImage<T>& target = inPlace ? *v.a : *v.c;
      timed(state, threads, bytes, [&] {
        Leaf<T> dst = leafOf(target);
        // Builds the binary node over the leaves of a and b and assigns it through the target
        // leaf. In the in-place form, a is both read and overwritten on every iteration.
        dst = internal::BinaryOpTpl<Op, Leaf<T>, Leaf<T>>(leafOf(*v.a), leafOf(*v.b), Op());
      });
    })->UseRealTime()->Unit(benchmark::kMillisecond);
  }
}

template <typename T, typename Node>
void registerOneOperand(const char* family, int threads, std::function<Node(const Leaf<T>&)> makeNode) {
  for (bool inPlace : {false, true}) {
    const std::string name = std::string(family) + "/" + typeName<T>() + (inPlace ? "/inplace" : "/separate") +
                             "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
      Volumes<T>& v = Volumes<T>::get(1);
      const std::int64_t bytes = 2 * v.a->size() * static_cast<std::int64_t>(sizeof(T));
      TypedImage<T>& target = inPlace ? *v.a : *v.c;
      timed(state, threads, bytes, [&] {
        Leaf<T> dst = leafOf(target);
        dst = makeNode(leafOf(*v.a));
      });
    })->UseRealTime()->Unit(benchmark::kMillisecond);
  }
}

template <typename T>
void registerStreams(int threads, int channels, const char* suffix) {
  for (bool inPlace : {false, true}) {
    const std::string tail = std::string("/") + typeName<T>() + suffix + (inPlace ? "/inplace" : "/separate") +
                             "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(("stream3" + tail).c_str(), [=](benchmark::State& state) {
      Volumes<T>& v = Volumes<T>::get(channels);
      // n counts every element, so the element-wise loops do not depend on the channel layout.
      const std::int64_t n = v.a->size();
      timed(state, threads, 3 * n * static_cast<std::int64_t>(sizeof(T)), [&] {
        if (inPlace) streamAddInPlace(v.a->pointer(), v.b->pointer(), n, threads);
        else streamAdd(v.c->pointer(), v.a->pointer(), v.b->pointer(), n, threads);
      });
    })->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("stream2" + tail).c_str(), [=](benchmark::State& state) {
      Volumes<T>& v = Volumes<T>::get(channels);
      const std::int64_t n = v.a->size();
      timed(state, threads, 2 * n * static_cast<std::int64_t>(sizeof(T)), [&] {
        if (inPlace) streamIncrementInPlace(v.a->pointer(), n, threads);
        else streamIncrement(v.c->pointer(), v.a->pointer(), n, threads);
      });
    })->UseRealTime()->Unit(benchmark::kMillisecond);
  }
}

template <typename T>
void registerType(int threads) {
  // The one-channel references come first, so each type's plain loops sit beside its kernel
  // families in the output.
  registerStreams<T>(threads, 1, "");
  registerImageOp<T, ImgOps::add>("add", threads);
  registerImageOp<T, ImgOps::minus>("minus", threads);
  registerImageOp<T, ImgOps::mult>("mult", threads);
  registerImageOp<T, ImgOps::divideIfNotZero>("divideIfNotZero", threads);
  registerImageOp<T, ImgOps::pow>("pow", threads);
  // Every scalar family pairs the one-channel image leaf with a float Scalar. The float scalar
  // type stays the same whatever T is, so scalarMult multiplies uint8 elements by 1.5f as well.
  auto scalar = [&](const char* family, auto op, float value) {
    using Op = decltype(op);
    using Node = internal::BinaryOpTpl<Op, Leaf<T>, Scalar<float>>;
    // value is captured by copy into the factory, which outlives this helper call.
    registerOneOperand<T, Node>(family, threads, [value](const Leaf<T>& l) { return Node(l, Scalar<float>(value), Op()); });
  };
  scalar("scalarAdd", ImgOps::add(), 2.0f);
  scalar("scalarMinus", ImgOps::minus(), 1.0f);
  scalar("scalarMult", ImgOps::mult(), 1.5f);
  scalar("scalarDivide", ImgOps::divide(), 3.0f);
  scalar("scalarPow", ImgOps::pow(), 1.5f);
  using Neg = internal::UnaryOpTpl<ImgOps::unaryMinus, Leaf<T>>;
  using Abs = internal::UnaryOpTpl<ImgOps::abs, Leaf<T>>;
  // The unary families read only a, so they use the two-array byte count through
  // registerOneOperand.
  registerOneOperand<T, Neg>("unaryMinus", threads, [](const Leaf<T>& l) { return Neg(l); });
  registerOneOperand<T, Abs>("abs", threads, [](const Leaf<T>& l) { return Abs(l); });
}

template <typename T>
void registerSwizzle(int threads) {
  // The "x4" suffix marks the four-channel volumes in every swizzle and reference name.
  const std::string type = std::string(typeName<T>()) + "x4";
  registerStreams<T>(threads, 4, "x4");
  using Node = internal::ChannelSwizzleViewTpl<Leaf<T>>;
  for (bool inPlace : {false, true}) {
    const std::string reference =
        "streamPermute/" + type + (inPlace ? "/inplace" : "/separate") + "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(reference.c_str(), [=](benchmark::State& state) {
      Volumes<T>& v = Volumes<T>::get(4);
      const std::int64_t n = v.a->size();
      timed(state, threads, 2 * n * static_cast<std::int64_t>(sizeof(T)), [&] {
        // For example, 16,777,216 elements make 4,194,304 voxels of four channels.
        if (inPlace) streamPermuteInPlace(v.a->pointer(), n / 4, threads);
        else streamPermute(v.c->pointer(), v.a->pointer(), n / 4, threads);
      });
    })->UseRealTime()->Unit(benchmark::kMillisecond);
    const std::string name = "swizzle/" + type + (inPlace ? "/inplace" : "/separate") + "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
      Volumes<T>& v = Volumes<T>::get(4);
      // Counts two arrays: a is read and the target is written.
      const std::int64_t bytes = 2 * v.a->size() * static_cast<std::int64_t>(sizeof(T));
      TypedImage<T>& target = inPlace ? *v.a : *v.c;
      timed(state, threads, bytes, [&] {
        Leaf<T> dst = leafOf(target);
        // The channel order 3, 2, 1, 0 is the reversal that streamPermute writes out by hand.
        dst = Node(leafOf(*v.a), {3, 2, 1, 0});
      });
    })->UseRealTime()->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registers every family twice: once with a single thread and once with as many threads as the
  // runtime reports processors.
  const int all = omp_get_num_procs();
  for (int threads : {1, all}) {
    registerType<float>(threads);
    registerType<double>(threads);
    registerType<unsigned short>(threads);
    registerType<unsigned char>(threads);
    registerSwizzle<float>(threads);
    registerSwizzle<double>(threads);
    registerSwizzle<unsigned short>(threads);
    registerSwizzle<unsigned char>(threads);
  }
  benchmark::Initialize(&argc, argv);
  // Arguments that the benchmark library did not consume make the program exit with status 1
  // before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
