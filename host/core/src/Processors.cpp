// The processors this process may run on, read once when the library is loaded.
#include <tessvane/core/Threading.h>

#include "Workers.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace Tessvane {
namespace Threading {

namespace {

/// The process's affinity mask; no set when it could not be read.
struct ProcessProcessors {
  cpu_set_t* set = nullptr;  // never freed: threads started at any time are given it
  std::size_t size = 0;
  int count = 1;
};

ProcessProcessors readProcessors() {
  ProcessProcessors processors;
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, size, set) == 0) {
      processors.set = set;
      processors.size = size;
      processors.count = std::max(1, CPU_COUNT_S(size, set));
      return processors;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) break;  // EINVAL: the mask is wider than the set
  }
  processors.count = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return processors;
}

const ProcessProcessors& processProcessors() {
  static const ProcessProcessors processors = readProcessors();
  return processors;
}

// Read as the library is loaded, on the thread that loads it, before the program's main and
// before a plugin brings an OpenMP runtime: a runtime asked to bind threads (OMP_PROC_BIND,
// OMP_PLACES) binds the thread that loads it to one place, and any thread of the host may be
// pinned by the host itself; neither is the process's mask.
[[maybe_unused]] const bool g_readAtLoad = (processProcessors(), true);

}  // namespace

// The processors the process may run on, not those of the machine: under an affinity mask
// (a launcher's taskset, a container's cpuset) the OpenMP runtime sizes its teams by the mask,
// and so must the host, or it starts more workers and copy threads than there are processors.
int hardwareThreads() { return processProcessors().count; }

namespace detail {

void useTheProcessProcessors() {
  const ProcessProcessors& processors = processProcessors();
  // A mask that no longer fits (a cpuset shrunk since) leaves the thread on the one it inherited.
  if (processors.set) pthread_setaffinity_np(pthread_self(), processors.size, processors.set);
}

// An OpenMP runtime asked to bind threads binds a thread to one place when it first opens a
// region there, and leaves it bound; so may a task itself. One system call reads the mask; a
// second one, only when it changed, gives the processors back.
void keepTheProcessProcessors() {
  const ProcessProcessors& processors = processProcessors();
  if (!processors.set) return;
  alignas(cpu_set_t) unsigned char now[1024];
  if (processors.size <= sizeof now && pthread_getaffinity_np(pthread_self(), processors.size,
                                                               reinterpret_cast<cpu_set_t*>(now)) == 0 &&
      CPU_EQUAL_S(processors.size, reinterpret_cast<cpu_set_t*>(now), processors.set))
    return;
  pthread_setaffinity_np(pthread_self(), processors.size, processors.set);
}

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
