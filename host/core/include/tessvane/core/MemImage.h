#pragma once
// CPU copy of an image: one interleaved element buffer and its own descriptor.
// Element index ((slice * height + row) * width + column) * channels + channel.
#include <tessvane/core/ImageDescriptor.h>
#include <tessvane/core/Utils.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Tessvane {

/// Element storage of a memory image: zero-filled, aligned to a cache line. Buffers of 2 MiB
/// and more come straight from the system, aligned to 2 MiB and advised for huge pages: their
/// pages are zero without being written, and a copy writes them on several threads, so that
/// the page faults of a large volume are taken in parallel.
class ImageBuffer {
 public:
  static constexpr std::size_t kLargeBytes = std::size_t(2) << 20;

  ImageBuffer() = default;
  /// Throws std::length_error, before anything is allocated, when `bytes` rounded up to whole
  /// pages (and the room to align them) does not fit a size_t; std::bad_alloc when the system
  /// has no room for it.
  explicit ImageBuffer(std::size_t bytes);
  ImageBuffer(const ImageBuffer& other);
  ImageBuffer(ImageBuffer&& other) noexcept;
  ImageBuffer& operator=(ImageBuffer other) noexcept;
  ~ImageBuffer();

  /// Copies the bytes of `other`, a buffer of the same size, into this one, which stays where
  /// it is (on several threads for a large buffer). Returns false, copying nothing, when the
  /// sizes differ.
  bool copyFrom(const ImageBuffer& other);

  void* data() { return m_data; }
  const void* data() const { return m_data; }
  std::size_t bytes() const { return m_bytes; }

 private:
  enum class Fill { Zero, None };
  ImageBuffer(std::size_t bytes, Fill fill);
  void* m_data = nullptr;
  std::size_t m_bytes = 0;
};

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
  /// Copies the elements of `source` into this image's buffer, which stays where it is; the
  /// descriptor is kept. Returns false, copying nothing, unless `source` holds as many
  /// elements of the same type.
  virtual bool copyElementsFrom(const MemImage& source) = 0;

  /// Makes an empty image of the element type that `desc.pixelType` selects
  /// (half float is held as float); null for a pixel type without element type.
  static std::unique_ptr<MemImage> create(const ImageDescriptor& desc);

  /// How often the buffer changed through one of the images over it: a write it was told of
  /// (SharedImage::setDirtyMem) or a newer GPU copy copied back. Every image's GPU copy remembers
  /// the count it last agreed with, so a change through any image shows to all of them.
  std::uint64_t version() const { return m_version.load(std::memory_order_acquire); }
  /// Counts one change; returns the new count.
  std::uint64_t countChange() { return m_version.fetch_add(1, std::memory_order_acq_rel) + 1; }
  /// Held by an image over the buffer while it decides whether its GPU copy or the buffer is the
  /// newer and copies between them (a copy back, a refresh, a copy of the buffer), so that two
  /// images over one buffer, used from two threads, take those steps one after the other: never
  /// two copies back, never a buffer holding parts of both. Images take their own lock first.
  std::mutex& copyLock() const { return m_copyLock; }

 protected:
  explicit MemImage(const ImageDescriptor& desc) : m_desc(desc) {}
  /// A copy is a new buffer: its changes are counted from 0.
  MemImage(const MemImage& other) : m_desc(other.m_desc) {}
  MemImage& operator=(const MemImage&) = delete;
  /// count x elementSize, or std::length_error when that does not fit a size_t.
  static std::size_t bufferBytes(long long count, std::size_t elementSize);
  ImageDescriptor m_desc;

 private:
  std::atomic<std::uint64_t> m_version{0};
  mutable std::mutex m_copyLock;
};

template <typename T>
class TypedImage : public MemImage {
 public:
  /// Zero-filled image; the descriptor's pixel type is kept as given (5131 stays 5131).
  /// Throws std::length_error, before anything is allocated, when the element count, the byte
  /// count or the buffer's rounded size does not fit memory addresses.
  explicit TypedImage(const ImageDescriptor& desc)
      : MemImage(desc), m_size(desc.elementCount()), m_buffer(bufferBytes(m_size, sizeof(T))) {}

  T* pointer() { return static_cast<T*>(m_buffer.data()); }
  const T* pointer() const { return static_cast<const T*>(m_buffer.data()); }
  void* data() override { return m_buffer.data(); }
  const void* data() const override { return m_buffer.data(); }
  long long size() const { return m_size; }
  /// Copies every element, on several threads for a large image.
  std::unique_ptr<MemImage> clone() const override { return std::make_unique<TypedImage<T>>(*this); }
  bool copyElementsFrom(const MemImage& source) override {
    const auto* typed = dynamic_cast<const TypedImage<T>*>(&source);
    return typed != nullptr && typed->m_size == m_size && m_buffer.copyFrom(typed->m_buffer);
  }

 private:
  long long m_size;
  ImageBuffer m_buffer;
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
