// Stand-in host thread pool and task dispatch: no task outlives its pool, task exceptions
// reach the waiting thread, one pool per holder.
#include <tessvane/core/Threading.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Tessvane {
namespace {

using Threading::ThreadPool;
using namespace std::chrono_literals;

/// Holds tasks back until the test opens it, so "still running" is certain, not timed.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

/// A task slow enough that a pool which does not wait for it leaves it unfinished.
std::function<void()> slowIncrement(std::atomic<int>& done) {
  return [&done] {
    std::this_thread::sleep_for(15ms);
    ++done;
  };
}

std::function<void()> thrower(const std::string& message) {
  return [message] { throw std::runtime_error(message); };
}

std::string rethrownMessage(ThreadPool& pool) {
  try {
    pool.waitUntilFinished(0ms);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

TEST(ThreadPoolTest, WaitUntilFinishedWaitsForEverySlowTask) {
  std::atomic<int> done{0};
  ThreadPool pool(2);
  for (int i = 0; i < 8; ++i) pool.enqueue(slowIncrement(done));
  EXPECT_TRUE(pool.waitUntilFinished(0ms));
  EXPECT_EQ(done.load(), 8);
}

TEST(ThreadPoolTest, DestructorRunsQueuedTasksAndJoins) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(2);
    for (int i = 0; i < 8; ++i) pool.enqueue(slowIncrement(done));
  }
  EXPECT_EQ(done.load(), 8);
}

TEST(ThreadPoolTest, DestructorWaitsWhileTheCallersExceptionPropagates) {
  std::atomic<int> done{0};
  try {
    ThreadPool pool(2);
    for (int i = 0; i < 6; ++i) pool.enqueue(slowIncrement(done));
    throw std::runtime_error("caller failed");
  } catch (const std::runtime_error&) {
    EXPECT_EQ(done.load(), 6);
  }
  EXPECT_EQ(done.load(), 6);
}

TEST(ThreadPoolTest, TaskExceptionIsRethrownByTheWaitAfterTheOtherTasksRan) {
  std::atomic<int> done{0};
  ThreadPool pool(2);
  for (int i = 0; i < 3; ++i) pool.enqueue(slowIncrement(done));
  pool.enqueue(thrower("task failed"));
  for (int i = 0; i < 3; ++i) pool.enqueue(slowIncrement(done));
  EXPECT_EQ(rethrownMessage(pool), "task failed");
  EXPECT_EQ(done.load(), 6);

  // The error is handed over once; the pool keeps working.
  EXPECT_TRUE(pool.waitUntilFinished(0ms));
  pool.enqueue(slowIncrement(done));
  EXPECT_TRUE(pool.waitUntilFinished(0ms));
  EXPECT_EQ(done.load(), 7);
}

TEST(ThreadPoolTest, FirstTaskExceptionIsTheOneRethrown) {
  ThreadPool pool(1);  // one worker: tasks run in queue order
  pool.enqueue(thrower("first"));
  pool.enqueue(thrower("second"));
  EXPECT_EQ(rethrownMessage(pool), "first");
  EXPECT_TRUE(pool.waitUntilFinished(0ms));
}

TEST(ThreadPoolTest, DestructorAfterATaskExceptionStillRunsPendingTasksAndDoesNotThrow) {
  std::atomic<int> done{0};
  Gate gate;
  auto pool = std::make_unique<ThreadPool>(1);
  pool->enqueue([&gate] { gate.wait(); });
  pool->enqueue(thrower("task failed"));
  for (int i = 0; i < 4; ++i) pool->enqueue(slowIncrement(done));
  gate.open();
  EXPECT_NO_THROW(pool.reset());
  EXPECT_EQ(done.load(), 4);
}

TEST(ThreadPoolTest, PositiveLimitTimesOutWhileATaskIsHeld) {
  Gate gate;
  std::atomic<int> done{0};
  ThreadPool pool(1);
  pool.enqueue([&gate] { gate.wait(); });
  pool.enqueue(slowIncrement(done));
  EXPECT_FALSE(pool.waitUntilFinished(5ms));
  gate.open();
  EXPECT_TRUE(pool.waitUntilFinished(0ms));
  EXPECT_EQ(done.load(), 1);
  EXPECT_TRUE(pool.waitUntilFinished(1000ms));  // nothing left: returns at once
}

TEST(ThreadPoolTest, TasksStartInQueueOrder) {
  std::vector<int> order;
  {
    ThreadPool pool(1);
    for (int i = 0; i < 20; ++i) pool.enqueue([&order, i] { order.push_back(i); });
    EXPECT_TRUE(pool.waitUntilFinished(0ms));
  }
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, expected);
}

TEST(ThreadPoolTest, WorkerCounts) {
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  EXPECT_EQ(ThreadPool::defaultThreadCount(), std::clamp(hardware, 1, 4));
  EXPECT_EQ(ThreadPool().threadCount(), ThreadPool::defaultThreadCount());
  EXPECT_EQ(ThreadPool(3).threadCount(), 3);
  for (int requested : {0, -2}) {
    ThreadPool pool(requested);
    EXPECT_EQ(pool.threadCount(), 1) << requested;
    std::atomic<int> done{0};
    pool.enqueue(slowIncrement(done));
    EXPECT_TRUE(pool.waitUntilFinished(0ms));
    EXPECT_EQ(done.load(), 1);
  }
}

TEST(ThreadPoolTest, PoolsCreatedCountsEveryPool) {
  const int before = ThreadPool::poolsCreated();
  {
    ThreadPool a(1);
    ThreadPool b(2);
  }
  EXPECT_EQ(ThreadPool::poolsCreated(), before + 2);
}

TEST(DispatchThreadTest, CreatesExactlyOnePoolPerHolder) {
  const int before = ThreadPool::poolsCreated();
  std::atomic<int> done{0};
  std::unique_ptr<ThreadPool> holder;
  internal::dispatchThread(slowIncrement(done), holder);
  ASSERT_NE(holder, nullptr);
  const ThreadPool* first = holder.get();
  for (int i = 0; i < 9; ++i) internal::dispatchThread(slowIncrement(done), holder);
  EXPECT_EQ(holder.get(), first);
  EXPECT_EQ(ThreadPool::poolsCreated(), before + 1);

  std::unique_ptr<ThreadPool> other;
  internal::dispatchThread(slowIncrement(done), other);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(ThreadPool::poolsCreated(), before + 2);

  EXPECT_TRUE(holder->waitUntilFinished(0ms));
  holder.reset();
  other.reset();
  EXPECT_EQ(done.load(), 11);
}

TEST(DispatchThreadTest, KeepsItsOwnCopyOfTheTask) {
  Gate gate;
  auto holder = std::make_unique<ThreadPool>(1);
  const int before = ThreadPool::poolsCreated();
  holder->enqueue([&gate] { gate.wait(); });
  auto counter = std::make_shared<std::atomic<int>>(0);
  {
    std::function<void()> task = [counter] { ++*counter; };
    internal::dispatchThread(task, holder);
    EXPECT_TRUE(static_cast<bool>(task));  // the caller's task is left as it was
    task = nullptr;                        // ... and may go away before the pool runs it
  }
  gate.open();
  EXPECT_TRUE(holder->waitUntilFinished(0ms));
  EXPECT_EQ(counter->load(), 1);
  EXPECT_EQ(ThreadPool::poolsCreated(), before);  // a filled holder is reused
}

}  // namespace
}  // namespace Tessvane
