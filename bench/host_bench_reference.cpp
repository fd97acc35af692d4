// The two references the host-level benchmark sets beside compute(): the kernel alone (the
// typed assignment of the add) and a plain streaming add over the same arrays. A library of its
// own, opened after the plugin, so that the benchmark program starts without the OpenMP runtime.
#include "expression/Instances.h"
#include "expression/PixelTypeDispatch.h"
#include "kernels/TypedAssignment.h"

#include <tessvane/core/Image.h>

#include <cstdint>

namespace {

using namespace Tessvane;
using namespace Tessvane::Sorvantel;

template <typename T>
TypedImage<T>& typed(const SharedImage& image) {
  return static_cast<TypedImage<T>&>(*image.mem());
}

template <typename T>
Array<TypedImage<T>, T, false> leafOf(TypedImage<T>& image) {
  return Array<TypedImage<T>, T, false>(image, false, Nearest, ClampToEdge, BorderColor::Zero());
}

template <typename T>
void streamAdd(T* SV_RESTRICT c, const T* SV_RESTRICT a, const T* SV_RESTRICT b, std::int64_t n) {
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) c[i] = static_cast<T>(a[i] + b[i]);
}

template <typename T>
void streamAddInPlace(T* SV_RESTRICT a, const T* SV_RESTRICT b, std::int64_t n) {
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) a[i] = static_cast<T>(a[i] + b[i]);
}

}  // namespace

/// target = left + right through the typed assignment, on the calling thread's team. All
/// three images have the element type of the target.
extern "C" void sorvantelBenchKernelAdd(SharedImage* target, const SharedImage* left, const SharedImage* right) {
  withElementType(target->descriptor().pixelType, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using Leaf = Array<TypedImage<T>, T, false>;
    Leaf dst = leafOf(typed<T>(*target));
    dst = internal::BinaryOpTpl<ImgOps::add, Leaf, Leaf>(leafOf(typed<T>(*left)), leafOf(typed<T>(*right)),
                                                          ImgOps::add());
  });
}

/// The same sum as one plain OpenMP loop of the runtime's default team size.
extern "C" void sorvantelBenchStreamAdd(SharedImage* target, const SharedImage* left, const SharedImage* right) {
  withElementType(target->descriptor().pixelType, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const std::int64_t n = typed<T>(*target).size();
    if (target == left)
      streamAddInPlace(typed<T>(*target).pointer(), typed<T>(*right).pointer(), n);
    else
      streamAdd(typed<T>(*target).pointer(), typed<T>(*left).pointer(), typed<T>(*right).pointer(), n);
  });
}
