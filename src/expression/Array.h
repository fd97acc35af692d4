#pragma once
// Leaves: an Array over a typed CPU image, over one shared image (element type void or U) or over
// an image set (void or U). Every copy of a leaf is a fresh construction from the same settings.
#include "expression/ExprInterface.h"
#include "expression/GlFaces.h"

#include <tessvane/core/Image.h>
#include <tessvane/core/MemImage.h>
#include <tessvane/core/SharedImageSet.h>
#include <tessvane/core/Utils.h>

#include <Eigen/Core>

namespace Tessvane {
namespace Sorvantel {

/// The four-float border colour every leaf carries for its GL sampler.
using BorderColor = Eigen::Matrix<float, 4, 1, 0, 4, 1>;

namespace internal {

/// Whether a leaf may go to the graphics processor: at most four channels and none of the
/// int, unsigned int and double pixel types.
inline DeviceStrategy eligibleStrategy(PixelType type, int channels) {
  return (channels <= 4 && type != Int && type != UnsignedInt && type != Double) ? Auto : Cpu;
}

/// Descriptor of the set's current image; a default descriptor (pixel type 0) when the set has none.
ImageDescriptor currentImageDescriptor(const SharedImageSet& set);

}  // namespace internal

/// Typed leaf: a view of a TypedImage<T>'s element buffer, taken when the leaf is made.
template <typename T>
class Array<TypedImage<T>, T, false> : public ExprBaseTpl<Array<TypedImage<T>, T, false>>,
                                       public internal::ArrayBase,
                                       public internal::ArrayGl<Array<TypedImage<T>, T, false>> {
 public:
  TypedImage<T>* container;
  T* dataPointer;
  bool ignoreShiftAndScale;
  MagFilter magFilter;
  Wrap wrap;
  BorderColor borderColor;
  DeviceStrategy strategy;

  Array(TypedImage<T>& image, bool ignoreShiftAndScale, MagFilter magFilter, Wrap wrap, const BorderColor& borderColor);
  /// The same over a possibly missing image (a failed retyping): container and dataPointer null.
  Array(TypedImage<T>* image, bool ignoreShiftAndScale, MagFilter magFilter, Wrap wrap, const BorderColor& borderColor);
  Array(const Array& other);
  Array& operator=(const Array&) = delete;

  /// Evaluates expr into this leaf's image on the central processor.
  template <typename E>
  Array& operator=(const ExprBaseTpl<E>& expr);

  /// The descriptor the image holds itself; default when there is no image.
  ImageDescriptor imgDesc() const override;
  int numImgs() const override;
  DeviceStrategy deviceStrategy() const override;
};

/// Image leaf: one shared image whose element type is decided at run time (U void) or is U.
template <typename U>
class Array<SharedImage, U, false> : public ExprBaseTpl<Array<SharedImage, U, false>>,
                                     public internal::ArrayBase,
                                     public internal::ArrayGl<Array<SharedImage, U, false>> {
 public:
  SharedImage* container;
  /// Null for U void; else the CPU copy's element buffer (null when the image has no CPU copy).
  void* dataPointer;
  bool ignoreShiftAndScale;
  MagFilter magFilter;
  Wrap wrap;
  BorderColor borderColor;
  DeviceStrategy strategy;

  Array(SharedImage& image, bool ignoreShiftAndScale, MagFilter magFilter, Wrap wrap, const BorderColor& borderColor);
  Array(const Array& other);
  Array& operator=(const Array&) = delete;

  /// Evaluates expr into this leaf's image (graphics processor first, else the central processor).
  template <typename E>
  Array& operator=(const ExprBaseTpl<E>& expr);

  /// The leaf over the image's CPU copy viewed as element type T (U void only); keeps strategy.
  /// Without a CPU copy of that type, container and dataPointer are null.
  template <typename T>
  typename internal::Retyped<Array, T>::type convertToMemImgExpr() const noexcept;

  ImageDescriptor imgDesc() const override;
  int numImgs() const override;
  DeviceStrategy deviceStrategy() const override;
};

/// Set leaf: an image set, read through its current image; U only records an established type.
template <typename U>
class Array<SharedImageSet, U, false> : public ExprBaseTpl<Array<SharedImageSet, U, false>>,
                                        public internal::ArrayBase,
                                        public internal::ArrayGl<Array<SharedImageSet, U, false>> {
 public:
  SharedImageSet* container;
  void* dataPointer;
  bool ignoreShiftAndScale;
  MagFilter magFilter;
  Wrap wrap;
  BorderColor borderColor;
  DeviceStrategy strategy;

  Array(SharedImageSet& set, bool ignoreShiftAndScale, MagFilter magFilter, Wrap wrap, const BorderColor& borderColor);
  Array(const Array& other);
  Array& operator=(const Array&) = delete;

  /// Evaluates expr into every selected image of the set.
  template <typename E>
  Array& operator=(const ExprBaseTpl<E>& expr);

  /// The current image's descriptor, read anew at each call (default for an empty set).
  ImageDescriptor imgDesc() const override;
  int numImgs() const override;
  DeviceStrategy deviceStrategy() const override;
};

namespace internal {

/// The pixel type a unary or binary node over this left operand reports: the operand image's on
/// the set and image levels, double on the typed level.
template <typename T>
PixelType leftPixelType(const Array<TypedImage<T>, T, false>&) {
  return Utils::pixelTypeId<double>();
}
template <typename U>
PixelType leftPixelType(const Array<SharedImage, U, false>& leaf) {
  return leaf.container->descriptor().pixelType;
}
template <typename U>
PixelType leftPixelType(const Array<SharedImageSet, U, false>& leaf) {
  return currentImageDescriptor(*leaf.container).pixelType;
}

}  // namespace internal

// ---- typed leaf ----

template <typename T>
Array<TypedImage<T>, T, false>::Array(TypedImage<T>& image, bool ignoreShiftAndScale_, MagFilter magFilter_,
                                      Wrap wrap_, const BorderColor& borderColor_)
    : Array(&image, ignoreShiftAndScale_, magFilter_, wrap_, borderColor_) {}

template <typename T>
Array<TypedImage<T>, T, false>::Array(TypedImage<T>* image, bool ignoreShiftAndScale_, MagFilter magFilter_,
                                      Wrap wrap_, const BorderColor& borderColor_)
    : container(image),
      dataPointer(nullptr),
      ignoreShiftAndScale(ignoreShiftAndScale_),
      magFilter(magFilter_),
      wrap(wrap_),
      borderColor(borderColor_),
      strategy(Cpu) {
  if (container) dataPointer = container->pointer();
}

template <typename T>
Array<TypedImage<T>, T, false>::Array(const Array& other)
    : Array(other.container, other.ignoreShiftAndScale, other.magFilter, other.wrap, other.borderColor) {}

template <typename T>
ImageDescriptor Array<TypedImage<T>, T, false>::imgDesc() const {
  return container ? container->descriptor() : ImageDescriptor();
}

template <typename T>
int Array<TypedImage<T>, T, false>::numImgs() const {
  return 1;
}

template <typename T>
DeviceStrategy Array<TypedImage<T>, T, false>::deviceStrategy() const {
  return strategy;
}

// ---- image leaf ----

template <typename U>
Array<SharedImage, U, false>::Array(SharedImage& image, bool ignoreShiftAndScale_, MagFilter magFilter_, Wrap wrap_,
                                    const BorderColor& borderColor_)
    : container(&image),
      dataPointer(nullptr),
      ignoreShiftAndScale(ignoreShiftAndScale_),
      magFilter(magFilter_),
      wrap(wrap_),
      borderColor(borderColor_),
      strategy(Cpu) {
  if constexpr (!std::is_void_v<U>) {
    if (MemImage* mem = container->mem()) dataPointer = mem->data();
  }
  const ImageDescriptor& d = container->descriptor();
  strategy = internal::eligibleStrategy(d.pixelType, d.channels);
}

template <typename U>
Array<SharedImage, U, false>::Array(const Array& other)
    : Array(*other.container, other.ignoreShiftAndScale, other.magFilter, other.wrap, other.borderColor) {}

template <typename U>
ImageDescriptor Array<SharedImage, U, false>::imgDesc() const {
  return container->descriptor();
}

template <typename U>
int Array<SharedImage, U, false>::numImgs() const {
  return 1;
}

template <typename U>
DeviceStrategy Array<SharedImage, U, false>::deviceStrategy() const {
  return strategy;
}

// ---- set leaf ----

template <typename U>
Array<SharedImageSet, U, false>::Array(SharedImageSet& set, bool ignoreShiftAndScale_, MagFilter magFilter_,
                                       Wrap wrap_, const BorderColor& borderColor_)
    : container(&set),
      dataPointer(nullptr),
      ignoreShiftAndScale(ignoreShiftAndScale_),
      magFilter(magFilter_),
      wrap(wrap_),
      borderColor(borderColor_),
      strategy(Cpu) {
  // An empty set has no current image to qualify: the leaf stays on the central processor.
  if (std::shared_ptr<SharedImage> current = container->getShared(-1)) {
    const PixelType type = current->descriptor().pixelType;
    const int channels = current->descriptor().channels;
    current.reset();
    strategy = internal::eligibleStrategy(type, channels);
  }
}

template <typename U>
Array<SharedImageSet, U, false>::Array(const Array& other)
    : Array(*other.container, other.ignoreShiftAndScale, other.magFilter, other.wrap, other.borderColor) {}

template <typename U>
ImageDescriptor Array<SharedImageSet, U, false>::imgDesc() const {
  return internal::currentImageDescriptor(*container);
}

template <typename U>
int Array<SharedImageSet, U, false>::numImgs() const {
  return container->size();
}

template <typename U>
DeviceStrategy Array<SharedImageSet, U, false>::deviceStrategy() const {
  return strategy;
}

}  // namespace Sorvantel
}  // namespace Tessvane
