// A back end that a plugin opens only when it first computes: the one library of that plugin
// that uses OpenMP, so the runtime arrives with it, after the plugin was loaded.
#include <atomic>

extern "C" int hostTestBackEndRegion() {
  std::atomic<int> members{0};
#pragma omp parallel num_threads(4)
  members.fetch_add(1);
  return members.load();
}
