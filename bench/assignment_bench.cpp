// Cost of the image-set assignment around the kernels: a set of float images plus a scalar, out
// of place (no image shared), against the typed assignment of the same images alone. And on a set
// whose images all have GPU copies of their own, in place on the host's GL device: the whole
// assignment, and the look for graphics targets over shared CPU buffers alone. And the host's
// image calls that the assignment makes, on an image with and without a GPU copy.
#include "assignment/Assignment.h"
#include "assignment/SharingPlan.h"
#include "kernels/TypedAssignment.h"

#include <tessvane/core/Image.h>
#include <tessvane/core/SharedImageSet.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace Tessvane;
using namespace Tessvane::Sorvantel;

/// An input set and a target set of `count` float images of edge x edge x slices, made once.
struct Sets {
  std::unique_ptr<SharedImageSet> input, target;

  static Sets& get(int count, int edge, int slices) {
    static std::map<std::tuple<int, int, int>, Sets> cache;
    const auto key = std::make_tuple(count, edge, slices);
    auto it = cache.find(key);
    if (it == cache.end()) {
      Sets sets{std::make_unique<SharedImageSet>(), nullptr};
      for (int i = 0; i < count; ++i) {
        auto image = std::make_shared<SharedImage>(ImageDescriptor(Float, edge, edge, slices, 1, 0.0, 1.0));
        auto& mem = dynamic_cast<TypedImage<float>&>(*image->mem());
        for (long long k = 0; k < mem.size(); ++k) mem.pointer()[k] = static_cast<float>(k % 7);
        sets.input->add(image);
      }
      sets.target = sets.input->clone();
      it = cache.emplace(key, std::move(sets)).first;
    }
    return it->second;
  }
};

/// The host-level path: the image-set assignment of input + 2.5 into the target set.
void hostLevel(benchmark::State& state) {
  Sets& sets = Sets::get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                         static_cast<int>(state.range(2)));
  for (auto _ : state) {
    Array<SharedImageSet, void, false> target(*sets.target, false, Nearest, ClampToEdge, BorderColor::Zero());
    const Array<SharedImageSet, void, false> input(*sets.input, false, Nearest, ClampToEdge, BorderColor::Zero());
    target = input + 2.5f;
    benchmark::ClobberMemory();
  }
}

/// The kernel alone: the typed assignment of every image in turn, as the tasks run it.
void kernelAlone(benchmark::State& state) {
  Sets& sets = Sets::get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                         static_cast<int>(state.range(2)));
  using Leaf = Array<TypedImage<float>, float, false>;
  for (auto _ : state) {
    for (int i = 0; i < sets.input->size(); ++i) {
      auto& in = dynamic_cast<TypedImage<float>&>(*sets.input->get(i)->mem());
      auto& out = dynamic_cast<TypedImage<float>&>(*sets.target->get(i)->mem());
      Leaf target(out, false, Nearest, ClampToEdge, BorderColor::Zero());
      const Leaf operand(in, false, Nearest, ClampToEdge, BorderColor::Zero());
      target = internal::BinaryOpTpl<ImgOps::add, Leaf, Scalar<float>>(operand, Scalar<float>(2.5f), ImgOps::add());
    }
    benchmark::ClobberMemory();
  }
}

/// What the assignment adds for sets that share no image: the sharing plan over the same sets.
void sharingPlanOnly(benchmark::State& state) {
  Sets& sets = Sets::get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                         static_cast<int>(state.range(2)));
  std::vector<internal::assign::EvaluationImages> evaluations(static_cast<size_t>(sets.input->size()));
  for (int i = 0; i < sets.input->size(); ++i) {
    auto& e = evaluations[static_cast<size_t>(i)];
    e.index = i;
    e.target = sets.target->get(i);
    e.operands[0].image = sets.input->get(i);
    e.operandCount = 1;
  }
  for (auto _ : state) {
    internal::assign::SharingPlan plan(evaluations);
    benchmark::DoNotOptimize(plan.hasSecondGroup());
  }
}

/// A set of `count` float images of edge x edge x slices, each with a GPU copy of its own, made once.
SharedImageSet& withGpuCopies(int count, int edge, int slices) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<SharedImageSet>> cache;
  auto& set = cache[std::make_tuple(count, edge, slices)];
  if (!set) {
    set = Sets::get(count, edge, slices).input->clone();
    for (int i = 0; i < count; ++i) set->get(i)->attachGl(std::make_shared<GlImage>());
  }
  return *set;
}

