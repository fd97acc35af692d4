#pragma once
// Test hook: an ordered record of the calls made on images' CPU copies (which image, which call),
// from any thread, while a record is alive.
//
// A program that uses it gets its own definitions of the SharedImage functions below, which come
// before the host library's for every caller in the process (the plugin included); each notes the
// call and passes it on to the host library's function. Calls outside a record cost one atomic
// load and take no lock, so they add no ordering between threads for ThreadSanitizer to see.
#include <tessvane/core/Image.h>

#include <vector>

namespace Tessvane {
namespace Testing {

class ImageCallRecord {
 public:
  enum class Call { Mem, SharedMem, SyncMem, SetDirtyMem, Clone };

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
