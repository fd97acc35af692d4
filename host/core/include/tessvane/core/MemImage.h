#pragma once
// CPU copy of an image: one interleaved element buffer and its own descriptor.
// Element index ((slice * height + row) * width + column) * channels + channel.
#include <tessvane/core/ImageDescriptor.h>
#include <tessvane/core/Utils.h>

#include <memory>
#include <vector>

namespace Tessvane {

class MemImage {
 public:
  virtual ~MemImage() = default;
  const ImageDescriptor& descriptor() const { return m_desc; }
  ImageDescriptor& descriptor() { return m_desc; }
  /// Untyped address of the first element.
  virtual void* data() = 0;
  virtual const void* data() const = 0;
  /// Deep copy (pixels and descriptor).
  virtual std::unique_ptr<MemImage> clone() const = 0;

  /// Makes an empty image of the element type that `desc.pixelType` selects
  /// (half float is held as float); null for a pixel type without element type.
  static std::unique_ptr<MemImage> create(const ImageDescriptor& desc);

 protected:
  explicit MemImage(const ImageDescriptor& desc) : m_desc(desc) {}
  ImageDescriptor m_desc;
};

template <typename T>
class TypedImage : public MemImage {
 public:
  /// Zero-filled image; the descriptor's pixel type is kept as given (5131 stays 5131).
  explicit TypedImage(const ImageDescriptor& desc)
      : MemImage(desc), m_data(static_cast<size_t>(desc.elementCount()), T{}) {}

  T* pointer() { return m_data.data(); }
  const T* pointer() const { return m_data.data(); }
  void* data() override { return m_data.data(); }
  const void* data() const override { return m_data.data(); }
  long long size() const { return static_cast<long long>(m_data.size()); }
  std::unique_ptr<MemImage> clone() const override { return std::make_unique<TypedImage<T>>(*this); }

 private:
  std::vector<T> m_data;
};

// Instantiated once in the core library for every element type.
extern template class TypedImage<char>;
extern template class TypedImage<unsigned char>;
extern template class TypedImage<short>;
extern template class TypedImage<unsigned short>;
extern template class TypedImage<int>;
extern template class TypedImage<unsigned int>;
extern template class TypedImage<float>;
extern template class TypedImage<double>;

}  // namespace Tessvane
