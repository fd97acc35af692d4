#pragma once
// An image as the host sees it: a descriptor, a CPU copy and possibly a GPU copy.
#include <tessvane/core/ImageDescriptor.h>
#include <tessvane/core/MemImage.h>

#include <atomic>
#include <memory>

namespace Tessvane {

/// Opaque GPU copy of an image. Nothing here renders; tests attach one to drive the
/// graphics branch of an assignment.
class GlImage {
 public:
  virtual ~GlImage() = default;
};

class Image {
 public:
  virtual ~Image() = default;
  virtual const ImageDescriptor& descriptor() const = 0;
  /// True when the images can be combined voxel by voxel. With the first flag set,
  /// width, height, slices and channels must match; the other two flags (pixel type,
  /// spacing) are not used by this host.
  bool compatible(const Image& other, bool sameDimensions = true, bool samePixelType = false,
                  bool sameSpacing = false) const;
};

/// Image shared between the host and algorithms. Every image made by this host has a
/// CPU copy (a TypedImage of its element type; half float held as float) unless a test
/// drops it. The CPU copy is created once and never moved while the image lives, so
/// sharedMem() may be called from several threads at once.
class SharedImage : public Image {
 public:
  /// Makes the image and its zero-filled CPU copy. Throws std::invalid_argument for a
  /// pixel type without element type or a negative dimension.
  explicit SharedImage(const ImageDescriptor& desc);
  /// Wraps an existing CPU copy (its descriptor becomes the image's).
  explicit SharedImage(std::shared_ptr<MemImage> mem);
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  const ImageDescriptor& descriptor() const override { return m_desc; }

  std::shared_ptr<MemImage> sharedMem() const;
  MemImage* mem() const;
  /// Makes the CPU copy current; a no-op here, since the CPU copy is always current.
  void syncMem();
  /// Marks the CPU copy as changed (counted for tests).
  void setDirtyMem();
  /// The GPU copy, null unless one was attached.
  std::shared_ptr<GlImage> hasGl() const;

  /// Deep copy: descriptor and CPU pixels; no GPU copy. An image without a CPU copy
  /// gives a clone without one.
  std::unique_ptr<SharedImage> clone() const;

  // Test hooks.
  /// The calls on images' CPU copies, seen by an observer that tests install to check their order.
  enum class CopyCall { Mem, SharedMem, SyncMem, SetDirtyMem, Clone };
  using CopyCallObserver = void (*)(const SharedImage* image, CopyCall call);
  /// Installs the observer of every image's copy calls, on every thread (null: none).
  static void observeCopyCalls(CopyCallObserver observer);
  void attachGl(std::shared_ptr<GlImage> gl);
  void dropMem();  ///< leaves the image without a CPU copy (not while other threads read it)
  int dirtyCount() const { return m_dirty.load(); }
  int syncCount() const { return m_syncs.load(); }
  int sharedMemCount() const { return m_sharedMemCalls.load(); }
  int hasGlCount() const { return m_hasGlCalls.load(); }

 private:
  struct NoMem {};
  SharedImage(const ImageDescriptor& desc, NoMem);  ///< image without a CPU copy (clone of such)

  ImageDescriptor m_desc;
  std::shared_ptr<MemImage> m_mem;
  std::shared_ptr<GlImage> m_gl;
  std::atomic<int> m_dirty{0};
  std::atomic<int> m_syncs{0};
  mutable std::atomic<int> m_sharedMemCalls{0};
  mutable std::atomic<int> m_hasGlCalls{0};
};

}  // namespace Tessvane
