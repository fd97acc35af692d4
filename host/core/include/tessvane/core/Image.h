#pragma once
// An image as the host sees it: a descriptor, a CPU copy and possibly a GPU copy.
#include <tessvane/core/ImageDescriptor.h>
#include <tessvane/core/MemImage.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Tessvane {

/// GPU copy of an image: its values as the graphics side holds them. In this host that is an
/// element buffer of the image's own element type and descriptor, kept in host memory where a
/// real host keeps device memory; the GL side uploads it to textures for each evaluation. Made
/// empty: attaching it to an image (SharedImage::attachGl) fills it with the image's contents.
class GlImage {
 public:
  GlImage() = default;
  GlImage(const GlImage&) = delete;
  GlImage& operator=(const GlImage&) = delete;
  virtual ~GlImage() = default;

 private:
  friend class SharedImage;
  std::unique_ptr<MemImage> m_values;  ///< null until attached to an image with a CPU copy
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
/// drops it, and may have a GPU copy (attachGl). The CPU copy is created once and never moved
/// while the image lives, so sharedMem() may be called from several threads at once.
///
/// One of the two copies may be newer than the other. A graphics-path evaluation writes only
/// the GPU copy; sharedMem(), syncMem() and clone() first copy it back when it is newer, so
/// that the CPU copy they give is current. mem() gives the CPU copy as it stands, copying
/// nothing: its buffer's address tells which images share one, and that must not cost a
/// download. setDirtyMem() says the CPU copy changed; the GL side refreshes the GPU copy from it
/// before it next reads it. All are safe from several threads at once; an image without a GPU
/// copy pays one atomic load for them (setDirtyMem one atomic count, and clone the buffer's lock
/// around its copy).
///
/// A second image made over the same CPU copy (the wrapping constructor) shares the CPU copy,
/// not the GPU copy. Every change of the buffer through one image, a write marked with
/// setDirtyMem() or the copy back of a newer GPU copy, is counted on the buffer (MemImage::
/// version), and each GPU copy remembers the count it last agreed with: a GPU copy over a buffer
/// that changed through another image is stale, and the GL side refreshes it before it reads it,
/// as after setDirtyMem() on its own image. The other way round, an image sees a graphics-path
/// result of another image over its buffer only once that image's CPU copy has been made current.
/// Where a GPU copy newer than the buffer (a graphics result not yet copied back) meets a change
/// of the buffer through another image, the buffer's change is the later one and is kept: the
/// older GPU values are dropped, the GPU copy is refreshed from the buffer, and the drop is
/// counted (droppedGpuValuesCount) and a warning logged (category "SharedImage") when the image
/// next uses its copies, or at the latest when it goes: when it is destroyed, or its GPU copy is
/// replaced or dropped (attachGl).
///
/// Images over one buffer may be used from several threads at once: each decision between a GPU
/// copy and the buffer, and each copy between them (a copy back, a refresh before a read of the
/// GPU copy, the copy a clone takes), is made under the buffer's lock (MemImage::copyLock), so
/// the calls give what they give one after the other in some order: where two images over the
/// buffer hold newer GPU values, exactly one copies them back and the other's are dropped and
/// told. A host that writes the buffer itself while another thread makes an image over it
/// current, or reads it while one is copied back, races with that copy as with any other write.
class SharedImage : public Image {
 public:
  /// Which copies the image has, and which of them holds the newest values.
  enum class CopyState { NoGpuCopy, Same, CpuNewer, GpuNewer };

  /// Makes the image and its zero-filled CPU copy. Throws std::invalid_argument for a
  /// pixel type without element type or a negative dimension.
  explicit SharedImage(const ImageDescriptor& desc);
  /// Wraps an existing CPU copy (its descriptor becomes the image's).
  explicit SharedImage(std::shared_ptr<MemImage> mem);
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;
  /// Tells a drop of newer GPU values that no later use of the image would tell (above).
  ~SharedImage() override;

  const ImageDescriptor& descriptor() const override { return m_desc; }

