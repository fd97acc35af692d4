// What the OpenMP test plugin's init() does: one parallel region of several threads in a task of
// the host's pool, as a plugin's computation opens it. The thread that runs the task keeps the
// region's team, whose other threads stay parked in the OpenMP runtime until that thread exits.
#include <tessvane/core/Threading.h>

#include <atomic>
#include <chrono>

int hostTestPluginInitWork() {
  std::atomic<int> members{0};
  Tessvane::Threading::ThreadPool pool(1);
  pool.enqueue([&members] {
#pragma omp parallel num_threads(4)
    members.fetch_add(1);
  });
  pool.waitUntilFinished(std::chrono::milliseconds(0));
  return members.load() > 0 ? 0 : 1;
}
