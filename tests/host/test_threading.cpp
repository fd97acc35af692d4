// Stand-in host thread pool and task dispatch: no task outlives its pool, task exceptions
// reach the waiting thread, one pool per holder, workers shared by every pool, as many as the
// work needs, waits within their stack and their clock.
#include <tessvane/core/Threading.h>

#include "BusyWork.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// GCC says it builds with the thread sanitizer by a macro, clang by a feature test.
#if defined(__SANITIZE_THREAD__)
#define TESSVANE_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSVANE_TEST_THREAD_SANITIZER 1
#endif
#endif

namespace Tessvane {
namespace {

using Testing::allowedProcessors;
using Testing::burnCpu;
using Testing::OnAtMostProcessors;
using Testing::processThreads;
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
  /// Waits for the gate at most a long time, so that a test whose gate is never opened fails
  /// instead of hanging; false when it gave up.
  bool waitOrGiveUp() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, 20s, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

/// Lets `count` tasks meet: each waits until all have arrived, so they certainly run at once.
/// Gives up after a long time so that a pool which cannot run them all fails instead of hanging.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : m_left(count) {}
  bool arriveAndWait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (--m_left == 0) m_cv.notify_all();
    return m_cv.wait_for(lock, 20s, [this] { return m_left <= 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_left;
};

/// More tasks than any pool of these tests asks to run at once, so that this many tasks
/// meeting at a rendezvous occupy every shared worker.
int moreThanEveryWorker() { return std::max(16, 2 * Threading::hardwareThreads()); }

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
  Rendezvous started(2);
  std::atomic<int> done{0};
  ThreadPool pool(1);
  pool.enqueue([&] {
    started.arriveAndWait();
    gate.wait();
  });
  // Held by a worker, not by this thread's wait (which would run a task still queued).
  ASSERT_TRUE(started.arriveAndWait());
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

TEST(ThreadPoolTest, ALimitBelowOneRunsTasksOneAtATime) {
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

/// Runs in a fresh process started on `count` processors, as under a launcher's affinity
/// mask: the counts must follow the mask, not the machine.
[[noreturn]] void countWithProcessors(int count) {
  const int expectedPool = std::min(count, 4);
  if (Threading::hardwareThreads() != count) std::exit(3);
  if (ThreadPool::defaultThreadCount() != expectedPool || ThreadPool().threadCount() != expectedPool) std::exit(4);
  std::exit(0);
}

TEST(ThreadPoolTest, CountsFollowTheProcessorsTheProcessMayRunOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int allowed = static_cast<int>(allowedProcessors().size());
  ASSERT_GE(allowed, 1);
  EXPECT_EQ(Threading::hardwareThreads(), allowed);
  EXPECT_GE(ThreadPool::defaultThreadCount(), 1);
  EXPECT_LE(ThreadPool::defaultThreadCount(), 4);
  for (int count : {1, 2, 5}) {
    if (count > allowed) continue;
    OnAtMostProcessors processors(count);
    EXPECT_EXIT(countWithProcessors(count), ::testing::ExitedWithCode(0), "") << count << " processors";
  }
}

/// How a pool is first used in a process whose first user runs on fewer processors than the
/// process may.
struct FirstUse {
  const char* name;
  bool fromAPinnedThread;  // else from the main thread, after an OpenMP runtime bound it
};

void PrintTo(const FirstUse& c, std::ostream* os) { *os << c.name; }

/// Processors the calling thread may run on.
int processorsOfThisThread() { return static_cast<int>(allowedProcessors().size()); }

/// The first use of the workers: the counts and the processors of a worker that runs a task.
/// Exits 0 when they are the process's.
[[noreturn]] void useAPoolFirst(int processes) {
  if (Threading::hardwareThreads() != processes) std::exit(3);
  if (ThreadPool::defaultThreadCount() != std::min(processes, 4)) std::exit(4);
  std::atomic<int> workerProcessors{0};
  Rendezvous met(2);
  ThreadPool pool(1);
  pool.enqueue([&] {
    workerProcessors = processorsOfThisThread();
    met.arriveAndWait();
  });
  if (!met.arriveAndWait()) std::exit(5);  // not a wait for the pool: a worker runs the task
  pool.waitUntilFinished(0ms);
  if (workerProcessors.load() != processes) {
    std::fprintf(stderr, "a worker may run on %d of the process's %d processors\n", workerProcessors.load(), processes);
    std::exit(6);
  }
  std::exit(0);
}

/// Runs in a fresh process: a thread bound to one processor makes the first use.
[[noreturn]] void firstUse(const FirstUse& use) {
  const std::vector<int> cpus = allowedProcessors();
  const int processes = static_cast<int>(cpus.size());
  if (!use.fromAPinnedThread) {
    // A runtime asked to bind threads binds the thread that loads it to one place.
    setenv("OMP_PROC_BIND", "true", 1);
    if (!dlopen(HOST_TEST_GNU_OPENMP_RUNTIME, RTLD_NOW)) std::exit(7);
    if (processorsOfThisThread() != 1) std::exit(8);
    useAPoolFirst(processes);
  }
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus.back(), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::exit(9);
    useAPoolFirst(processes);
  });
  pinned.join();
  std::exit(10);
}

class FirstUseOfThePool : public ::testing::TestWithParam<FirstUse> {};

TEST_P(FirstUseOfThePool, CountsAndStartsWorkersOnEveryProcessorOfTheProcess) {
  if (allowedProcessors().size() < 2) GTEST_SKIP() << "one processor: every thread runs on all of them";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(firstUse(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Uses, FirstUseOfThePool,
                         ::testing::Values(FirstUse{"FromAThreadBoundToOneProcessor", true},
                                           FirstUse{"AfterAnOpenMPRuntimeBoundTheMainThread", false}),
                         [](const auto& info) { return std::string(info.param.name); });

/// Whether, in a run of tasks whose OpenMP regions bind their thread, the process narrows every
/// one of its threads to one processor, as `taskset -a -p` does, while its workers sleep.
struct Narrowing {
  const char* name;
  bool narrows;
};

void PrintTo(const Narrowing& c, std::ostream* os) { *os << c.name; }

/// Runs in a fresh process in which an OpenMP runtime asked to bind threads arrives after the
/// host library, as with a plugin: tasks one after another on a pool nobody waits for (so that
/// the worker that went idle last runs each), each reading its thread's processors and then
/// opening a region, which binds the thread that opens it; with `narrows`, the process narrows
/// every thread to its last processor after the first task, while the worker sleeps. Then as
/// many tasks at once as there are processors, on workers mostly started after that. Exits 0
/// when every task started on the process's processors, or on the one left after the narrowing.
[[noreturn]] void tasksAfterRegionsThatBindTheirThread(const Narrowing& narrowing) {
  const std::vector<int> cpus = allowedProcessors();
  const int processes = Threading::hardwareThreads();
  setenv("OMP_PROC_BIND", "true", 1);
  void* backEnd = dlopen(HOST_TEST_OPENMP_BACK_END, RTLD_NOW);
  auto region = backEnd ? reinterpret_cast<int (*)()>(dlsym(backEnd, "hostTestBackEndRegion")) : nullptr;
  if (!region) std::exit(7);
  int expected = processes;
  ThreadPool pool(1);
  for (int i = 0; i < 8; ++i) {
    // The task keeps its promise: it may still be inside set_value when the value is read.
    auto started = std::make_shared<std::promise<int>>();
    std::future<int> processors = started->get_future();
    pool.enqueue([started, region] {
      const int processors = processorsOfThisThread();
      region();
      started->set_value(processors);
    });
    const int found = processors.get();
    if (found != expected) {
      std::fprintf(stderr, "task %d started on %d processors, %d expected\n", i, found, expected);
      std::exit(1);
    }
    // The task has ended, and the worker sleeps: it went idle as it counted the task done.
    pool.waitUntilFinished(0ms);
    if (narrowing.narrows && i == 0) {
      if (!Testing::narrowEveryThread(cpus.back())) std::exit(8);
      expected = 1;
    }
  }
  // Workers that start now start on what the process left their peers.
  std::mutex mutex;
  std::vector<int> found;
  Rendezvous allRunning(processes + 1);
  ThreadPool burst(processes);
  for (int i = 0; i < processes; ++i)
    burst.enqueue([&] {
      const int processors = processorsOfThisThread();
      {
        std::lock_guard<std::mutex> lock(mutex);
        found.push_back(processors);
      }
      allRunning.arriveAndWait();
    });
  if (!allRunning.arriveAndWait()) std::exit(9);
  burst.waitUntilFinished(0ms);
  for (const int processors : found)
    if (processors != expected) {
      std::fprintf(stderr, "of %d tasks at once, one started on %d processors, %d expected\n", processes, processors,
                   expected);
      std::exit(2);
    }
  std::exit(0);
}

class WorkersProcessors : public ::testing::TestWithParam<Narrowing> {};

TEST_P(WorkersProcessors, AreThoseTheyHadBeforeEachTaskWhateverARegionBoundThemTo) {
  if (allowedProcessors().size() < 2) GTEST_SKIP() << "one processor: every thread runs on all of them";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tasksAfterRegionsThatBindTheirThread(GetParam()), ::testing::ExitedWithCode(0), "");
}

// Without a narrowing every task starts on all of the process's processors; after one, on the
// processor the process left, also on workers that start later.
INSTANTIATE_TEST_SUITE_P(Narrowings, WorkersProcessors,
                         ::testing::Values(Narrowing{"NoNarrowing", false},
                                           Narrowing{"EveryThreadNarrowedBetweenTasks", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadPoolTest, PoolsCreatedCountsEveryPool) {
  const int before = ThreadPool::poolsCreated();
  {
    ThreadPool a(1);
    ThreadPool b(2);
  }
  EXPECT_EQ(ThreadPool::poolsCreated(), before + 2);
}

// --- Shared workers -----------------------------------------------------------------------

TEST(SharedWorkersTest, WorkersOutliveThePoolsThatUseThem) {
  // A thread started per pool would run one task in its life; shared workers run many.
  thread_local int tasksOnThisThread = 0;
  const int pools = 4 * moreThanEveryWorker();
  int most = 0;
  for (int i = 0; i < pools; ++i) {
    ThreadPool pool(1);
    std::atomic<int> count{0};
    pool.enqueue([&count] { count = ++tasksOnThisThread; });
    while (count.load() == 0) std::this_thread::yield();  // a worker runs it, not this wait
    EXPECT_TRUE(pool.waitUntilFinished(0ms));
    most = std::max(most, count.load());
  }
  EXPECT_GT(most, 1);
}

/// A pool of its own whose one task runs on a worker, held at a gate until it is opened.
struct HeldTask {
  HeldTask() {
    pool.enqueue([this] {
      started.arriveAndWait();
      gate.wait();
      done = true;
    });
    started.arriveAndWait();
  }
  ~HeldTask() { gate.open(); }  // before the pool's destructor waits for the task
  Gate gate;
  Rendezvous started{2};
  std::atomic<bool> done{false};
  ThreadPool pool{1};
};

TEST(SharedWorkersTest, TwoPoolsHaveTheirOwnWaitAndTheirOwnException) {
  HeldTask held;
  std::atomic<int> done{0};
  ThreadPool failing(2);
  failing.enqueue(thrower("failing pool"));
  for (int i = 0; i < 4; ++i) failing.enqueue(slowIncrement(done));
  EXPECT_EQ(rethrownMessage(failing), "failing pool");  // returns although the other pool's task is held
  EXPECT_EQ(done.load(), 4);
  EXPECT_FALSE(held.done.load());
  EXPECT_FALSE(held.pool.waitUntilFinished(5ms));

  held.gate.open();
  EXPECT_TRUE(held.pool.waitUntilFinished(0ms));  // the other pool's exception is not this one's
  EXPECT_TRUE(held.done.load());
}

TEST(SharedWorkersTest, DestroyingAPoolWaitsOnlyForItsOwnTasks) {
  HeldTask held;
  std::atomic<int> done{0};
  {
    ThreadPool pool(2);
    for (int i = 0; i < 6; ++i) pool.enqueue(slowIncrement(done));
  }
  EXPECT_EQ(done.load(), 6);
  EXPECT_FALSE(held.done.load());
}

TEST(SharedWorkersTest, TasksQueuedByTasksAreWaitedFor) {
  std::atomic<int> done{0};
  ThreadPool pool(2);
  std::function<void(int)> spawn = [&](int depth) {
    std::this_thread::sleep_for(2ms);
    ++done;
    if (depth > 0)
      for (int i = 0; i < 2; ++i) pool.enqueue([&spawn, depth] { spawn(depth - 1); });
  };
  pool.enqueue([&spawn] { spawn(4); });
  EXPECT_TRUE(pool.waitUntilFinished(0ms));
  EXPECT_EQ(done.load(), 31);  // 1 + 2 + 4 + 8 + 16
}

TEST(SharedWorkersTest, TasksThatWaitForPoolsOfTheirOwnDoNotRunOutOfWorkers) {
  // Every worker holds a task that waits for a pool of its own: the inner tasks can only run
  // if a waiting worker runs them itself.
  const int outerTasks = moreThanEveryWorker();
  Rendezvous allRunning(outerTasks);
  std::atomic<int> met{0}, innerDone{0};
  ThreadPool outer(outerTasks);
  for (int i = 0; i < outerTasks; ++i)
    outer.enqueue([&] {
      if (allRunning.arriveAndWait()) ++met;
      ThreadPool inner(2);
      for (int j = 0; j < 3; ++j)
        inner.enqueue([&] {
          ThreadPool innermost(1);
          innermost.enqueue([&] { ++innerDone; });
          innermost.waitUntilFinished(0ms);
        });
      inner.waitUntilFinished(0ms);
    });
  EXPECT_TRUE(outer.waitUntilFinished(0ms));
  EXPECT_EQ(met.load(), outerTasks);
  EXPECT_EQ(innerDone.load(), 3 * outerTasks);
}

/// Host jobs on their own pool, as many as it runs at once, all started, each waiting for
/// `result` (a value another task produces, as a host's background jobs wait for a result);
/// they hold every worker a pool of the default size would have.
struct JobsWaitingFor {
  explicit JobsWaitingFor(Gate& result) : allRunning(jobs + 1) {
    for (int i = 0; i < jobs; ++i)
      pool.enqueue([this, &result] {
        allRunning.arriveAndWait();
        if (result.waitOrGiveUp()) ++got;
      });
    started = allRunning.arriveAndWait();
  }
  const int jobs = ThreadPool::defaultThreadCount();
  Rendezvous allRunning;
  std::atomic<int> got{0};
  bool started = false;
  ThreadPool pool{jobs};
};

TEST(SharedWorkersTest, JobsWaitingForAnotherPoolsTaskGetItsResult) {
  // Nobody waits for the producer's pool: a worker must run it although the jobs hold the others.
  Gate result;
  JobsWaitingFor jobs(result);
  ASSERT_TRUE(jobs.started);
  ThreadPool producer;
  producer.enqueue([&result] { result.open(); });
  EXPECT_TRUE(jobs.pool.waitUntilFinished(0ms));
  EXPECT_EQ(jobs.got.load(), jobs.jobs);
}

/// How the host's jobs wait for a result: asleep on a condition, or spinning on a flag.
struct WaitingJobs {
  const char* name;
  bool spin;
};

void PrintTo(const WaitingJobs& c, std::ostream* os) { *os << c.name; }

class JobsHoldingEveryUsualWorker : public ::testing::TestWithParam<WaitingJobs> {};

TEST_P(JobsHoldingEveryUsualWorker, GetTheResultOfAnotherPoolsTask) {
  // As many jobs as the workers usually kept, one per processor: the producer's task needs a
  // worker beyond them, whether the jobs sleep or spin while they wait.
  const bool spin = GetParam().spin;
  const int jobs = Threading::hardwareThreads();
  Rendezvous allRunning(jobs + 1);
  Gate result;
  std::atomic<bool> produced{false};
  std::atomic<int> got{0};
  ThreadPool pool(jobs);
  for (int i = 0; i < jobs; ++i)
    pool.enqueue([&] {
      allRunning.arriveAndWait();
      if (!spin) {
        got += result.waitOrGiveUp() ? 1 : 0;
        return;
      }
      const auto giveUp = std::chrono::steady_clock::now() + 20s;
      while (!produced.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
      got += produced.load() ? 1 : 0;
    });
  ASSERT_TRUE(allRunning.arriveAndWait());
  ThreadPool producer(1);
  producer.enqueue([&] {
    produced = true;
    result.open();
  });
  EXPECT_TRUE(pool.waitUntilFinished(0ms));
  EXPECT_EQ(got.load(), jobs);
}

INSTANTIATE_TEST_SUITE_P(Waits, JobsHoldingEveryUsualWorker,
                         ::testing::Values(WaitingJobs{"Sleeping", false}, WaitingJobs{"Spinning", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SharedWorkersTest, JobsWaitingForAComputeOfTheCallingThreadGetItsResult) {
  // The usual compute: a pool of its own, a task, and the caller's wait, on a thread that is
  // not a worker, while the host's jobs hold the workers and wait for what it computes.
  Gate result;
  JobsWaitingFor jobs(result);
  ASSERT_TRUE(jobs.started);
  {
    std::unique_ptr<ThreadPool> holder;
    internal::dispatchThread([&result] { result.open(); }, holder);
    EXPECT_TRUE(holder->waitUntilFinished(0ms));
  }
  EXPECT_TRUE(jobs.pool.waitUntilFinished(0ms));
  EXPECT_EQ(jobs.got.load(), jobs.jobs);
}

TEST(SharedWorkersTest, TimedWaitsFromTasksThatHoldEveryWorkerRunTheirSubtasks) {
  const int outerTasks = moreThanEveryWorker();
  Rendezvous allRunning(outerTasks);
  std::atomic<int> inTime{0};
  ThreadPool outer(outerTasks);
  for (int i = 0; i < outerTasks; ++i)
    outer.enqueue([&] {
      allRunning.arriveAndWait();
      ThreadPool inner(1);
      inner.enqueue([] { std::this_thread::sleep_for(1ms); });
      if (inner.waitUntilFinished(10s)) ++inTime;
    });
  EXPECT_TRUE(outer.waitUntilFinished(0ms));
  EXPECT_EQ(inTime.load(), outerTasks);
}

/// A time limit given as a duration from now, and what a wait with it must do.
struct LimitCase {
  const char* name;
  std::chrono::milliseconds limit;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

/// Limits the clock cannot add to the present: they mean no limit at all.
class LimitBeyondTheClock : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitBeyondTheClock, WaitsUntilTheTasksAreDone) {
  HeldTask held;
  std::thread opener([&held] {
    std::this_thread::sleep_for(30ms);
    held.gate.open();
  });
  EXPECT_TRUE(held.pool.waitUntilFinished(GetParam().limit));
  EXPECT_TRUE(held.done.load());
  opener.join();
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitBeyondTheClock,
                         ::testing::Values(LimitCase{"Largest", std::chrono::milliseconds::max()},
                                           LimitCase{"ThreeHundredYears", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                              std::chrono::hours(24 * 365 * 300))}),
                         [](const auto& info) { return std::string(info.param.name); });

/// Negative limits, down to the most negative: ran out before the wait began.
class NegativeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(NegativeLimit, ReturnsFalseAtOnceWhileATaskRuns) {
  HeldTask held;
  EXPECT_FALSE(held.pool.waitUntilFinished(GetParam().limit));
  EXPECT_FALSE(held.done.load());
  held.gate.open();
  EXPECT_TRUE(held.pool.waitUntilFinished(0ms));
}

INSTANTIATE_TEST_SUITE_P(Limits, NegativeLimit,
                         ::testing::Values(LimitCase{"OneMillisecond", -1ms},
                                           LimitCase{"Smallest", std::chrono::milliseconds::min()}),
                         [](const auto& info) { return std::string(info.param.name); });

/// Ten chains of 2000 nested waits, each started on a thread of its own with a 128 KiB stack;
/// exits 0 when every chain finished.
[[noreturn]] void chainsOnSmallStacks() {
  for (int chain = 0; chain < 10; ++chain) {
    pthread_t thread;
    auto run = [](void*) -> void* {
      Testing::chainOfWaits(2000);
      return nullptr;
    };
    if (!Testing::startOnASmallStack(+run, nullptr, thread)) std::exit(2);
    pthread_join(thread, nullptr);
  }
  std::exit(0);
}

TEST(SharedWorkersTest, DeepChainsOfWaitsOnASmallStackFinish) {
  // A waiter that ran the next level on its own stack every time would overflow it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(chainsOnSmallStacks(), ::testing::ExitedWithCode(0), "");
}

/// Level `depth` of a chain of waits, each on a pool of its own, that notes the threads its
/// levels ran on.
void chainNotingThreads(int depth, std::set<pthread_t>& threads, std::mutex& mutex) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(pthread_self());
  }
  if (depth == 0) return;
  ThreadPool pool(1);
  pool.enqueue([depth, &threads, &mutex] { chainNotingThreads(depth - 1, threads, mutex); });
  pool.waitUntilFinished(0ms);
}

/// Runs in a fresh process: host jobs spin on every worker the pool keeps for them until a chain
/// of 400 nested waits, started on a thread with a 128 KiB stack, has finished. Exits 0 when it
/// finished before the jobs gave up, having left its deeper levels to another thread once its
/// stack ran short.
[[noreturn]] void chainShortOfStackWhileEveryWorkerSpins() {
  struct Chain {
    std::set<pthread_t> threads;
    std::mutex mutex;
  } chain;
  bool gaveUp = false;
  {
    Testing::SpinningJobs jobs;
    if (!jobs.allSpinning()) std::exit(3);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
      auto& chain = *static_cast<Chain*>(argument);
      chainNotingThreads(400, chain.threads, chain.mutex);
      return nullptr;
    };
    if (!Testing::startOnASmallStack(+run, &chain, thread)) std::exit(2);
    pthread_join(thread, nullptr);
    gaveUp = jobs.gaveUp();
  }
  if (gaveUp) {
    std::fprintf(stderr, "the chain finished only after the jobs spinning on every worker gave up after 10 s\n");
    std::exit(1);
  }
  if (chain.threads.size() < 2) {
    std::fprintf(stderr, "the chain ran on its own thread alone: its stack never ran short\n");
    std::exit(4);
  }
  std::exit(0);
}

TEST(SharedWorkersTest, AWaitShortOfStackGetsAWorkerWhileEveryOtherSpinsForIt) {
  // Spinning workers show no blocked job, and the one worker started for tasks that spin is
  // spinning too: the wait that leaves its pool's tasks to workers is the blocked job.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OnAtMostProcessors processors(2);
  EXPECT_EXIT(chainShortOfStackWhileEveryWorkerSpins(), ::testing::ExitedWithCode(0), "");
}

/// Which thread runs the first of the tasks that meet: the caller of the pool's wait on its own
/// stack, the worker that stands in for a caller waiting on a coroutine's stack, or a worker
/// whose host job waits for the pool.
enum class FirstTaskOn { TheCaller, TheCallersStandIn, AWorker };

/// Tasks of one pool that meet while host jobs spin on every worker the pool keeps for them.
struct TasksThatMeet {
  const char* name;
  FirstTaskOn on;
  int tasks;                // all of them meet, on a pool that runs as many at once
  bool hostThreadComputes;  // a host thread that runs no pool task keeps a processor busy
};

void PrintTo(const TasksThatMeet& c, std::ostream* os) { *os << c.name; }

/// Runs in a fresh process: the tasks, queued together and waited for as the row says, while
/// host jobs spin on every worker (one per processor, and the one for tasks that spin). Each task
/// sleeps on a condition variable until all have arrived: every one after the first needs a thread
/// that the pool starts for it. Exits 0 when they all met before any gave up (after 5 s) and
/// before a spinning job gave up.
[[noreturn]] void tasksThatMeetWhileEveryWorkerSpins(const TasksThatMeet& row) {
  Testing::Meeting meeting(row.tasks, 5s);
  auto meet = [&] {
    ThreadPool pool(row.tasks);
    for (int i = 0; i < row.tasks; ++i) pool.enqueue(meeting.task());
    pool.waitUntilFinished(0ms);
  };
  std::atomic<bool> computing{row.hostThreadComputes};
  std::thread host([&computing] {
    while (computing.load(std::memory_order_relaxed)) {
    }
  });
  bool gaveUp = false;
  if (row.on == FirstTaskOn::AWorker) {
    std::promise<void> met;
    Testing::SpinningJobs jobs([&] {
      meet();
      met.set_value();
    });
    if (!jobs.allSpinning()) std::exit(4);
    met.get_future().wait_for(30s);
    gaveUp = jobs.gaveUp();
  } else {
    Testing::SpinningJobs jobs;
    if (!jobs.allSpinning()) std::exit(4);
    if (row.on == FirstTaskOn::TheCaller) meet();
    else if (!Testing::runOnAForeignStack(meet)) std::exit(3);
    gaveUp = jobs.gaveUp();
  }
  computing = false;
  host.join();
  if (meeting.met() == row.tasks && !gaveUp) std::exit(0);
  std::fprintf(stderr, "%d of %d tasks met; %d gave up, the first after 5 s without meeting%s\n", meeting.met(),
               row.tasks, meeting.gaveUp(), gaveUp ? "; a job spinning on a worker gave up after 10 s" : "");
  std::exit(1);
}

class TasksOfOnePoolThatMeet : public ::testing::TestWithParam<TasksThatMeet> {};

TEST_P(TasksOfOnePoolThatMeet, MeetWhileEveryWorkerSpinsInAHostJob) {
  // Spinning workers show no blocked job, and the worker for tasks that spin spins too: a task
  // asleep on the thread that runs it is the evidence that its pool's next task needs a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OnAtMostProcessors processors(2);
  EXPECT_EXIT(tasksThatMeetWhileEveryWorkerSpins(GetParam()), ::testing::ExitedWithCode(0), "");
}

// Two tasks whose first runs on the caller, on the stand-in of a caller on a coroutine's stack, or
// on a worker in a host job; three on a pool of three, the first two asleep as the third waits for
// a thread; two while a host thread outside the pools computes (it might be what a sleeping task
// waits for: the thread comes later, once the task has slept long).
INSTANTIATE_TEST_SUITE_P(
    Waits, TasksOfOnePoolThatMeet,
    ::testing::Values(TasksThatMeet{"TheCallerOnItsOwnStack", FirstTaskOn::TheCaller, 2, false},
                      TasksThatMeet{"TheStandInOfACallerOnAForeignStack", FirstTaskOn::TheCallersStandIn, 2, false},
                      TasksThatMeet{"AWorkerInAHostJob", FirstTaskOn::AWorker, 2, false},
                      TasksThatMeet{"ThreeOnAPoolOfThree", FirstTaskOn::TheCaller, 3, false},
                      TasksThatMeet{"WhileAHostThreadComputes", FirstTaskOn::TheCaller, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TasksOfOnePoolThatMeet, AWaitForThemAtTheCapThrowsSystemError) {
  // Host jobs hold every worker the cap allows, all asleep; one of them waits for a pool whose
  // first task sleeps until the second has run, which no thread can run. The wait for the jobs,
  // on a coroutine's stack, runs none of them itself: it throws rather than sleep for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OnAtMostProcessors processors(2);
  EXPECT_EXIT(
      {
        const int cap = 4 * Threading::hardwareThreads() + 16;
        Testing::aWaitForTasksThatSleepWhileNoThreadCanStart(cap, [cap] { return internal::workersAlive() >= cap; });
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SharedWorkersTest, AWaitingThreadRunsItsPoolsQueuedTasks) {
  // Whether the caller or a worker takes a task is a race, which a worker woken for the task
  // can win every time on a loaded machine; with every worker held, none is woken, and a
  // waiting thread that never runs a task leaves them all to a worker the pool starts.
  Gate gate;
  std::vector<std::unique_ptr<Rendezvous>> meetings;  // a job may still leave one after the test's thread
  std::vector<std::unique_ptr<ThreadPool>> holders;   // destroyed first: they wait for the jobs
  const struct OpenAtTheEnd {
    Gate& gate;
    ~OpenAtTheEnd() { gate.open(); }
  } openAtTheEnd{gate};
  for (int held = 0, alive; held < (alive = std::max(internal::workersAlive(), Threading::hardwareThreads()));) {
    const int more = alive - held;
    meetings.push_back(std::make_unique<Rendezvous>(more + 1));
    holders.push_back(std::make_unique<ThreadPool>(more));
    for (int i = 0; i < more; ++i)
      holders.back()->enqueue([&gate, met = meetings.back().get()] {
        met->arriveAndWait();
        gate.wait();
      });
    ASSERT_TRUE(meetings.back()->arriveAndWait());
    held += more;
  }
  int onCaller = 0;
  for (int i = 0; i < 100; ++i) {
    std::thread::id ranOn;
    ThreadPool pool(1);
    pool.enqueue([&ranOn] { ranOn = std::this_thread::get_id(); });
    EXPECT_TRUE(pool.waitUntilFinished(0ms));
    onCaller += ranOn == std::this_thread::get_id() ? 1 : 0;
  }
  EXPECT_GT(onCaller, 0);
}

TEST(SharedWorkersTest, ProcessExitsWithIdleWorkers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> done{0};
        {
          ThreadPool pool(4);
          for (int i = 0; i < 8; ++i) pool.enqueue(slowIncrement(done));
        }
        Threading::forEachChunk(16, Threading::hardwareThreads(), [](int) {});
        std::exit(done.load() == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SharedWorkersTest, PoolsWorkInAProcessForkedAfterTheyWereUsed) {
#if defined(TESSVANE_TEST_THREAD_SANITIZER)
  GTEST_SKIP() << "the thread sanitizer refuses new threads after a fork of a threaded process";
#endif
  std::atomic<int> done{0};
  {
    ThreadPool pool(4);
    for (int i = 0; i < 8; ++i) pool.enqueue(slowIncrement(done));
  }
  ASSERT_EQ(done.load(), 8);
  // The fast style forks this process as it is, with the workers started above.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        std::atomic<int> inChild{0};
        {
          ThreadPool pool(4);
          for (int i = 0; i < 8; ++i) pool.enqueue(slowIncrement(inChild));
        }
        std::atomic<int> chunks{0};
        Threading::forEachChunk(16, Threading::hardwareThreads(), [&](int) { ++chunks; });
        std::exit(inChild.load() == 8 && chunks.load() == 16 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SharedWorkersTest, AForkedChildNeitherRunsNorWaitsForItsParentsTasks) {
#if defined(TESSVANE_TEST_THREAD_SANITIZER)
  GTEST_SKIP() << "the thread sanitizer refuses new threads after a fork of a threaded process";
#endif
  // At the fork one task of the pool runs on a worker and three wait behind it for room.
  Gate gate;
  Rendezvous running(2);
  std::atomic<int> parentTasks{0};
  ThreadPool pool(1);
  pool.enqueue([&] {
    running.arriveAndWait();
    gate.wait();
  });
  for (int i = 0; i < 3; ++i) pool.enqueue([&parentTasks] { ++parentTasks; });
  ASSERT_TRUE(running.arriveAndWait());
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        // Nothing of the parent's runs here; its pool is idle in the child; new work runs.
        if (!pool.waitUntilFinished(2000ms)) std::exit(2);
        std::atomic<int> inChild{0};
        {
          ThreadPool mine(4);
          for (int i = 0; i < 8; ++i) mine.enqueue(slowIncrement(inChild));
        }
        pool.enqueue([&inChild] { ++inChild; });
        if (!pool.waitUntilFinished(2000ms)) std::exit(3);
        std::exit(parentTasks.load() == 0 && inChild.load() == 9 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  gate.open();
  EXPECT_TRUE(pool.waitUntilFinished(0ms));
  EXPECT_EQ(parentTasks.load(), 3);
}

// --- How many workers a busy host gets ------------------------------------------------------

/// The loads below are cut by this factor where ThreadSanitizer makes every step slow.
#if defined(TESSVANE_TEST_THREAD_SANITIZER)
constexpr int kLoadDivisor = 4;
#else
constexpr int kLoadDivisor = 1;
#endif

/// 64 pools of four tasks of 2 ms processor time, queued from one thread, then waited for.
void burstOfPools() {
  std::vector<std::unique_ptr<ThreadPool>> pools;
  for (int i = 0; i < 64 / kLoadDivisor; ++i) {
    pools.push_back(std::make_unique<ThreadPool>(4));
    for (int j = 0; j < 4; ++j) pools.back()->enqueue([] { burnCpu(2ms); });
  }
  for (auto& pool : pools) pool->waitUntilFinished(0ms);
}

/// Waits in waits that all run their pools' tasks: 32 tasks on a pool of four, each waiting
/// for eight on a pool of four, each waiting for four on a pool of two.
void nestedHelpingWaits() {
  ThreadPool outer(4);
  for (int i = 0; i < 32 / kLoadDivisor; ++i)
    outer.enqueue([] {
      ThreadPool middle(4);
      for (int j = 0; j < 8; ++j)
        middle.enqueue([] {
          ThreadPool inner(2);
          for (int k = 0; k < 4; ++k) inner.enqueue([] { burnCpu(200us); });
          inner.waitUntilFinished(0ms);
        });
      middle.waitUntilFinished(0ms);
    });
  outer.waitUntilFinished(0ms);
}

/// 16 host threads, each computing one set of four images after another: a pool, a task per
/// image, the caller's wait.
void computingHostThreads() {
  Rendezvous start(16);
  std::vector<std::thread> hosts;
  for (int i = 0; i < 16; ++i)
    hosts.emplace_back([&start] {
      start.arriveAndWait();
      for (int j = 0; j < 24 / kLoadDivisor; ++j) {
        std::unique_ptr<ThreadPool> holder;
        for (int image = 0; image < 4; ++image) internal::dispatchThread([] { burnCpu(1ms); }, holder);
        holder->waitUntilFinished(0ms);
      }
    });
  for (std::thread& host : hosts) host.join();
}

/// Three pools of as many tasks as there are processors, each task 400 ms of processor time,
/// queued from one thread, then waited for: a backlog of long tasks that never block.
void longTasksWithABacklog() {
  std::vector<std::unique_ptr<ThreadPool>> pools;
  for (int i = 0; i < 3; ++i) {
    pools.push_back(std::make_unique<ThreadPool>(Threading::hardwareThreads()));
    for (int j = 0; j < Threading::hardwareThreads(); ++j) pools.back()->enqueue([] { burnCpu(400ms); });
  }
  for (auto& pool : pools) pool->waitUntilFinished(0ms);
}

/// Jobs that sleep 3 ms and then compute for 0.2 ms, on a pool that runs 16 at once.
void jobsBlockedThreeMillisecondsEach() {
  ThreadPool pool(16);
  for (int i = 0; i < 400 / kLoadDivisor; ++i)
    pool.enqueue([] {
      std::this_thread::sleep_for(3ms);
      burnCpu(200us);
    });
  pool.waitUntilFinished(0ms);
}

/// Jobs that all wait for one thread of the process that waits for a processor: two other
/// processes spin on each processor, and the thread runs for 300 ms at the lowest priority, on
/// what the spinners leave. Behind the jobs that hold every worker more of them are queued. The
/// process is short of processors, not of threads: on a loaded machine, team members that wait
/// at a region's end for a member without a processor look like this.
void jobsWaitingForAThreadWithoutAProcessor() {
  const int processors = Threading::hardwareThreads();
  // The jobs start once every spinner runs.
  const Testing::Spinners spinners(2 * processors);
  if (!spinners.started()) std::exit(4);
  std::promise<void> ran;
  const std::shared_future<void> done = ran.get_future().share();
  std::thread waitsForAProcessor([&ran] {
    const sched_param lowest{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    ran.set_value();
  });
  {
    ThreadPool pool(processors + 4);
    for (int i = 0; i < processors + 4; ++i) pool.enqueue([done] { done.wait(); });
    pool.waitUntilFinished(0ms);
  }
  waitsForAProcessor.join();
}

/// A count of threads: so many per processor, plus a few.
struct Count {
  int perProcessor;
  int plus;
  int of(int processors) const { return perProcessor * processors + plus; }
};

struct BusyHost {
  const char* name;
  void (*load)();
  Count fewestWorkers;  // started
  Count mostWorkers;    // started
  Count mostThreads;    // kept by the process at the end (with its own thread and the watchdog)
  /// Its fewest workers start only while the machine has processors to spare: a run that
  /// started fewer on a machine that had none is skipped.
  bool needsSpareProcessors = false;
};

/// The largest share of its time that one of `count` threads, each spinning for `span` of
/// processor time at once, waited for a processor (as the system counts it; none where the
/// system does not show it).
double largestWaitWhileSpinning(int count, std::chrono::milliseconds span) {
  auto waiting = [] {
    std::uint64_t ran = 0, waited = 0;
    if (FILE* file = std::fopen("/proc/thread-self/schedstat", "r")) {
      if (std::fscanf(file, "%" SCNu64 " %" SCNu64, &ran, &waited) != 2) waited = 0;
      std::fclose(file);
    }
    return waited;
  };
  std::vector<double> shares(static_cast<std::size_t>(count));
  Rendezvous start(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      start.arriveAndWait();
      const std::uint64_t before = waiting();
      const auto start = std::chrono::steady_clock::now();
      burnCpu(span);
      const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - start;
      shares[static_cast<std::size_t>(i)] = static_cast<double>(waiting() - before) / static_cast<double>(took.count());
    });
  for (std::thread& thread : threads) thread.join();
  return *std::max_element(shares.begin(), shares.end());
}

/// The exit status of a run whose machine had no processor to spare, which says why in the
/// file named by TESSVANE_TEST_SKIP_FILE.
constexpr int kNoProcessorToSpare = 2;

void PrintTo(const BusyHost& c, std::ostream* os) { *os << c.name; }

/// Runs in a fresh process on at most four processors: exits 0 when the load started as many
/// workers as its row allows, and the process keeps no more threads than that.
[[noreturn]] void runWithinTheBounds(const BusyHost& host) {
  const int processors = Threading::hardwareThreads();
  // What the machine leaves the process is measured first, and again after a run that fell short.
  const double waitedBefore = host.needsSpareProcessors ? largestWaitWhileSpinning(processors, 100ms) : 0;
  host.load();
  const int started = internal::workersStarted();
  const int threads = processThreads();
  const int fewest = host.fewestWorkers.of(processors), most = host.mostWorkers.of(processors);
  const int mostThreads = host.mostThreads.of(processors);
  if (started >= fewest && started <= most && threads <= mostThreads) std::exit(0);
  if (host.needsSpareProcessors && started < fewest && started >= processors && threads <= mostThreads) {
    const double waitedAfter = largestWaitWhileSpinning(processors, 100ms);
    if (std::max(waitedBefore, waitedAfter) > 0.1) {
      if (FILE* file = std::fopen(std::getenv("TESSVANE_TEST_SKIP_FILE"), "w")) {
        std::fprintf(file,
                     "no processor to spare: of %d threads spinning at once on the process's %d processors for 100 "
                     "ms of processor time, one waited %.0f%% of its time for a processor before the run and %.0f%% "
                     "after it; %d workers started, %d expected",
                     processors, processors, 100 * waitedBefore, 100 * waitedAfter, started, fewest);
        std::fclose(file);
      }
      std::exit(kNoProcessorToSpare);
    }
  }
  std::fprintf(stderr, "%d processors: %d workers started, %d threads kept; %d to %d workers and at most %d threads expected\n",
               processors, started, threads, fewest, most, mostThreads);
  std::exit(1);
}

class BusyHostTest : public ::testing::TestWithParam<BusyHost> {};

TEST_P(BusyHostTest, StartsAndKeepsWorkersInProportionToNeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is this program started anew, which runs this test again up to its statement:
  // the file's name comes from the parent.
  if (!std::getenv("TESSVANE_TEST_SKIP_FILE"))
    setenv("TESSVANE_TEST_SKIP_FILE", (::testing::TempDir() + "tessvane-skip-" + std::to_string(getpid())).c_str(), 1);
  const std::string skipFile = std::getenv("TESSVANE_TEST_SKIP_FILE");
  OnAtMostProcessors processors(4);
  int code = -1;
  EXPECT_EXIT(runWithinTheBounds(GetParam()),
              [&code](int status) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return code == 0 || code == kNoProcessorToSpare;
              },
              "");
  unsetenv("TESSVANE_TEST_SKIP_FILE");
  if (code != kNoProcessorToSpare) return;
  std::string reason = "no processor to spare";
  if (FILE* file = std::fopen(skipFile.c_str(), "r")) {
    char text[512] = {};
    reason.assign(text, std::fread(text, 1, sizeof text - 1, file));
    std::fclose(file);
  }
  std::remove(skipFile.c_str());
  GTEST_SKIP() << reason;
}

// The first three start at most twice the processors plus a few workers and threads; long
// tasks that never block at most one worker beyond one per processor; jobs that block for a few
// milliseconds at a time more than one per processor, and no more than their pool runs at once;
// jobs that wait for a thread without a processor at most one beyond one per processor, the
// worker for tasks that look as if they spin. Blocked jobs get their workers only while the
// machine has processors to spare: a run that got none on a machine that had none is skipped.
INSTANTIATE_TEST_SUITE_P(
    Loads, BusyHostTest,
    ::testing::Values(BusyHost{"BurstOfPoolsFromOneThread", &burstOfPools, {0, 0}, {2, 4}, {2, 4}},
                      BusyHost{"NestedHelpingWaits", &nestedHelpingWaits, {0, 0}, {2, 4}, {2, 4}},
                      BusyHost{"ManyHostThreadsComputing", &computingHostThreads, {0, 0}, {2, 4}, {2, 4}},
                      BusyHost{"LongTasksWithABacklog", &longTasksWithABacklog, {0, 0}, {1, 1}, {1, 4}},
                      BusyHost{"JobsBlockedThreeMillisecondsEach", &jobsBlockedThreeMillisecondsEach, {1, 1}, {0, 16},
                               {0, 19}, true},
                      BusyHost{"JobsWaitingForAThreadWithoutAProcessor", &jobsWaitingForAThreadWithoutAProcessor,
                               {0, 0}, {1, 1}, {1, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

/// Runs in a fresh process: two spinners forked, their ids written to `path`, then the process
/// killed, as a time limit kills it.
[[noreturn]] void spinnersThenKilled(const char* path) {
  Testing::Spinners spinners(2);
  if (!spinners.started()) std::_Exit(3);
  FILE* file = std::fopen(path, "w");
  if (!file) std::_Exit(3);
  for (const pid_t pid : spinners.pids()) std::fprintf(file, "%d\n", static_cast<int>(pid));
  std::fclose(file);
  raise(SIGKILL);
  std::_Exit(4);
}

/// Whether a process has ended: it is gone, or waits to be reaped.
bool ended(pid_t pid) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!file) return true;
  char text[512] = {};
  const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const char* name = std::strrchr(text, ')');
  return length == 0 || !name || name[1] != ' ' || name[2] == 'Z' || name[2] == 'X';
}

TEST(BusyHostTest, SpinnersDieWithTheProcessThatForkedThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is this program started anew, which runs this test again up to its statement:
  // the file's name comes from the parent.
  if (!std::getenv("TESSVANE_TEST_SPINNERS_FILE"))
    setenv("TESSVANE_TEST_SPINNERS_FILE",
           (::testing::TempDir() + "tessvane-spinners-" + std::to_string(getpid())).c_str(), 1);
  const std::string path = std::getenv("TESSVANE_TEST_SPINNERS_FILE");
  EXPECT_EXIT(spinnersThenKilled(path.c_str()), ::testing::KilledBySignal(SIGKILL), "");
  unsetenv("TESSVANE_TEST_SPINNERS_FILE");
  std::vector<pid_t> pids;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    for (int pid = 0; std::fscanf(file, "%d", &pid) == 1;) pids.push_back(pid);
    std::fclose(file);
  }
  std::remove(path.c_str());
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t pid : pids) {
    for (int i = 0; i < 200 && !ended(pid); ++i) std::this_thread::sleep_for(50ms);
    if (ended(pid)) continue;
    kill(pid, SIGKILL);
    ADD_FAILURE() << "spinner " << pid << " still ran 10 s after the process that forked it was killed";
  }
}

/// Runs in a fresh process: tasks that all meet at once need a worker each, more than the usual
/// count; exits 0 when those beyond it have ended after the (shortened) idle time.
[[noreturn]] void sparesEndWhenIdle() {
  const int processors = Threading::hardwareThreads();
  internal::setSpareWorkerIdleTime(100ms);
  const int tasks = processors + 4;
  Rendezvous allRunning(tasks);
  std::atomic<int> met{0};
  {
    ThreadPool pool(tasks);
    for (int i = 0; i < tasks; ++i)
      pool.enqueue([&] {
        if (allRunning.arriveAndWait()) ++met;
      });
  }
  if (met.load() != tasks) std::exit(2);
  if (internal::workersAlive() <= processors) std::exit(3);  // no worker beyond the usual count to end
  for (int i = 0; i < 200; ++i) {
    // The process's own thread and the one that watches for stuck work stay.
    if (internal::workersAlive() <= processors && processThreads() <= processors + 3) std::exit(0);
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "%d processors: %d workers and %d threads still alive\n", processors, internal::workersAlive(),
               processThreads());
  std::exit(1);
}

TEST(BusyHostTest, WorkersBeyondTheUsualCountEndWhenIdle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OnAtMostProcessors processors(4);
  EXPECT_EXIT(sparesEndWhenIdle(), ::testing::ExitedWithCode(0), "");
}

// --- forEachChunk --------------------------------------------------------------------------

TEST(ForEachChunkTest, RunsEveryChunkOnce) {
  struct Case {
    int chunks;
    int maxThreads;
  };
  const int all = Threading::hardwareThreads();
  for (const Case& c : {Case{0, all}, Case{1, all}, Case{5, 1}, Case{7, 3}, Case{100, all}, Case{3, 64}}) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(c.chunks));
    Threading::forEachChunk(c.chunks, c.maxThreads, [&](int chunk) { ++runs[static_cast<size_t>(chunk)]; });
    for (int i = 0; i < c.chunks; ++i)
      EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << c.chunks << " chunks, " << c.maxThreads << " threads: " << i;
  }
}

TEST(ForEachChunkTest, RethrowsAfterTheOtherChunksFinished) {
  std::atomic<int> running{0}, runningAtThrow{-1};
  std::atomic<bool> threw{false};
  try {
    Threading::forEachChunk(64, Threading::hardwareThreads(), [&](int chunk) {
      ++running;
      std::this_thread::sleep_for(1ms);
      --running;
      if (chunk == 10) throw std::runtime_error("chunk 10");
    });
  } catch (const std::runtime_error& e) {
    threw = true;
    runningAtThrow = running.load();
    EXPECT_STREQ(e.what(), "chunk 10");
  }
  EXPECT_TRUE(threw.load());
  EXPECT_EQ(runningAtThrow.load(), 0) << "a chunk still ran when the exception arrived";
}

TEST(ForEachChunkTest, CallerRunsTheChunksWhenEveryWorkerIsBusy) {
  const int busy = moreThanEveryWorker();
  Rendezvous allRunning(busy + 1);
  Gate gate;
  ThreadPool blockers(busy);
  for (int i = 0; i < busy; ++i)
    blockers.enqueue([&] {
      allRunning.arriveAndWait();
      gate.wait();
    });
  ASSERT_TRUE(allRunning.arriveAndWait());
  std::set<std::thread::id> threads;
  std::mutex mutex;
  Threading::forEachChunk(32, busy, [&](int) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  gate.open();
  EXPECT_TRUE(blockers.waitUntilFinished(0ms));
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
