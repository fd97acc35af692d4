// Pool tasks that open OpenMP regions in a process allowed at most 64 threads, as a container's
// limit allows: thread creation beyond it fails with EAGAIN, as the system's would.
// A program of its own, because it replaces pthread_create for the whole process.
#include <tessvane/core/Threading.h>

#include "../BusyWork.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int kThreadLimit = 64;

std::mutex g_creating;
std::atomic<int> g_refused{0};

}  // namespace

// Every thread of the process is started here: the host's workers and the OpenMP runtime's
// team members alike. The lock keeps two starts from both seeing room for one.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  std::lock_guard<std::mutex> lock(g_creating);
  if (Tessvane::Testing::processThreads() >= kThreadLimit) {
    ++g_refused;
    return EAGAIN;
  }
  return next(thread, attributes, start, argument);
}

namespace {

using namespace std::chrono_literals;
using Tessvane::Testing::burnCpu;
using Tessvane::Threading::ThreadPool;

TEST(ThreadLimit, ABurstOfTasksWithOpenMPRegionsFinishes) {
  // 64 pools of four tasks queued from one thread, then waited for; each task opens a region of
  // two threads, whose team stays with the thread that ran it. A runtime that cannot start a
  // team member ends the process.
  std::atomic<int> regions{0};
  std::vector<std::unique_ptr<ThreadPool>> pools;
  for (int i = 0; i < 64; ++i) {
    pools.push_back(std::make_unique<ThreadPool>(4));
    for (int j = 0; j < 4; ++j)
      pools.back()->enqueue([&regions] {
#pragma omp parallel num_threads(2)
        burnCpu(1ms);
        ++regions;
      });
  }
  for (auto& pool : pools) EXPECT_TRUE(pool->waitUntilFinished(0ms));
  EXPECT_EQ(regions.load(), 64 * 4);
  EXPECT_EQ(g_refused.load(), 0) << "threads were refused: the pool came near the limit";
}

}  // namespace
