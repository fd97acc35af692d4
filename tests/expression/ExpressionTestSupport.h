#pragma once
// Leaf builders with the settings every leaf of the system gets, shared by the engine's tests.
#include "expression/Expression.h"
#include "fixtures/ImageFixtures.h"

namespace Tessvane {
namespace Sorvantel {
namespace TestSupport {

inline const BorderColor& zeroBorder() {
  static const BorderColor zero = BorderColor::Zero();
  return zero;
}

template <typename U = void>
ImageLeaf<U> imageLeaf(SharedImage& image) {
  return ImageLeaf<U>(image, false, Nearest, ClampToEdge, zeroBorder());
}

template <typename U = void>
SetLeaf<U> setLeaf(SharedImageSet& set) {
  return SetLeaf<U>(set, false, Nearest, ClampToEdge, zeroBorder());
}

template <typename T>
TypedLeaf<T> typedLeaf(TypedImage<T>& image) {
  return TypedLeaf<T>(image, false, Nearest, ClampToEdge, zeroBorder());
}

/// A one-image set over `image`.
inline std::unique_ptr<SharedImageSet> setOf(std::shared_ptr<SharedImage> image) {
  return Fixtures::makeSet({std::move(image)});
}

/// A set of n one-voxel, one-channel float images.
inline std::unique_ptr<SharedImageSet> floatSet(int n) {
  std::vector<std::shared_ptr<SharedImage>> images;
  for (int i = 0; i < n; ++i) images.push_back(Fixtures::makeImage<float>(1, 1, 1, 1, {1.f}));
  return Fixtures::makeSet(images);
}

}  // namespace TestSupport
}  // namespace Sorvantel
}  // namespace Tessvane
