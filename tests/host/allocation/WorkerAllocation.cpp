// Workers whose threads cannot allocate between tasks: what a worker does for itself between
// two tasks (going idle, being woken, handing work on) must not need memory.
#include <tessvane/core/Threading.h>

#include "FailingAllocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Tessvane::Threading::ThreadPool;

TEST(WorkerAllocation, WorkersThatCannotAllocateBetweenTasksKeepWorking) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 20; ++round) {
    constexpr int kTasks = 8;
    std::atomic<int> done{0};
    ThreadPool pool(4);
    for (int i = 0; i < kTasks; ++i)
      pool.enqueue([&done, caller] {
        FailingAllocation::allow(-1);  // an earlier task may have left this worker without memory
        std::this_thread::sleep_for(1ms);
        ++done;
        if (std::this_thread::get_id() != caller) FailingAllocation::allow(0);
      });
    // The tasks run on workers: this thread waits for the pool only when they are done.
    while (done.load() < kTasks) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pool.waitUntilFinished(0ms)) << "round " << round;
  }
}

}  // namespace
