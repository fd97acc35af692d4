#include <tessvane/core/Image.h>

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

void SharedImage::makeCpuCurrent() const {
  if (m_copies.load(std::memory_order_acquire) != CopyState::GpuNewer) return;
  std::lock_guard<std::mutex> lock(m_copyLock);
  if (m_copies.load(std::memory_order_relaxed) != CopyState::GpuNewer) return;
  // The GPU copy was made as a copy of this CPU copy, so the elements fit; an image whose
  // CPU copy a test dropped has nothing to bring up to date.
  if (m_mem && m_gl->m_values) {
    m_mem->copyElementsFrom(*m_gl->m_values);
    ++m_copyBacks;
  }
  m_copies.store(CopyState::Same, std::memory_order_release);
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
  if (m_copies.load(std::memory_order_acquire) == CopyState::NoGpuCopy) return;
  std::lock_guard<std::mutex> lock(m_copyLock);
  m_copies.store(CopyState::CpuNewer, std::memory_order_release);
}

std::shared_ptr<GlImage> SharedImage::hasGl() const {
  ++m_hasGlCalls;
  return m_gl;
}

void SharedImage::attachGl(std::shared_ptr<GlImage> gl) {
  makeCpuCurrent();
  std::lock_guard<std::mutex> lock(m_copyLock);
  if (gl) gl->m_values = m_mem ? m_mem->clone() : nullptr;
  m_gl = std::move(gl);
  m_copies.store(m_gl ? CopyState::Same : CopyState::NoGpuCopy, std::memory_order_release);
}

std::unique_ptr<SharedImage> SharedImage::clone() const {
  observed(this, CopyCall::Clone);
  if (!m_mem) return std::unique_ptr<SharedImage>(new SharedImage(m_desc, NoMem{}));
  makeCpuCurrent();
  std::unique_ptr<SharedImage> copy(new SharedImage(std::shared_ptr<MemImage>(m_mem->clone())));
  copy->m_desc = m_desc;
  return copy;
}

bool SharedImage::readGl(const std::function<void(const MemImage& values)>& read) const {
  if (m_copies.load(std::memory_order_acquire) == CopyState::NoGpuCopy) return false;
  std::lock_guard<std::mutex> lock(m_copyLock);
  if (!m_gl->m_values) return false;
  if (m_copies.load(std::memory_order_relaxed) == CopyState::CpuNewer && m_mem) {
    m_gl->m_values->copyElementsFrom(*m_mem);
    m_copies.store(CopyState::Same, std::memory_order_release);
  }
  read(*m_gl->m_values);
  return true;
}

bool SharedImage::writeGl(const MemImage& values) {
  if (m_copies.load(std::memory_order_acquire) == CopyState::NoGpuCopy) return false;
  std::lock_guard<std::mutex> lock(m_copyLock);
  if (!m_gl->m_values || !m_gl->m_values->copyElementsFrom(values)) return false;
  m_copies.store(CopyState::GpuNewer, std::memory_order_release);
  return true;
}

void SharedImage::dropMem() { m_mem.reset(); }

}  // namespace Tessvane