  /// The CPU copy, made current first.
  std::shared_ptr<MemImage> sharedMem() const;
  /// The CPU copy as it stands: older than the GPU copy when that is newer (null without one).
  MemImage* mem() const;
  /// Makes the CPU copy current.
  void syncMem();
  /// Marks the CPU copy as changed, and so newer than the GPU copy of this image and of every
  /// other image over the same buffer (counted for tests).
  void setDirtyMem();
  /// The GPU copy, null unless one was attached.
  std::shared_ptr<GlImage> hasGl() const;
  /// Gives the image `gl` as its GPU copy, filled with the image's current contents, or drops
  /// the GPU copy when `gl` is null (the CPU copy is made current first). Not while other
  /// threads use the image.
  void attachGl(std::shared_ptr<GlImage> gl);
  /// CpuNewer also when the buffer changed through another image since the GPU copy last agreed
  /// with it.
  CopyState copyState() const;

  /// Deep copy: descriptor and current CPU pixels; no GPU copy. An image without a CPU copy
  /// gives a clone without one.
  std::unique_ptr<SharedImage> clone() const;

  // The GL side's access to the GPU copy (libTessvaneGL); neither counted nor observed.
  /// Calls `read` with the GPU copy's values under the image's lock, after refreshing them
  /// from the CPU copy when that is newer (also after a change through another image over the
  /// buffer). Returns false, calling nothing, when the image has no GPU copy or its GPU copy holds
  /// no values.
  bool readGl(const std::function<void(const MemImage& values)>& read) const;
  /// Replaces the GPU copy's values with `values` (as many elements of the same type), which
  /// makes the GPU copy the newer one. Returns false, changing nothing, when the image has no
  /// GPU copy or the values do not fit it.
  bool writeGl(const MemImage& values);

  // Test hooks.
  /// The calls on images' CPU copies, seen by an observer that tests install to check their order.
  enum class CopyCall { Mem, SharedMem, SyncMem, SetDirtyMem, Clone };
  using CopyCallObserver = void (*)(const SharedImage* image, CopyCall call);
  /// Installs the observer of every image's copy calls, on every thread (null: none).
  static void observeCopyCalls(CopyCallObserver observer);
  /// Whether a GPU copy goes stale when its buffer changes through another image (on unless a
  /// test turns it off). Off, only setDirtyMem() on the image itself makes it stale, as in a host
  /// that keeps no count on its buffers: what an algorithm marks itself is then all there is.
  static void followBufferChanges(bool on);
  void dropMem();  ///< leaves the image without a CPU copy (not while other threads read it)
  int dirtyCount() const { return m_dirty.load(); }
  int syncCount() const { return m_syncs.load(); }
  int sharedMemCount() const { return m_sharedMemCalls.load(); }
  int hasGlCount() const { return m_hasGlCalls.load(); }
  /// Copies of a newer GPU copy back into the CPU copy.
  int copyBackCount() const { return m_copyBacks.load(); }
  /// Newer GPU values dropped because the buffer changed through another image first, counted
  /// when the drop is told.
  int droppedGpuValuesCount() const { return m_droppedGpuValues.load(); }

 private:
  struct NoMem {};
  friend class SharedImageSet;  // makes every image of a set current before it copies any
  SharedImage(const ImageDescriptor& desc, NoMem);  ///< image without a CPU copy (clone of such)
  /// Copies the GPU copy's values back into the CPU copy when they are newer.
  void makeCpuCurrent() const;
  /// Whether the buffer changed through another image since the GPU copy last agreed with it.
  bool bufferChangedElsewhere() const;
  /// Under m_copyLock: the stored state, turned to CpuNewer when the buffer changed through
  /// another image since the GPU copy last agreed with it; `dropped` is set when that drops newer
  /// GPU values, which the caller then warns of.
  CopyState settledLocked(bool& dropped) const;

  ImageDescriptor m_desc;
  std::shared_ptr<MemImage> m_mem;
  std::shared_ptr<GlImage> m_gl;
  /// Guards the copying between the two copies; used only by images with a GPU copy.
  mutable std::mutex m_copyLock;
  mutable std::atomic<CopyState> m_copies{CopyState::NoGpuCopy};
  /// The buffer's change count that the GPU copy last agreed with.
  mutable std::atomic<std::uint64_t> m_glVersion{0};
  std::atomic<int> m_dirty{0};
  std::atomic<int> m_syncs{0};
  mutable std::atomic<int> m_sharedMemCalls{0};
  mutable std::atomic<int> m_hasGlCalls{0};
  mutable std::atomic<int> m_copyBacks{0};
  mutable std::atomic<int> m_droppedGpuValues{0};
};

}  // namespace Tessvane
