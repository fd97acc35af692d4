// How many processors this process may run on.
#include <tessvane/core/Threading.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace Tessvane {
namespace Threading {

// The processors the process may run on, not those of the machine: under an affinity mask
// (a launcher's taskset, a container's cpuset) the OpenMP runtime sizes its teams by the mask,
// and so must the host, or it starts more workers and copy threads than there are processors.
int hardwareThreads() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const bool read = sched_getaffinity(0, size, set) == 0;
    const int count = read ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (read) return std::max(1, count);
    if (error != EINVAL) break;  // EINVAL: the mask is wider than the set
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace Threading
}  // namespace Tessvane
