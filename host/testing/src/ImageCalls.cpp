// The record of image calls, and the program's own SharedImage functions that feed it.
#include <tessvane/testing/ImageCalls.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace Tessvane {
namespace Testing {
namespace {

struct RecordState {
  std::atomic<bool> recording{false};
  std::mutex mutex;
  std::vector<ImageCallRecord::Entry> entries;
};

// Never destroyed: images may still be asked for their copies while the program exits.
RecordState& state() {
  static RecordState* s = new RecordState;
  return *s;
}

void note(const SharedImage* image, ImageCallRecord::Call call) {
  RecordState& s = state();
  if (!s.recording.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.recording.load(std::memory_order_relaxed)) s.entries.push_back({image, call});
}

/// The host library's definition of `symbol`, the next one after this program's. A member
/// function is called as a free function taking `this` first: on the platforms this host runs
/// on (x86-64 System V, AArch64) both pass it, and a returned class, alike.
template <typename F>
F hostFunction(const char* symbol) {
  void* found = dlsym(RTLD_NEXT, symbol);
  if (found == nullptr) {
    std::fprintf(stderr, "ImageCallRecord: the host library has no %s\n", symbol);
    std::abort();
  }
  return reinterpret_cast<F>(found);
}

}  // namespace

ImageCallRecord::ImageCallRecord() {
  RecordState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.recording.load(std::memory_order_relaxed))
    throw std::logic_error("ImageCallRecord: another record is alive");
  s.entries.clear();
  s.recording.store(true, std::memory_order_release);
}

ImageCallRecord::~ImageCallRecord() {
  RecordState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.recording.store(false, std::memory_order_relaxed);
  s.entries.clear();
}

std::vector<ImageCallRecord::Entry> ImageCallRecord::entries() const {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().entries;
}

void ImageCallRecord::clear() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().entries.clear();
}

const char* callName(ImageCallRecord::Call call) {
  switch (call) {
    case ImageCallRecord::Call::Mem: return "mem";
    case ImageCallRecord::Call::SharedMem: return "sharedMem";
    case ImageCallRecord::Call::SyncMem: return "syncMem";
    case ImageCallRecord::Call::SetDirtyMem: return "setDirtyMem";
    case ImageCallRecord::Call::Clone: return "clone";
  }
  return "?";
}

}  // namespace Testing

using Call = Testing::ImageCallRecord::Call;

std::shared_ptr<MemImage> SharedImage::sharedMem() const {
  static const auto host =
      Testing::hostFunction<std::shared_ptr<MemImage> (*)(const SharedImage*)>("_ZNK8Tessvane11SharedImage9sharedMemEv");
  Testing::note(this, Call::SharedMem);
  return host(this);
}

MemImage* SharedImage::mem() const {
  static const auto host = Testing::hostFunction<MemImage* (*)(const SharedImage*)>("_ZNK8Tessvane11SharedImage3memEv");
  Testing::note(this, Call::Mem);
  return host(this);
}

void SharedImage::syncMem() {
  static const auto host = Testing::hostFunction<void (*)(SharedImage*)>("_ZN8Tessvane11SharedImage7syncMemEv");
  Testing::note(this, Call::SyncMem);
  host(this);
}

void SharedImage::setDirtyMem() {
  static const auto host = Testing::hostFunction<void (*)(SharedImage*)>("_ZN8Tessvane11SharedImage11setDirtyMemEv");
  Testing::note(this, Call::SetDirtyMem);
  host(this);
}

std::unique_ptr<SharedImage> SharedImage::clone() const {
  static const auto host =
      Testing::hostFunction<std::unique_ptr<SharedImage> (*)(const SharedImage*)>("_ZNK8Tessvane11SharedImage5cloneEv");
  Testing::note(this, Call::Clone);
  return host(this);
}

}  // namespace Tessvane
