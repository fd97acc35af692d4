// What the watchdog reads of the process: clocks, the threads of /proc/self/task and their
// figures, read without allocating, and what they show about a window.
#include "ProcessEvidence.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Tessvane {
namespace Threading {
namespace detail {

bool cpuTime(clockid_t clock, std::uint64_t& nanoseconds) {
  timespec time{};
  if (clock_gettime(clock, &time) != 0) return false;
  nanoseconds = static_cast<std::uint64_t>(time.tv_sec) * 1000000000u + static_cast<std::uint64_t>(time.tv_nsec);
  return true;
}

namespace {

/// Processor time every thread of the process has used, in nanoseconds.
std::uint64_t processCpu() {
  std::uint64_t nanoseconds = 0;
  cpuTime(CLOCK_PROCESS_CPUTIME_ID, nanoseconds);
  return nanoseconds;
}

/// Reads a small file of /proc relative to `directory` into `text`; false when it cannot.
bool readSmallFile(int directory, const char* path, char* text, std::size_t size) {
  const int file = openat(directory, path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  const ssize_t length = read(file, text, size - 1);
  close(file);
  if (length <= 0) return false;
  text[length] = '\0';
  return true;
}

/// Nanoseconds a thread has run and has waited for a processor, as the system counts them (the
/// first two figures of "/proc/self/task/<tid>/schedstat"; the wait is brought up to date
/// whenever the thread gets a processor); both 0 when the system does not show them.
struct SchedTimes {
  std::uint64_t ran = 0;
  std::uint64_t waiting = 0;
};
SchedTimes schedTimes(int directory, const char* path) {
  char text[96];
  if (!readSmallFile(directory, path, text, sizeof text)) return {};
  char* end = nullptr;
  const std::uint64_t ran = std::strtoull(text, &end, 10);
  if (end == text) return {};
  return {ran, std::strtoull(end, nullptr, 10)};
}

std::uint64_t waitingTime(int directory, const char* path) { return schedTimes(directory, path).waiting; }

/// Whether a thread runs or waits for a processor now (its state, at `path`, is R); false also
/// when the system does not say.
bool runnable(int directory, const char* path) {
  char text[512];
  if (!readSmallFile(directory, path, text, sizeof text)) return false;
  // "tid (name) state ...": the name may hold any character, so the state follows the last ')'.
  const char* name = std::strrchr(text, ')');
  return name != nullptr && name[1] == ' ' && name[2] == 'R';
}

/// Where the system shows a thread's figures: `file` of its folder.
void threadPath(char (&path)[64], int tid, const char* file) {
  std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", tid, file);
}

}  // namespace

ProcessEvidence::ProcessEvidence(int workers) : m_samples(new Sample[static_cast<std::size_t>(workers)]) {}

void ProcessEvidence::addBusy(int tid, pthread_t thread) {
  Sample& sample = m_samples[static_cast<std::size_t>(m_busy++)];
  sample.tid = tid;
  sample.known = pthread_getcpuclockid(thread, &sample.clock) == 0;
}

int ProcessEvidence::addTask(int tid, pthread_t thread) {
  if (m_tasks == kThreadsMeasured) return -1;
  Sample& sample = m_taskSamples[m_tasks];
  sample.tid = tid;
  sample.known = pthread_getcpuclockid(thread, &sample.clock) == 0;
  addKnown(tid);
  return m_tasks++;
}

void ProcessEvidence::addKnown(int tid) {
  if (m_known < kThreadsMeasured) m_knownTids[m_known] = tid;
  ++m_known;  // past the room: the others cannot be told apart, and count as awake
}

ProcessEvidence::Clock::time_point ProcessEvidence::begin(bool readEveryThread, bool readForTasks) {
  m_start = Clock::now();
  m_cpuBefore = processCpu();
  for (int i = 0; i < m_busy; ++i) readSample(m_samples[static_cast<std::size_t>(i)]);
  for (int i = 0; i < m_tasks; ++i) readSample(m_taskSamples[i]);
  // Every busy worker asleep as the window starts: every thread is read too, so that this
  // window alone can show a process with nothing to run; such a window is not evidence of a
  // short process otherwise (after a window in which a thread waited for a processor, the next
  // one only looks).
  m_readEveryThread = readEveryThread;
  m_readForTasks = readForTasks;
  m_threadsBefore = readEveryThread || readForTasks || noBusyRunnable() ? readThreads(m_before) : Threads{-1, 0};
  return m_start;
}

bool ProcessEvidence::noBusyRunnable() const {
  for (int i = 0; i < m_busy; ++i) {
    char path[64];
    threadPath(path, m_samples[static_cast<std::size_t>(i)].tid, "stat");
    if (runnable(AT_FDCWD, path)) return false;
  }
  return m_busy > 0;
}

ProcessEvidence::Window ProcessEvidence::end(int usual, bool noneOnItsWay) {
  const std::uint64_t window = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - m_start).count());
  // Half a processor below the usual count's worth of the window.
  const std::uint64_t enough = static_cast<std::uint64_t>(usual) * window - window / 2;
  const std::uint64_t used = processCpu() - m_cpuBefore;
  Window found;
  int asleep = 0;
  found.looksShort = noneOnItsWay && used < enough && (asleep = blocked(window)) > 0;
  for (int i = 0; i < m_tasks; ++i) m_taskSlept[i] = slept(m_taskSamples[i], window);
  // The process's demand for processors: what its threads used and waited for in the window,
  // and how many of them run or wait for one at its start and end (the system counts a
  // thread's wait only once it gets a processor).
  if ((found.looksShort || m_readForTasks) && m_threadsBefore.count >= 0) {
    const Threads threadsAfter = readThreads(m_after);
    if (threadsAfter.count >= 0) {
      const std::uint64_t waited =
          waitedOf(m_before, m_threadsBefore.count, m_after, threadsAfter.count, window, found.starved);
      const int runnable = std::max(m_threadsBefore.runnable, threadsAfter.runnable);
      if (found.looksShort) {
        const bool isShort = !found.starved && runnable < usual && used + waited < enough;
        found.isShort = isShort && m_readEveryThread;
        found.allAsleep =
            isShort && asleep == m_busy && m_threadsBefore.runnable == 0 && threadsAfter.runnable == 0;
      }
      if (m_readForTasks) {
        found.read = true;
        found.othersAsleep = othersAsleep(m_threadsBefore.count, threadsAfter.count, window);
        // At both readings: threads that all wake as the window ends (jobs given the result they
        // slept for) are no sign of a process that keeps its processors busy.
        found.busy = used >= enough || std::min(m_threadsBefore.runnable, threadsAfter.runnable) > usual;
      }
    }
  }
  return found;
}

void ProcessEvidence::readSample(Sample& sample) {
  sample.known = sample.known && cpuTime(sample.clock, sample.cpu);
  char path[64];
  threadPath(path, sample.tid, "schedstat");
  sample.waiting = waitingTime(AT_FDCWD, path);
}

/// Whether a sampled thread slept for most of the window: it neither used half of it on a
/// processor nor waited that long for one, and is not running or waiting for one at its end (a
/// loaded machine only delays it). The figures at the window's end are read here; a thread whose
/// processor clock could not be read at either end counts as having used none of the window, so
/// it slept unless it is seen runnable (waiting for a processor for half the window, or at its
/// end).
bool ProcessEvidence::slept(const Sample& sample, std::uint64_t window) {
  std::uint64_t cpu = 0;
  const std::uint64_t ran = sample.known && cpuTime(sample.clock, cpu) ? cpu - sample.cpu : 0;
  if (ran >= window / 2) return false;
  char path[64];
  threadPath(path, sample.tid, "schedstat");
  const std::uint64_t waited = waitingTime(AT_FDCWD, path) - sample.waiting;
  if (ran + waited >= window / 2) return false;
  threadPath(path, sample.tid, "stat");
  return !runnable(AT_FDCWD, path);
}

/// Whether the process kept the same threads through the window and every one of them that is
/// neither a worker nor a pool task's thread slept through it: it used and waited for a processor
/// less than half of it, and neither ran nor waited to run at either reading. A thread that began
/// or ended meanwhile (an OpenMP team starting, a thread another joins) may be what a sleeping
/// task waits for. False when more threads were known than could be listed.
bool ProcessEvidence::othersAsleep(int countBefore, int countAfter, std::uint64_t window) {
  if (m_known > kThreadsMeasured || countBefore != countAfter) return false;
  std::sort(m_knownTids, m_knownTids + m_known);
  for (int i = 0; i < countAfter; ++i) {
    const ThreadTime& before = m_before[i];
    const ThreadTime& after = m_after[i];
    if (before.tid != after.tid) return false;
    if (std::binary_search(m_knownTids, m_knownTids + m_known, after.tid)) continue;
    if (before.runnable || after.runnable) return false;
    const std::uint64_t ran = before.ran <= after.ran ? after.ran - before.ran : 0;
    const std::uint64_t waited = before.waiting <= after.waiting ? after.waiting - before.waiting : 0;
    if (ran + waited >= window / 2) return false;
  }
  return true;
}

/// How many sampled workers slept for most of the window.
int ProcessEvidence::blocked(std::uint64_t window) const {
  int blocked = 0;
  for (int i = 0; i < m_busy; ++i) blocked += slept(m_samples[static_cast<std::size_t>(i)], window) ? 1 : 0;
  return blocked;
}

/// Every thread of the process but the caller with its time spent waiting for a processor,
/// sorted by thread id, and how many of them run or wait for a processor now; a count of -1
/// when they cannot be read or are more than kThreadsMeasured. Reads the folder with the system
/// call itself, which needs no memory beyond the stack.
ProcessEvidence::Threads ProcessEvidence::readThreads(ThreadTime* threads) {
  Threads read;
  const int directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return Threads{-1, 0};
  const int self = static_cast<int>(gettid());
  alignas(8) char entries[4096];
  for (;;) {
    const long length = syscall(SYS_getdents64, directory, entries, sizeof entries);
    if (length <= 0) {
      if (length < 0) read.count = -1;
      break;
    }
    for (long offset = 0; offset < length && read.count >= 0;) {
      // struct linux_dirent64: inode, offset, record length, type, then the name.
      unsigned short record = 0;
      std::memcpy(&record, entries + offset + 16, sizeof record);
      const char* name = entries + offset + 19;
      offset += record;
      if (name[0] < '0' || name[0] > '9' || std::atoi(name) == self) continue;
      if (read.count == kThreadsMeasured) {
        read.count = -1;
        break;
      }
      char path[64];
      std::snprintf(path, sizeof path, "%s/schedstat", name);
      const SchedTimes times = schedTimes(directory, path);
      std::snprintf(path, sizeof path, "%s/stat", name);
      const bool isRunnable = runnable(directory, path);
      threads[read.count++] = ThreadTime{std::atoi(name), times.ran, times.waiting, isRunnable};
      read.runnable += isRunnable ? 1 : 0;
    }
    if (read.count < 0) break;
  }
  close(directory);
  if (read.count > 0)
    std::sort(threads, threads + read.count, [](const ThreadTime& a, const ThreadTime& b) { return a.tid < b.tid; });
  return read;
}

/// The time the process's threads waited for a processor between two readings: threads that
/// ended meanwhile count for nothing, threads that began count from their start. `starved` is
/// set when a thread waited to run at both readings and ran for less than half of `window`
/// between them, or had waited half of it when it got its processor: the machine had no
/// processor for the process's own runnable work, which more threads would not get either (the
/// system counts a wait only once the thread runs, so a window with no other sign of it can
/// follow).
std::uint64_t ProcessEvidence::waitedOf(const ThreadTime* before, int countBefore, const ThreadTime* after,
                                        int countAfter, std::uint64_t window, bool& starved) {
  std::uint64_t waited = 0;
  starved = false;
  int b = 0;
  for (int a = 0; a < countAfter; ++a) {
    while (b < countBefore && before[b].tid < after[a].tid) ++b;
    const bool lived = b < countBefore && before[b].tid == after[a].tid && before[b].waiting <= after[a].waiting;
    waited += after[a].waiting - (lived ? before[b].waiting : 0);
    // Waiting to run at both readings and hardly run between them, or a long wait that the
    // system counted when the thread got its processor.
    if (lived && ((before[b].runnable && after[a].runnable && after[a].ran - before[b].ran < window / 2) ||
                  after[a].waiting - before[b].waiting >= window / 2))
      starved = true;
  }
  return waited;
}

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
