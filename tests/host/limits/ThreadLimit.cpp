// Pool tasks that open OpenMP regions in a process allowed at most 64 threads, as a container's
// limit allows: thread creation beyond it fails with EAGAIN, as the system's would. The same
// limit, lowered, makes the system refuse the pool's threads.
// A program of its own, because it replaces pthread_create for the whole process.
#include <tessvane/core/Threading.h>

#include "../BusyWork.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace {

std::mutex g_creating;
std::atomic<int> g_limit{64};
std::atomic<int> g_refused{0};

}  // namespace

// Every thread of the process is started here: the host's workers and the OpenMP runtime's
// team members alike. The lock keeps two starts from both seeing room for one.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  std::lock_guard<std::mutex> lock(g_creating);
  if (Tessvane::Testing::processThreads() >= g_limit.load()) {
    ++g_refused;
    return EAGAIN;
  }
  return next(thread, attributes, start, argument);
}

namespace {

using namespace std::chrono_literals;
using Tessvane::Testing::burnCpu;
using Tessvane::Testing::OnAtMostProcessors;
using Tessvane::Threading::ThreadPool;
using Tessvane::Threading::hardwareThreads;

/// `pools` pools of four tasks queued from one thread, then waited for; each task opens a region
/// of `members` threads, each of which spends `cpu` of processor time, and whose team stays with
/// the thread that ran it. Returns the regions that ran.
int regionsInPoolTasks(int pools, int tasks, int members, std::chrono::microseconds cpu) {
  std::atomic<int> regions{0};
  std::vector<std::unique_ptr<ThreadPool>> created;
  for (int i = 0; i < pools; ++i) {
    created.push_back(std::make_unique<ThreadPool>(4));
    for (int j = 0; j < tasks; ++j)
      created.back()->enqueue([&regions, members, cpu] {
#pragma omp parallel num_threads(members)
        burnCpu(cpu);
        ++regions;
      });
  }
  for (auto& pool : created) pool->waitUntilFinished(0ms);
  return regions.load();
}

struct OpenMPLoad {
  const char* name;
  int pools;
  int tasks;  // per pool
  int members;
  std::chrono::microseconds cpu;  // per member
};

void PrintTo(const OpenMPLoad& c, std::ostream* os) { *os << c.name; }

/// Runs in a fresh process on at most four processors: exits 0 when every region ran, no
/// thread was refused (a runtime that cannot start a team member ends the process), and no more
/// than one worker beyond one per processor started: none of these tasks ever blocks.
[[noreturn]] void runOpenMPLoad(const OpenMPLoad& load) {
  const int regions = regionsInPoolTasks(load.pools, load.tasks, load.members, load.cpu);
  const int started = Tessvane::internal::workersStarted();
  if (regions == load.pools * load.tasks && g_refused.load() == 0 && started <= hardwareThreads() + 1) std::exit(0);
  std::fprintf(stderr, "%d processors: %d of %d regions ran, %d threads refused, %d workers started\n",
               hardwareThreads(), regions, load.pools * load.tasks, g_refused.load(), started);
  std::exit(1);
}

class ThreadLimit : public ::testing::TestWithParam<OpenMPLoad> {};

TEST_P(ThreadLimit, TasksWithOpenMPRegionsFinishOnAtMostOneWorkerBeyondTheProcessors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OnAtMostProcessors processors(4);
  EXPECT_EXIT(runOpenMPLoad(GetParam()), ::testing::ExitedWithCode(0), "");
}

// A burst of short regions of two threads; short regions of four threads each (more team
// members than processors, nothing blocking); long ones of four threads with a backlog behind
// them.
INSTANTIATE_TEST_SUITE_P(Loads, ThreadLimit,
                         ::testing::Values(OpenMPLoad{"ABurstOfShortRegions", 64, 4, 2, 1ms},
                                           OpenMPLoad{"ManyRegionsThatNeverBlock", 4, 24, 4, 5ms},
                                           OpenMPLoad{"LongRegionsWithABacklog", 5, 4, 4, 50ms}),
                         [](const auto& info) { return std::string(info.param.name); });

/// Runs in a fresh process: a chain of 400 nested waits on a thread with a 128 KiB stack, with
/// every new thread refused from its start. Exits 0 when the chain finished or its wait threw
/// std::system_error, 1 when it still ran after a long time, 2 on another exception.
[[noreturn]] void deepChainWithoutThreads() {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int code = -1;
  } outcome;
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    auto& result = *static_cast<Outcome*>(argument);
    g_limit = 0;
    int code = 0;
    try {
      Tessvane::Testing::chainOfWaits(400);
    } catch (const std::system_error&) {
    } catch (...) {
      code = 2;
    }
    std::lock_guard<std::mutex> lock(result.mutex);
    result.code = code;
    result.changed.notify_all();
    return nullptr;
  };
  if (!Tessvane::Testing::startOnASmallStack(+run, &outcome, thread)) std::exit(3);
  std::unique_lock<std::mutex> lock(outcome.mutex);
  if (!outcome.changed.wait_for(lock, 30s, [&] { return outcome.code >= 0; })) std::_Exit(1);
  const int code = outcome.code;
  lock.unlock();
  pthread_join(thread, nullptr);
  std::exit(code);
}