/// In place on the GL device: target = target + 2.5, every attempt accepted. range(3) = 1: the
/// GPU copies are made current before each assignment (outside the timing); 0: they stay newer
/// from the assignment before, as in a chain of computes. Either way each image is asked for its
/// buffer's address, which copies nothing back.
void gpuCopiesInPlace(benchmark::State& state) {
  SharedImageSet& set = withGpuCopies(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                      static_cast<int>(state.range(2)));
  const bool current = state.range(3) == 1;
  Array<SharedImageSet, void, false> target(set, false, Nearest, ClampToEdge, BorderColor::Zero());
  const Array<SharedImageSet, void, false> input(set, false, Nearest, ClampToEdge, BorderColor::Zero());
  target = input + 2.5f;  // the context, the program and its first draw
  for (auto _ : state) {
    if (current) {
      state.PauseTiming();
      for (int i = 0; i < set.size(); ++i) set.get(i)->syncMem();
      state.ResumeTiming();
    }
    target = input + 2.5f;
  }
  if (set.get(0)->copyState() != SharedImage::CopyState::GpuNewer) state.SkipWithError("not on the GL device");
}

/// The look for shared CPU buffers alone, over the same set: every image a graphics target and
/// its own operand; range(3) as above.
void sharedBufferCheckOnly(benchmark::State& state) {
  SharedImageSet& set = withGpuCopies(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                      static_cast<int>(state.range(2)));
  std::vector<internal::assign::EvaluationImages> evaluations(static_cast<size_t>(set.size()));
  std::vector<SharedImage*> images;
  for (int i = 0; i < set.size(); ++i) {
    images.push_back(set.get(i));
    auto& e = evaluations[static_cast<size_t>(i)];
    e.index = i;
    e.target = set.get(i);
    e.operands[0].image = set.get(i);
    e.operandCount = 1;
    e.graphicsPath = true;
    if (state.range(3) == 1)
      set.get(i)->syncMem();
    else
      set.get(i)->writeGl(*set.get(i)->clone()->mem());
  }
  for (auto _ : state) {
    const internal::assign::SharedBuffers look(images, images, evaluations);
    benchmark::DoNotOptimize(look.graphicsTargets().data());
  }
}

/// The host's image calls that the assignment and the GL side make, on one float image of
/// 16 x 16 x 8 over a CPU buffer of its own: range(0) is the call (0 syncMem, 1 sharedMem, 2 a
/// read of the GPU copy as the GL side reads it, 3 setDirtyMem), range(1) = 1 with a GPU copy
/// that agrees with the buffer, so that none of them copies anything (after setDirtyMem the read
/// would refresh it; that is not read here), 0 without one.
void imageCall(benchmark::State& state) {
  const auto image = std::make_shared<SharedImage>(ImageDescriptor(Float, 16, 16, 8, 1, 0.0, 1.0));
  if (state.range(1) == 1) image->attachGl(std::make_shared<GlImage>());
  const std::function<void(const MemImage&)> read = [](const MemImage& values) {
    benchmark::DoNotOptimize(values.data());
  };
  switch (state.range(0)) {
    case 0:
      for (auto _ : state) image->syncMem();
      break;
    case 1:
      for (auto _ : state) benchmark::DoNotOptimize(image->sharedMem());
      break;
    case 2:
      for (auto _ : state) benchmark::DoNotOptimize(image->readGl(read));
      break;
    default:
      for (auto _ : state) image->setDirtyMem();
      break;
  }
}

// {images, edge, slices}: one large volume, and many small images where the per-image work counts.
#define SV_SHAPES Args({1, 128, 128})->Args({64, 32, 4})->Args({512, 8, 1})
BENCHMARK(hostLevel)->SV_SHAPES->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kernelAlone)->SV_SHAPES->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(sharingPlanOnly)->SV_SHAPES->UseRealTime()->Unit(benchmark::kMicrosecond);
// {images, edge, slices, GPU copies made current first}: the GL device is slow (Mesa's software
// renderer here), so fewer and smaller images.
#define SV_GPU_SHAPES Args({1, 64, 64, 0})->Args({1, 64, 64, 1})->Args({16, 16, 8, 0})->Args({16, 16, 8, 1})
BENCHMARK(gpuCopiesInPlace)->SV_GPU_SHAPES->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(sharedBufferCheckOnly)->SV_GPU_SHAPES->Args({512, 8, 1, 0})->Args({512, 8, 1, 1})->UseRealTime()->Unit(benchmark::kMicrosecond);
// {call, GPU copy}
BENCHMARK(imageCall)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
