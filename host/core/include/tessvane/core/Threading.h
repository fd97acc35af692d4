#pragma once
// The host's worker threads: started once and shared by every pool (a pool is a group of tasks
// with its own wait and first exception), the dispatch entry, and a parallel loop over chunks.
#include <chrono>
#include <functional>
#include <memory>

namespace Tessvane {
namespace Threading {

/// A group of tasks run by the process's shared workers. No task outlives its pool: the
/// destructor waits for every task queued on it. A task that throws does not end the process;
/// the pool keeps its first exception and the next waitUntilFinished rethrows it. Creating a
/// pool starts no thread once enough workers live; workers live until the process exits.
class ThreadPool {
 public:
  /// At most this many tasks of the pool run at once (a count below one gives one).
  explicit ThreadPool(int threads = defaultThreadCount());
  /// Waits for the pool's tasks; never throws (a task's exception is dropped here).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// Queues a task; tasks of one pool start in queue order. May be called from a task.
  void enqueue(std::function<void()> task);
  /// Waits until every task queued on this pool has finished, also those queued by its tasks
  /// meanwhile; 0 means no time limit. Returns false when a positive limit ran out first.
  /// Rethrows the first exception one of the pool's tasks threw, once. Called from a task of
  /// another pool, the waiting worker runs this pool's queued tasks itself, so pools that
  /// wait for pools cannot run out of workers.
  bool waitUntilFinished(std::chrono::milliseconds limit);
  int threadCount() const;

  /// Tasks a pool runs at once by default: at least one, at most four (each task may start
  /// its own parallel region, so more only oversubscribes the cores).
  static int defaultThreadCount();
  /// Number of pool objects created in this process (for tests).
  static int poolsCreated();

  struct Group;

 private:
  std::unique_ptr<Group> m_group;
};

/// Runs body(0) .. body(chunks - 1), each once, on the calling thread and on up to
/// maxThreads - 1 shared workers, and returns when every chunk has run. The caller never waits
/// for a worker to become free: chunks no worker took are run by the caller. The first
/// exception of a body is rethrown after the others have finished.
void forEachChunk(int chunks, int maxThreads, const std::function<void(int)>& body);

/// Logical processors of the machine, at least one.
int hardwareThreads();

}  // namespace Threading

namespace internal {
/// Queues a copy of the task on the pool held by `pool`, creating the pool first when
/// the holder is empty.
void dispatchThread(const std::function<void()>& task, std::unique_ptr<Threading::ThreadPool>& pool);
}  // namespace internal

}  // namespace Tessvane