TEST(ThreadLimitStack, ADeepChainOfWaitsOnASmallStackFinishesOrThrowsWhenNoThreadCanStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(deepChainWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

/// A wait for a pool made on a coroutine's stack, not on its thread's own.
struct ForeignStack {
  const char* name;
  bool threadsRefused;  // no worker can start
  bool runsOnTheWaiter;  // else on workers
  bool workersSpinForIt;  // on two processors, host jobs spin on every worker until it returns
};

void PrintTo(const ForeignStack& c, std::ostream* os) { *os << c.name; }

/// What the coroutine found: its pool's tasks, the threads they ran on, and how its wait ended.
struct CoroutineWait {
  ucontext_t caller;
  ucontext_t coroutine;
  const Tessvane::Testing::SpinningJobs* jobs = nullptr;
  std::atomic<int> done{0};
  std::atomic<int> beforeTheJobsGaveUp{0};
  std::mutex mutex;
  std::set<pthread_t> ranOn;
  int outcome = -1;  // 0 the wait returned, 1 it threw std::system_error, 2 something else
};

CoroutineWait* g_coroutineWait = nullptr;

void waitOnTheCoroutinesStack() {
  CoroutineWait& wait = *g_coroutineWait;
  try {
    ThreadPool pool(2);
    for (int i = 0; i < 8; ++i)
      pool.enqueue([&wait] {
        std::this_thread::sleep_for(1ms);
        std::lock_guard<std::mutex> lock(wait.mutex);
        wait.ranOn.insert(pthread_self());
        ++wait.done;
        if (wait.jobs && !wait.jobs->gaveUp()) ++wait.beforeTheJobsGaveUp;
      });
    pool.waitUntilFinished(0ms);
    wait.outcome = 0;
  } catch (const std::system_error&) {
    wait.outcome = 1;
  } catch (...) {
    wait.outcome = 2;
  }
}

/// Runs in a fresh process: the wait, on a 256 KiB stack of the heap, for eight tasks. Exits 0
/// when it returned with every task run, on the waiting thread or on workers as the row says,
/// and before any spinning job gave up.
[[noreturn]] void waitOnAForeignStack(const ForeignStack& row) {
  static std::optional<Tessvane::Testing::SpinningJobs> jobs;
  if (row.workersSpinForIt) {
    jobs.emplace();
    if (!jobs->allSpinning()) std::exit(4);
  }
  if (row.threadsRefused) g_limit = 0;
  static CoroutineWait wait;
  g_coroutineWait = &wait;
  wait.jobs = jobs ? &*jobs : nullptr;
  std::vector<char> stack(256 * 1024);
  getcontext(&wait.coroutine);
  wait.coroutine.uc_stack.ss_sp = stack.data();
  wait.coroutine.uc_stack.ss_size = stack.size();
  wait.coroutine.uc_link = &wait.caller;
  makecontext(&wait.coroutine, &waitOnTheCoroutinesStack, 0);
  if (swapcontext(&wait.caller, &wait.coroutine) != 0) std::exit(3);
  const bool onTheWaiter = wait.ranOn == std::set<pthread_t>{pthread_self()};
  const bool onWorkers = !wait.ranOn.empty() && wait.ranOn.count(pthread_self()) == 0;
  const bool gaveUp = jobs && jobs->gaveUp();
  jobs.reset();  // released, and waited for, before the workers are joined at exit
  if (wait.outcome == 0 && wait.done.load() == 8 && (row.runsOnTheWaiter ? onTheWaiter : onWorkers) && !gaveUp)
    std::exit(0);
  std::fprintf(stderr, "the wait %s; %d of 8 tasks ran, on %zu threads%s\n",
               wait.outcome == 0 ? "returned" : wait.outcome == 1 ? "threw std::system_error" : "threw",
               wait.done.load(), wait.ranOn.size(), wait.ranOn.count(pthread_self()) ? ", the waiter among them" : "");
  if (gaveUp)
    std::fprintf(stderr, "the jobs spinning on every worker gave up after 10 s; %d of the tasks ran before that\n",
                 wait.beforeTheJobsGaveUp.load());
  std::exit(1);
}

class WaitOnAForeignStack : public ::testing::TestWithParam<ForeignStack> {};

TEST_P(WaitOnAForeignStack, LeavesTheTasksToWorkersAndRunsThemItselfWhenNoneCanCome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<OnAtMostProcessors> processors;
  if (GetParam().workersSpinForIt) processors.emplace(2);
  EXPECT_EXIT(waitOnAForeignStack(GetParam()), ::testing::ExitedWithCode(0), "");
}

// Its room unknown, a wait on a coroutine's stack is short of room: workers run its tasks while
// they can; when no thread can start, it runs them itself rather than drop them and throw. When
// every worker spins for the waiter, where no evidence shows a blocked job and the worker for
// spinning tasks is taken too, a worker starts to stand in for it.
INSTANTIATE_TEST_SUITE_P(Stacks, WaitOnAForeignStack,
                         ::testing::Values(ForeignStack{"WorkersCanStart", false, false, false},
                                           ForeignStack{"NoThreadCanStart", true, true, false},
                                           ForeignStack{"EveryWorkerSpinsForTheWaiter", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadLimitSleepingTasks, AWaitForTasksAsleepAfterARefusedThreadThrowsSystemError) {
  // Host jobs asleep hold the workers; one of them, once the system refuses every new thread,
  // waits for a pool whose first task sleeps until the second has run, which no thread can run.
  // The wait for the jobs, on a coroutine's stack, runs none of them itself: it throws rather than
  // sleep for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OnAtMostProcessors processors(2);
  EXPECT_EXIT(Tessvane::Testing::aWaitForTasksThatSleepWhileNoThreadCanStart(hardwareThreads() + 2,
                                                                              [] {
                                                                                g_limit = 0;
                                                                                return true;
                                                                              }),
              ::testing::ExitedWithCode(0), "");
}

double processCpuMilliseconds() {
  timespec time{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_nsec) / 1e6;
}

/// Where no worker can start: at the cap, or with the system refusing threads.
struct Limit {
  const char* name;
  bool refused;  // else at the cap
};

void PrintTo(const Limit& c, std::ostream* os) { *os << c.name; }

/// Runs in a fresh process: more jobs than workers can start, each asleep until a gate opens;
/// once no more workers can start, exits 0 when the process used less than 1% of a processor
/// over the next second.
[[noreturn]] void idleAtTheLimit(const Limit& limit) {
  const int cap = 4 * hardwareThreads() + 16;
  if (limit.refused) g_limit = Tessvane::Testing::processThreads() + hardwareThreads() + 1;  // the usual count, the watchdog
  const int jobs = cap + 8;
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  {
    ThreadPool pool(jobs);
    for (int i = 0; i < jobs; ++i)
      pool.enqueue([&] {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [&] { return open; });
      });
    auto reached = [&] {
      return limit.refused ? g_refused.load() > 0 : Tessvane::internal::workersAlive() >= cap;
    };
    for (int i = 0; i < 400 && !reached(); ++i) std::this_thread::sleep_for(50ms);
    if (!reached()) std::exit(2);
    std::this_thread::sleep_for(100ms);  // the watchdog's last window ends
    const double before = processCpuMilliseconds();
    std::this_thread::sleep_for(1s);
    const double used = processCpuMilliseconds() - before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    opened.notify_all();
    // The main thread runs the jobs no worker took.
    pool.waitUntilFinished(0ms);
    if (used >= 10.0) {
      std::fprintf(stderr, "%.1f ms of processor time in a second, %d workers alive\n", used,
                   Tessvane::internal::workersAlive());
      std::exit(1);
    }
  }
  std::exit(0);
}

class IdleAtTheLimit : public ::testing::TestWithParam<Limit> {};

TEST_P(IdleAtTheLimit, TheProcessUsesUnderOnePercentOfAProcessor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OnAtMostProcessors processors(4);
  EXPECT_EXIT(idleAtTheLimit(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, IdleAtTheLimit,
                         ::testing::Values(Limit{"AtTheCap", false}, Limit{"AfterARefusedThread", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
