// Workers whose processor clocks cannot be read, as where the system refuses a thread's clock:
// the pool must judge them by what it can read. A program of its own, because it replaces
// pthread_getcpuclockid for the whole process.
#include <tessvane/core/Threading.h>

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// The host library asks for its workers' clocks here.
extern "C" int pthread_getcpuclockid(pthread_t, clockid_t*) noexcept { return ENOENT; }

namespace {

using namespace std::chrono_literals;
using Tessvane::Threading::ThreadPool;
using Tessvane::Threading::hardwareThreads;

/// Runs in a fresh process whose fresh memory holds no zeros (what a reading left unwritten
/// would find): jobs asleep until three more than the usual workers have met. Workers beyond the
/// spinning rule's one start only for blocked workers. Exits 0 when they all met.
[[noreturn]] void jobsAsleepWithUnreadableClocks() {
  mallopt(M_PERTURB, 0xfe);  // fresh allocations are filled with 0x01 bytes
  const int jobs = hardwareThreads() + 3;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::atomic<int> met{0};
  {
    ThreadPool pool(jobs);
    for (int i = 0; i < jobs; ++i)
      pool.enqueue([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (++arrived == jobs) changed.notify_all();
        if (changed.wait_for(lock, 20s, [&] { return arrived == jobs; })) ++met;
      });
  }
  if (met.load() == jobs) std::exit(0);
  std::fprintf(stderr, "%d of %d jobs met; %d workers started on %d processors\n", met.load(), jobs,
               Tessvane::internal::workersStarted(), hardwareThreads());
  std::exit(1);
}

TEST(UnreadableClocks, WorkersAsleepInTheirJobsCountAsBlocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(jobsAsleepWithUnreadableClocks(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
