#pragma once
// For the pool's tests: work that keeps a processor busy as a kernel does, and the number of
// threads the process has.
#include <time.h>

#include <chrono>
#include <filesystem>

namespace Tessvane {
namespace Testing {

/// Spends `cpu` of this thread's processor time.
inline void burnCpu(std::chrono::microseconds cpu) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto start = now();
  while (now() - start < cpu) {
  }
}

/// Threads of this process now.
inline int processThreads() {
  int threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) threads += entry.exists() ? 1 : 0;
  return threads;
}

}  // namespace Testing
}  // namespace Tessvane
