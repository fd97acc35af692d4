#pragma once
// A small worker pool and the dispatch entry that creates one on demand.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Tessvane {
namespace Threading {

/// Fixed-size pool. No task outlives it: the destructor waits for every queued task and
/// joins the workers. A task that throws does not end the process; the first exception
/// is kept and rethrown by the next waitUntilFinished.
class ThreadPool {
 public:
  /// A count below one gives one worker.
  explicit ThreadPool(int threads = defaultThreadCount());
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void enqueue(std::function<void()> task);
  /// Waits until every queued task has finished; 0 means no time limit. Returns false
  /// when a positive limit ran out first. Rethrows the first exception a task threw.
  bool waitUntilFinished(std::chrono::milliseconds limit);
  int threadCount() const { return static_cast<int>(m_workers.size()); }

  /// Workers a pool gets by default: at least one, at most four (each task may start
  /// its own parallel region, so a larger pool only oversubscribes the cores).
  static int defaultThreadCount();
  /// Number of pools created in this process (for tests).
  static int poolsCreated();

 private:
  void run();
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_queue;
  int m_running = 0;
  bool m_stop = false;
  std::exception_ptr m_error;
  std::vector<std::thread> m_workers;
};

}  // namespace Threading

namespace internal {
/// Queues a copy of the task on the pool held by `pool`, creating the pool first when
/// the holder is empty.
void dispatchThread(const std::function<void()>& task, std::unique_ptr<Threading::ThreadPool>& pool);
}  // namespace internal

}  // namespace Tessvane
