// forEachChunk when the shared queue cannot grow: no helper may run the caller's body after the
// call has left.
#include <tessvane/core/Threading.h>

#include "FailingAllocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tessvane::Threading::forEachChunk;

constexpr int kChunks = 64;
constexpr int kThreads = 32;  // helpers enough that the queue grows by several blocks

struct Calls {
  std::atomic<bool> returned{false};
  std::atomic<int> afterReturn{0};
};

TEST(ForEachChunkAllocation, AQueueThatCannotGrowLeavesNoHelperRunningTheBody) {
  forEachChunk(kChunks, kThreads, [](int) {});  // the workers exist before allocations fail
  for (long allowed = 0; allowed < 48; ++allowed) {
    auto calls = std::make_shared<Calls>();
    bool threw = false;
    {
      std::vector<std::atomic<int>> runs(kChunks);
      const std::function<void(int)> body = [calls, &runs](int chunk) {
        if (calls->returned) ++calls->afterReturn;
        ++runs[static_cast<size_t>(chunk)];
        std::this_thread::sleep_for(20us);
      };
      FailingAllocation::allow(allowed);
      try {
        forEachChunk(kChunks, kThreads, body);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      FailingAllocation::allow(-1);
      calls->returned = true;
      for (int chunk = 0; chunk < kChunks && !threw; ++chunk) {
        EXPECT_EQ(runs[static_cast<size_t>(chunk)].load(), 1) << allowed << " allocations allowed, chunk " << chunk;
      }
    }
    // Whatever was left in the queue runs now, before the next round.
    forEachChunk(kChunks, kThreads, [](int) { std::this_thread::sleep_for(20us); });
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls->afterReturn.load(), 0) << allowed << " allocations allowed";
  }
}

}  // namespace
