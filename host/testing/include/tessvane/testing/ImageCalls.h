#pragma once
// Test hook: an ordered record of the calls made on images' CPU copies (which image, which call),
// from any thread (the plugin's included), while a record is alive. Calls outside a record take
// no lock, so they add no ordering between threads for ThreadSanitizer to see.
#include <tessvane/core/Image.h>

#include <vector>

namespace Tessvane {
namespace Testing {

class ImageCallRecord {
 public:
  using Call = SharedImage::CopyCall;

  struct Entry {
    const SharedImage* image;
    Call call;
  };

  /// Starts recording. Throws std::logic_error while another record is alive.
  ImageCallRecord();
  /// Stops recording; calls still being made on other threads are no longer noted.
  ~ImageCallRecord();
  ImageCallRecord(const ImageCallRecord&) = delete;
  ImageCallRecord& operator=(const ImageCallRecord&) = delete;

  /// The calls so far, in the order they were noted (calls on several threads: in the order
  /// they took the record's lock).
  std::vector<Entry> entries() const;
  void clear();
};

/// "mem", "sharedMem", "syncMem", "setDirtyMem", "clone".
const char* callName(ImageCallRecord::Call call);

}  // namespace Testing
}  // namespace Tessvane
