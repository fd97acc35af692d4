#include <tessvane/core/MemImage.h>
#include <tessvane/core/Threading.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tessvane {

namespace {

constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kHugePage = ImageBuffer::kLargeBytes;
// A large copy is cut at huge-page boundaries of the target, so each page is faulted in by
// the one thread that copies it.
constexpr std::size_t kCopyChunk = kHugePage;

/// Whole steps that hold `value`; no sum that could wrap.
std::size_t stepsFor(std::size_t value, std::size_t step) { return value / step + (value % step != 0 ? 1 : 0); }

/// `value` rounded up to a multiple of `step`, for values whose rounding is known to fit.
std::size_t roundUp(std::size_t value, std::size_t step) { return stepsFor(value, step) * step; }

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

/// The length mapped for a large buffer: whole pages. It and the huge page reserved beyond it
/// for the alignment must fit a size_t; a byte count near the top of the range would wrap to a
/// small mapping that the buffer then claims to own, so it is refused before anything is mapped.
std::size_t mappedLength(std::size_t bytes) {
  const std::size_t page = pageSize();
  std::size_t length = 0;
  std::size_t reserved = 0;
  if (__builtin_mul_overflow(stepsFor(bytes, page), page, &length) ||
      __builtin_add_overflow(length, kHugePage, &reserved))
    throw std::length_error("image buffer of " + std::to_string(bytes) + " bytes does not fit in memory");
  return length;
}

/// Maps `bytes` of zero pages at a huge-page boundary and advises them for huge pages (where
/// the system has them; elsewhere the advice is refused and ordinary pages are used).
void* mapLarge(std::size_t bytes) {
  const std::size_t length = mappedLength(bytes);
  const std::size_t reserved = length + kHugePage;
  void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = roundUp(begin, kHugePage);
  // Give back what lies before the boundary and after the buffer.
  if (aligned > begin) munmap(raw, aligned - begin);
  const std::size_t tail = begin + reserved - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* data = reinterpret_cast<void*>(aligned);
  madvise(data, length, MADV_HUGEPAGE);
  return data;
}

void unmapLarge(void* data, std::size_t bytes) { munmap(data, roundUp(bytes, pageSize())); }

}  // namespace

ImageBuffer::ImageBuffer(std::size_t bytes) : ImageBuffer(bytes, Fill::Zero) {}

ImageBuffer::ImageBuffer(std::size_t bytes, Fill fill) : m_bytes(bytes) {
  if (bytes == 0) return;
  if (bytes >= kLargeBytes) {
    m_data = mapLarge(bytes);  // already zero
    return;
  }
  m_data = ::operator new(roundUp(bytes, kCacheLine), std::align_val_t(kCacheLine));
  if (fill == Fill::Zero) std::memset(m_data, 0, bytes);
}

namespace {

/// Copies `bytes` from `source` to `target`, in huge-page chunks on several threads when large.
void copyBytes(void* targetData, const void* sourceData, std::size_t bytes) {
  auto* target = static_cast<unsigned char*>(targetData);
  const auto* source = static_cast<const unsigned char*>(sourceData);
  if (bytes < 2 * kCopyChunk) {
    if (bytes > 0) std::memcpy(target, source, bytes);
    return;
  }
  const int chunks =
      static_cast<int>(std::min<std::size_t>(stepsFor(bytes, kCopyChunk), std::numeric_limits<int>::max()));
  const std::size_t chunkBytes = roundUp(stepsFor(bytes, static_cast<std::size_t>(chunks)), kCopyChunk);
  Threading::forEachChunk(chunks, Threading::hardwareThreads(), [&](int chunk) {
    const std::size_t first = static_cast<std::size_t>(chunk) * chunkBytes;
    if (first < bytes) std::memcpy(target + first, source + first, std::min(chunkBytes, bytes - first));
  });
}

}  // namespace

ImageBuffer::ImageBuffer(const ImageBuffer& other) : ImageBuffer(other.m_bytes, Fill::None) {
  copyBytes(m_data, other.m_data, m_bytes);
}

bool ImageBuffer::copyFrom(const ImageBuffer& other) {
  if (other.m_bytes != m_bytes) return false;
  if (other.m_data != m_data) copyBytes(m_data, other.m_data, m_bytes);
  return true;
}

ImageBuffer::ImageBuffer(ImageBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_bytes(std::exchange(other.m_bytes, 0)) {}

ImageBuffer& ImageBuffer::operator=(ImageBuffer other) noexcept {
  std::swap(m_data, other.m_data);
  std::swap(m_bytes, other.m_bytes);
  return *this;
}

ImageBuffer::~ImageBuffer() {
  if (m_data == nullptr) return;
  if (m_bytes >= kLargeBytes)
    unmapLarge(m_data, m_bytes);
  else
    ::operator delete(m_data, std::align_val_t(kCacheLine));
}

std::size_t MemImage::bufferBytes(long long count, std::size_t elementSize) {
  std::size_t bytes = 0;
  if (count < 0 || __builtin_mul_overflow(static_cast<unsigned long long>(count), elementSize, &bytes))
    throw std::length_error("image of " + std::to_string(count) + " elements does not fit in memory");
  return bytes;
}

template class TypedImage<char>;
template class TypedImage<unsigned char>;
template class TypedImage<short>;
template class TypedImage<unsigned short>;
template class TypedImage<int>;
template class TypedImage<unsigned int>;
template class TypedImage<float>;
template class TypedImage<double>;

std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& desc) {
  switch (desc.pixelType) {
    case Byte: return std::make_unique<TypedImage<char>>(desc);
    case UnsignedByte: return std::make_unique<TypedImage<unsigned char>>(desc);
    case Short: return std::make_unique<TypedImage<short>>(desc);
    case UnsignedShort: return std::make_unique<TypedImage<unsigned short>>(desc);
    case Int: return std::make_unique<TypedImage<int>>(desc);
    case UnsignedInt: return std::make_unique<TypedImage<unsigned int>>(desc);
    case Float: return std::make_unique<TypedImage<float>>(desc);
    case HalfFloat: return std::make_unique<TypedImage<float>>(desc);  // no half type in memory
    case Double: return std::make_unique<TypedImage<double>>(desc);
    default: return nullptr;
  }
}

}  // namespace Tessvane
