#include <tessvane/core/Image.h>
#include <tessvane/core/Log.h>

#include <stdexcept>
#include <string>

namespace Tessvane {

bool Image::compatible(const Image& other, bool sameDimensions, bool /*samePixelType*/,
                       bool /*sameSpacing*/) const {
  if (!sameDimensions) return true;
  const ImageDescriptor& a = descriptor();
  const ImageDescriptor& b = other.descriptor();
  return a.width == b.width && a.height == b.height && a.slices == b.slices && a.channels == b.channels;
}

namespace {

/// Told once the image's lock is released, so that a log sink may use the image.
void warnDroppedGpuValues() {
  if (Log::g_globalLevel <= Log::Warning && Log::isAccepted(Log::Warning, "SharedImage"))
    Log::log(Log::Warning, "SharedImage",
             "newer GPU values of an image were dropped: its CPU buffer was changed through another image before "
             "they were copied back",
             __FILE__, __LINE__);
}

/// The lock of the image's CPU buffer, taken after the image's own around every decision and copy
/// between the buffer and the image's GPU copy; none for an image without a CPU copy.
std::unique_lock<std::mutex> lockBuffer(const std::shared_ptr<MemImage>& mem) {
  return mem ? std::unique_lock<std::mutex>(mem->copyLock()) : std::unique_lock<std::mutex>();
}

std::shared_ptr<MemImage> makeMem(const ImageDescriptor& desc) {
  if (desc.width < 0 || desc.height < 0 || desc.slices < 0 || desc.channels < 0)
    throw std::invalid_argument("SharedImage: negative image dimension");
  std::shared_ptr<MemImage> mem = MemImage::create(desc);
  if (!mem)
    throw std::invalid_argument("SharedImage: pixel type " + std::to_string(static_cast<int>(desc.pixelType)) +
                                " has no element type");
  return mem;
}

}  // namespace

SharedImage::SharedImage(const ImageDescriptor& desc) : m_desc(desc), m_mem(makeMem(desc)) {}

SharedImage::SharedImage(std::shared_ptr<MemImage> mem) : m_mem(std::move(mem)) {
  if (!m_mem) throw std::invalid_argument("SharedImage: no memory image given");
  m_desc = m_mem->descriptor();
}

SharedImage::SharedImage(const ImageDescriptor& desc, NoMem) : m_desc(desc) {}

SharedImage::~SharedImage() {
  // Newer GPU values that a change through another image made stale are lost with the image: the
  // loss is told now, since no later use of the image will tell it.
  if (m_copies.load(std::memory_order_acquire) == CopyState::GpuNewer && bufferChangedElsewhere()) {
    ++m_droppedGpuValues;
    warnDroppedGpuValues();
  }
}

// The member is written only by the constructors and the dropMem test hook, so a plain
// copy is safe from any number of threads.
namespace {

std::atomic<SharedImage::CopyCallObserver> g_copyCallObserver{nullptr};

void observed(const SharedImage* image, SharedImage::CopyCall call) {
  if (SharedImage::CopyCallObserver observer = g_copyCallObserver.load(std::memory_order_acquire))
    observer(image, call);
}

}  // namespace

void SharedImage::observeCopyCalls(CopyCallObserver observer) {
  g_copyCallObserver.store(observer, std::memory_order_release);
}

namespace {
std::atomic<bool> g_followBufferChanges{true};
}  // namespace

void SharedImage::followBufferChanges(bool on) { g_followBufferChanges.store(on, std::memory_order_release); }

bool SharedImage::bufferChangedElsewhere() const {
  return m_mem && m_mem->version() != m_glVersion.load(std::memory_order_acquire) &&
         g_followBufferChanges.load(std::memory_order_acquire);
}

SharedImage::CopyState SharedImage::copyState() const {
  const CopyState stored = m_copies.load(std::memory_order_acquire);
  if ((stored == CopyState::Same || stored == CopyState::GpuNewer) && bufferChangedElsewhere())
    return CopyState::CpuNewer;
  return stored;
}

SharedImage::CopyState SharedImage::settledLocked(bool& dropped) const {
  const CopyState stored = m_copies.load(std::memory_order_relaxed);
  if ((stored != CopyState::Same && stored != CopyState::GpuNewer) || !bufferChangedElsewhere()) return stored;
  // The buffer changed through another image after this GPU copy last agreed with it. A newer
  // GPU copy was computed from what the buffer held before: copying it back now would overwrite
  // that later change.
  if (stored == CopyState::GpuNewer) {
    ++m_droppedGpuValues;
    dropped = true;
  }
  m_copies.store(CopyState::CpuNewer, std::memory_order_release);
  return CopyState::CpuNewer;
}

void SharedImage::makeCpuCurrent() const {
  if (m_copies.load(std::memory_order_acquire) != CopyState::GpuNewer) return;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(m_copyLock);
    // Under the buffer's lock, another image over the buffer copies back either before this
    // decision (and these values are dropped) or after this copy back (and its values are).
    const std::unique_lock<std::mutex> buffer = lockBuffer(m_mem);
    if (settledLocked(dropped) == CopyState::GpuNewer) {
      // The GPU copy was made as a copy of this CPU copy, so the elements fit; an image whose
      // CPU copy a test dropped has nothing to bring up to date.
      if (m_mem && m_gl->m_values) {
        const std::uint64_t agreed = m_mem->version();
        m_mem->copyElementsFrom(*m_gl->m_values);
        m_mem->countChange();
        // A write counted meanwhile through an image without a GPU copy (whose count takes no
        // lock) is later than this copy back: the GPU copy agrees with the buffer before it.
        m_glVersion.store(agreed + 1, std::memory_order_release);
        ++m_copyBacks;
      }
      m_copies.store(CopyState::Same, std::memory_order_release);
    }
  }
  if (dropped) warnDroppedGpuValues();
}

