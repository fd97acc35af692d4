// A parallel loop over chunks on the calling thread and the idle shared workers.
#include <tessvane/core/Threading.h>

#include "Workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace Tessvane {
namespace Threading {

namespace {

/// Shared by the caller of forEachChunk and its helpers; helpers that start after the caller
/// has finished find it closed and leave without touching the body.
struct ChunkRun {
  ChunkRun(int chunks_, const std::function<void(int)>& body_) : chunks(chunks_), body(&body_) {}
  const int chunks;
  const std::function<void(int)>* body;
  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable done;
  int active = 0;
  bool closed = false;
  std::exception_ptr error;

  void work() {
    for (int chunk = next++; chunk < chunks; chunk = next++) {
      try {
        (*body)(chunk);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = std::current_exception();
        next = chunks;  // the others stop after their current chunk
      }
    }
  }
  void help() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;
      ++active;
    }
    work();
    std::lock_guard<std::mutex> lock(mutex);
    if (--active == 0 && closed) done.notify_all();
  }
  void finish() {
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    // Asleep here for helpers that run chunks, not in host code: a pool's task that called this
    // gets no thread for its pool's next task on that account.
    detail::t_thread.waiting.store(true, std::memory_order_relaxed);
    done.wait(lock, [this] { return active == 0; });
    detail::t_thread.waiting.store(false, std::memory_order_relaxed);
  }
};

}  // namespace

void forEachChunk(int chunks, int maxThreads, const std::function<void(int)>& body) {
  if (chunks <= 0) return;
  const int helpers = std::min(maxThreads, chunks) - 1;
  if (helpers <= 0) {
    for (int chunk = 0; chunk < chunks; ++chunk) body(chunk);
    return;
  }
  auto run = std::make_shared<ChunkRun>(chunks, body);
  // Helpers only share the work: when one cannot be started or queued (no thread, no memory),
  // the caller runs its chunks, and every helper already queued is closed out below like any
  // other, before the body goes away.
  try {
    detail::Workers& workers = detail::Workers::instance();
    workers.ensure(helpers);
    for (int i = 0; i < helpers; ++i) {
      std::function<void()> helper = [run] { run->help(); };
      if (!workers.push(nullptr, helper)) break;
    }
  } catch (...) {
  }
  run->work();
  run->finish();
  if (run->error) std::rethrow_exception(run->error);
}

}  // namespace Threading
}  // namespace Tessvane
