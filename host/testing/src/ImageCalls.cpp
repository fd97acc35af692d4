// The record of image calls, fed by the host's observer of images' copy calls.
#include <tessvane/testing/ImageCalls.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace Tessvane {
namespace Testing {
namespace {

// `recording` lets note skip the lock when no record is alive; `mutex` guards `entries` and every
// change of `recording`.
struct RecordState {
  std::atomic<bool> recording{false};
  std::mutex mutex;
  std::vector<ImageCallRecord::Entry> entries;
};

// Never destroyed: images may still be asked for their copies while the program exits.
RecordState& state() {
  // Leaked on purpose so that note still finds it during static destruction.
  static RecordState* s = new RecordState;
  return *s;
}

void note(const SharedImage* image, ImageCallRecord::Call call) {
  RecordState& s = state();
  // Fast path without a lock while no record is alive.
  if (!s.recording.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(s.mutex);
  // Checked again under the lock: a record may have ended between the first check and taking the
  // lock, and its cleared list must stay empty.
  if (s.recording.load(std::memory_order_relaxed)) s.entries.push_back({image, call});
}

}  // namespace

ImageCallRecord::ImageCallRecord() {
  RecordState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Tested under the lock, so two records starting at once cannot both pass.
  if (s.recording.load(std::memory_order_relaxed))
    throw std::logic_error("ImageCallRecord: another record is alive");
  s.entries.clear();
  s.recording.store(true, std::memory_order_release);
  SharedImage::observeCopyCalls(&note);
}

ImageCallRecord::~ImageCallRecord() {
  // The observer is removed first; a call already inside note then sees the flag cleared once it
  // gets the lock.
  SharedImage::observeCopyCalls(nullptr);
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
  // Reached only for a value that is none of the listed enumerators.
  return "?";
}

}  // namespace Testing
}  // namespace Tessvane
