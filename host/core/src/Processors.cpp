// The processors this process may run on, read once when the library is loaded.
#include <tessvane/core/Threading.h>

#include "Workers.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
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
  // What workers and the watchdog start on: the mask above until a waking worker finds the
  // process changed it. Guarded by the workers' lock.
  cpu_set_t* workers = nullptr;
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
      cpu_set_t* workers = CPU_ALLOC(cpus);
      if (workers == nullptr) {
        CPU_FREE(set);
        break;
      }
      std::memcpy(workers, set, size);
      processors.set = set;
      processors.workers = workers;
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

ProcessProcessors& processProcessors() {
  static ProcessProcessors processors = readProcessors();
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

std::size_t processorSetBytes() {
  const ProcessProcessors& processors = processProcessors();
  return processors.set ? processors.size : 0;
}

void useTheWorkersProcessors() {
  const ProcessProcessors& processors = processProcessors();
  // A mask that no longer fits (a cpuset shrunk since) leaves the thread on the one it inherited.
  if (processors.set) pthread_setaffinity_np(pthread_self(), processors.size, processors.workers);
}

void startWorkersOn(const cpu_set_t* set) {
  const ProcessProcessors& processors = processProcessors();
  if (processors.set) std::memcpy(processors.workers, set, processors.size);
}

WorkerProcessors::WorkerProcessors()
    : m_bytes(processorSetBytes()), m_words((m_bytes + sizeof(unsigned long) - 1) / sizeof(unsigned long)) {
  // Two sets of whole words, as CPU_ALLOC makes them: the kept one, then room to read.
  if (m_bytes > 0) m_sets = std::make_unique<unsigned long[]>(2 * m_words);
}

void WorkerProcessors::start() {
  useTheWorkersProcessors();
  m_known = m_sets && pthread_getaffinity_np(pthread_self(), m_bytes, set(0)) == 0;
}

bool WorkerProcessors::readAfterSleep() {
  if (!m_woke) return false;
  m_woke = false;
  if (!m_sets || pthread_getaffinity_np(pthread_self(), m_bytes, set(1)) != 0) return false;
  // Nothing runs on a sleeping worker: processors that changed meanwhile are the process's choice.
  const bool changed = !m_known || !CPU_EQUAL_S(m_bytes, set(1), set(0));
  std::memcpy(set(0), set(1), m_bytes);
  m_known = true;
  return changed;
}

// An OpenMP runtime asked to bind threads binds a thread to one place when it first opens a
// region there, and leaves it bound; so may a task itself. One system call reads the mask; a
// second one, only when it changed, gives the kept processors back.
void WorkerProcessors::afterTask() {
  if (!m_known || pthread_getaffinity_np(pthread_self(), m_bytes, set(1)) != 0 || CPU_EQUAL_S(m_bytes, set(1), set(0)))
    return;
  // Kept processors that no longer fit (a cpuset shrunk since) give way to those the thread has.
  if (pthread_setaffinity_np(pthread_self(), m_bytes, set(0)) != 0) std::memcpy(set(0), set(1), m_bytes);
}

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