std::shared_ptr<MemImage> SharedImage::sharedMem() const {
  observed(this, CopyCall::SharedMem);
  ++m_sharedMemCalls;
  makeCpuCurrent();
  return m_mem;
}

MemImage* SharedImage::mem() const {
  observed(this, CopyCall::Mem);
  return m_mem.get();
}

void SharedImage::syncMem() {
  observed(this, CopyCall::SyncMem);
  ++m_syncs;
  makeCpuCurrent();
}

void SharedImage::setDirtyMem() {
  observed(this, CopyCall::SetDirtyMem);
  ++m_dirty;
  if (m_copies.load(std::memory_order_acquire) == CopyState::NoGpuCopy) {
    if (m_mem) m_mem->countChange();
    return;
  }
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(m_copyLock);
    const std::unique_lock<std::mutex> buffer = lockBuffer(m_mem);
    settledLocked(dropped);  // a change through another image came first: its drop is told as such
    if (m_mem) m_mem->countChange();
    m_copies.store(CopyState::CpuNewer, std::memory_order_release);
  }
  if (dropped) warnDroppedGpuValues();
}

std::shared_ptr<GlImage> SharedImage::hasGl() const {
  ++m_hasGlCalls;
  return m_gl;
}

void SharedImage::attachGl(std::shared_ptr<GlImage> gl) {
  makeCpuCurrent();
  std::lock_guard<std::mutex> lock(m_copyLock);
  const std::unique_lock<std::mutex> buffer = lockBuffer(m_mem);
  if (gl) gl->m_values = m_mem ? m_mem->clone() : nullptr;
  m_gl = std::move(gl);
  m_glVersion.store(m_mem ? m_mem->version() : 0, std::memory_order_release);
  m_copies.store(m_gl ? CopyState::Same : CopyState::NoGpuCopy, std::memory_order_release);
}

std::unique_ptr<SharedImage> SharedImage::clone() const {
  observed(this, CopyCall::Clone);
  if (!m_mem) return std::unique_ptr<SharedImage>(new SharedImage(m_desc, NoMem{}));
  makeCpuCurrent();
  std::shared_ptr<MemImage> values;
  {
    // Not while another image over the buffer copies its GPU values back into it.
    const std::unique_lock<std::mutex> buffer = lockBuffer(m_mem);
    values = m_mem->clone();
  }
  std::unique_ptr<SharedImage> copy(new SharedImage(std::move(values)));
  copy->m_desc = m_desc;
  return copy;
}

bool SharedImage::readGl(const std::function<void(const MemImage& values)>& read) const {
  if (m_copies.load(std::memory_order_acquire) == CopyState::NoGpuCopy) return false;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(m_copyLock);
    if (!m_gl->m_values) return false;
    // A change of the buffer is never undone, so what this decides without the buffer's lock
    // stays true: a copy back through another image that comes after it comes after this read.
    if (settledLocked(dropped) == CopyState::CpuNewer && m_mem) {
      // The refresh reads the buffer while no other image over it copies back into it.
      const std::lock_guard<std::mutex> buffer(m_mem->copyLock());
      const std::uint64_t version = m_mem->version();
      m_gl->m_values->copyElementsFrom(*m_mem);
      m_glVersion.store(version, std::memory_order_release);
      m_copies.store(CopyState::Same, std::memory_order_release);
    }
    read(*m_gl->m_values);
  }
  if (dropped) warnDroppedGpuValues();
  return true;
}

bool SharedImage::writeGl(const MemImage& values) {
  if (m_copies.load(std::memory_order_acquire) == CopyState::NoGpuCopy) return false;
  std::lock_guard<std::mutex> lock(m_copyLock);
  if (!m_gl->m_values || !m_gl->m_values->copyElementsFrom(values)) return false;
  // The new values replace whatever the GPU copy held; they are newer than the buffer as it is now.
  m_glVersion.store(m_mem ? m_mem->version() : 0, std::memory_order_release);
  m_copies.store(CopyState::GpuNewer, std::memory_order_release);
  return true;
}

void SharedImage::dropMem() { m_mem.reset(); }

}  // namespace Tessvane
