// The processors this process may run on, read once when the library is loaded.
#include <tessvane/core/Threading.h>

#include "Workers.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace Tessvane {
namespace Threading {

namespace {

/// The process's affinity mask; no set when it could not be read.
struct ProcessProcessors {
  cpu_set_t* set = nullptr;  // never freed: threads started at any time are given it
  std::size_t size = 0;
  int count = 1;
};

/// Adds to `set` the processors of an OpenMP runtime's places, when one was initialised before
/// this library and bound the loading thread to its first place (OMP_PROC_BIND, OMP_PLACES): a
/// program linked with -fopenmp, or CMake's OpenMP::OpenMP_CXX, names the runtime after this
/// library, and the library named last is initialised first. The runtime drew its places from
/// the process's mask, so with what the thread has left they give the process's processors back
/// (all of them, unless OMP_PLACES named fewer). A runtime not yet initialised has no places.
/// LLVM's runtime binds a thread only when it first opens a region, and asking it for its places
/// would start it: it is not asked.
void addTheOpenMPPlaces(cpu_set_t* set, std::size_t size) {
  if (dlsym(RTLD_DEFAULT, "__kmpc_fork_call")) return;
  const auto places = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_num_places"));
  const auto placeSize = reinterpret_cast<int (*)(int)>(dlsym(RTLD_DEFAULT, "omp_get_place_num_procs"));
  const auto placeIds = reinterpret_cast<void (*)(int, int*)>(dlsym(RTLD_DEFAULT, "omp_get_place_proc_ids"));
  if (!places || !placeSize || !placeIds) return;
  const int count = places();
  for (int place = 0; place < count; ++place) {
    std::vector<int> ids(static_cast<std::size_t>(std::max(0, placeSize(place))));
    if (ids.empty()) continue;
    placeIds(place, ids.data());
    for (const int id : ids)
      if (id >= 0 && static_cast<std::size_t>(id) < 8 * size) CPU_SET_S(static_cast<std::size_t>(id), size, set);
  }
}

ProcessProcessors readProcessors() {
  ProcessProcessors processors;
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, size, set) == 0) {
      addTheOpenMPPlaces(set, size);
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
// pinned by the host itself; neither is the process's mask. A runtime the program links itself
// may be initialised first: its places are added back.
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
