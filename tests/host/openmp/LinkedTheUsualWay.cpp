// A program linked with OpenMP the usual way (-fopenmp, or CMake's OpenMP::OpenMP_CXX): the
// runtime comes after the host library on the link line, so it is initialised first, and one
// asked to bind threads binds the main thread before the host library reads the process's
// processors.
#include <tessvane/core/Threading.h>

#include "../BusyWork.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;
using Tessvane::Testing::allowedProcessors;
using Tessvane::Threading::ThreadPool;
using Tessvane::Threading::hardwareThreads;

constexpr int kMainThreadNotBound = 8;

int processorsOfThisThread() { return static_cast<int>(allowedProcessors().size()); }

/// Runs in a fresh process started under OMP_PROC_BIND=true on `processes` processors: the
/// counts and the processors of a worker that runs a task, one of whose regions runs first.
/// Exits 0 when they are the process's.
[[noreturn]] void useAPoolFirst(int processes) {
  if (processorsOfThisThread() != 1) std::exit(kMainThreadNotBound);
  std::atomic<int> members{0};
#pragma omp parallel num_threads(2)
  ++members;
  if (hardwareThreads() != processes || ThreadPool::defaultThreadCount() != std::min(processes, 4)) {
    std::fprintf(stderr, "the pool counts %d of the process's %d processors\n", hardwareThreads(), processes);
    std::exit(1);
  }
  std::promise<int> ran;
  std::future<int> workerProcessors = ran.get_future();
  ThreadPool pool(1);
  pool.enqueue([&ran] { ran.set_value(processorsOfThisThread()); });
  const int found = workerProcessors.get();  // not a wait for the pool: a worker runs the task
  pool.waitUntilFinished(0ms);
  if (found != processes) {
    std::fprintf(stderr, "a worker may run on %d of the process's %d processors\n", found, processes);
    std::exit(2);
  }
  std::exit(0);
}

TEST(FirstUseOfThePool, InAProgramLinkedWithOpenMPCountsAndStartsWorkersOnEveryProcessor) {
  // The child is this program started anew, which runs this test again up to its statement:
  // the runtime reads the setting as it starts, and the count comes from the parent, whose
  // main thread the runtime did not bind.
  if (!std::getenv("TESSVANE_TEST_PROCESSES"))
    setenv("TESSVANE_TEST_PROCESSES", std::to_string(processorsOfThisThread()).c_str(), 1);
  const int processes = std::atoi(std::getenv("TESSVANE_TEST_PROCESSES"));
  if (processes < 2) GTEST_SKIP() << "one processor: every thread runs on all of them";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("OMP_PROC_BIND", "true", 1);
  int code = -1;
  EXPECT_EXIT(useAPoolFirst(processes),
              [&code](int status) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return code == 0 || code == kMainThreadNotBound;
              },
              "");
  unsetenv("OMP_PROC_BIND");
  unsetenv("TESSVANE_TEST_PROCESSES");
  if (code == kMainThreadNotBound) GTEST_SKIP() << "this OpenMP runtime binds no thread as it starts";
}

}  // namespace
