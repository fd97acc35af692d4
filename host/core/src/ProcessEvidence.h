#pragma once
// What the watchdog reads of the process in a window: processor clocks, the threads of
// /proc/self/task with their times and states, and the rules that make them evidence that the
// process is short of running work. Internal to libTessvaneCore.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace Tessvane {
namespace Threading {
namespace detail {

/// Nanoseconds of processor time the thread or process behind `clock` has used; false when it
/// cannot be read.
bool cpuTime(clockid_t clock, std::uint64_t& nanoseconds);

/// One window's readings, made when the watchdog starts so that reading never allocates.
///
/// A window looks short when no worker started or woken was still on its way to the queues (that
/// one waits for a processor), the process's threads (every OpenMP team member and host thread with
/// the workers) used less processor time than the usual count's worth less half a processor, and
/// some busy worker slept for most of the window (it neither used half of it on a processor nor
/// waited that long for one, and is not running or waiting to run at its end). A window whose every
/// thread was read at its start and its end because it was asked to (the watchdog asks after a
/// window that looked short) is found short when, on top of that, the time the threads used and
/// waited for a processor stays under that worth too, fewer of them than the usual count ran or
/// waited to run at its start and at its end, and none of them waited long for a processor (it
/// starved): none waited to run at both readings and ran for less than half the window, and none
/// had waited half of it when it got one. On a loaded machine the team members that finished first
/// sleep at their region's end for one that waits for a processor, whose wait the system counts
/// only once it runs: such a thread, runnable at both readings and hardly run between them, shows
/// that the machine, not the process, is short. Every thread is also read when no busy worker runs
/// or waits to run as a window starts; a window so read (or asked for) in which every busy worker
/// slept, no thread ran or waited to run at either reading and which would be found short found the
/// process with nothing to run: that window alone is evidence, since a thread that waits for a
/// processor is runnable at the readings. Where the system does not show how long a thread waited
/// for a processor, that time counts as asleep; a worker whose processor clock cannot be read
/// counts as asleep unless it is seen runnable (waiting for a processor for half the window, or at
/// its end).
///
/// Beside the busy workers, a window reads the threads that run tasks of pools with a task that no
/// thread will take, each judged asleep as a busy worker is. Read at both ends, it also tells
/// whether the process kept the same threads and its other threads (neither workers nor running a
/// pool's task: host threads, OpenMP team members) all slept through it, not running or waiting to
/// run at either reading, and whether the process kept its processors busy: its threads used the
/// usual count's worth of them less half a processor, or more of them than the usual count ran or
/// waited to run at both readings.
class ProcessEvidence {
 public:
  using Clock = std::chrono::steady_clock;
  /// Threads of the process that are read; with more, no window is found short or read whole,
  /// so no worker starts for blocked jobs or sleeping tasks (the spinning rule's one still does).
  /// Each thread costs two files of /proc at each end of a window: 15-21 us a thread on a
  /// virtual machine, so that reading this many already takes four windows.
  static constexpr int kThreadsMeasured = 1024;

  /// Room for the readings of up to `workers` busy workers.
  explicit ProcessEvidence(int workers);

  /// Lists a busy worker for the next window (called with the workers' lock held, so that the
  /// thread cannot end meanwhile), after clearBusy() emptied the list.
  void clearBusy() { m_busy = 0; }
  void addBusy(int tid, pthread_t thread);
  int busy() const { return m_busy; }

  /// Lists a thread that runs a pool's task for the next window, after clearTasks(); its index
  /// among them, or -1 when no more can be read. Called with the workers' lock held.
  void clearTasks() {
    m_tasks = 0;
    m_known = 0;
  }
  int addTask(int tid, pthread_t thread);
  /// A thread that is neither of the process's other threads: a worker, or one running a task.
  void addKnown(int tid);
  /// Whether the listed thread slept through the window that ended (its index from addTask).
  bool taskSlept(int index) const { return m_taskSlept[index]; }

  /// The window starts: the clocks are read, and every thread of the process when
  /// `readEveryThread`, when `readForTasks` or when no busy worker runs or waits to run now.
  /// Returns when it started.
  Clock::time_point begin(bool readEveryThread, bool readForTasks);

  struct Window {
    bool looksShort = false;
    bool isShort = false;  // found short: read at both ends because it was asked to
    bool starved = false;  // a thread of the process waited long for a processor
    /// Found short, every busy worker slept through it, and no thread of the process ran or
    /// waited to run at its start or its end: nothing was left to run.
    bool allAsleep = false;
    /// Asked for by `readForTasks`, every thread was read at both ends; then what they showed.
    bool read = false;
    bool othersAsleep = false;  // no thread began or ended, and those outside the pools' all slept
    bool busy = false;          // the process kept its processors busy
  };
  /// The window ends: what the readings show, for a process whose usual count of workers is
  /// `usual` and in which no worker was on its way to the queues at the start when
  /// `noneOnItsWay`.
  Window end(int usual, bool noneOnItsWay);

 private:
  /// A thread's figures.
  struct ThreadTime {
    int tid;
    std::uint64_t ran;      // on a processor; 0 where the system does not say
    std::uint64_t waiting;  // for a processor; 0 where the system does not say
    bool runnable;          // running or waiting for a processor when read
  };
  /// A busy worker's figures at the start of a window.
  struct Sample {
    int tid;
    clockid_t clock;
    std::uint64_t cpu;  // written only where `known`
    std::uint64_t waiting;
    bool known;  // its processor clock could be read at the window's start
  };
  struct Threads {
    int count = 0;
    int runnable = 0;
  };

  static void readSample(Sample& sample);
  static bool slept(const Sample& sample, std::uint64_t window);
  bool noBusyRunnable() const;
  int blocked(std::uint64_t window) const;
  bool othersAsleep(int countBefore, int countAfter, std::uint64_t window);
  static Threads readThreads(ThreadTime* threads);
  static std::uint64_t waitedOf(const ThreadTime* before, int countBefore, const ThreadTime* after, int countAfter,
                                std::uint64_t window, bool& starved);

  std::unique_ptr<Sample[]> m_samples;
  int m_busy = 0;
  Sample m_taskSamples[kThreadsMeasured];
  bool m_taskSlept[kThreadsMeasured];
  int m_tasks = 0;
  int m_knownTids[kThreadsMeasured];  // workers and the tasks' threads, sorted at the window's end
  int m_known = 0;
  Clock::time_point m_start;
  bool m_readEveryThread = false;
  bool m_readForTasks = false;
  std::uint64_t m_cpuBefore = 0;
  Threads m_threadsBefore;
  ThreadTime m_before[kThreadsMeasured];
  ThreadTime m_after[kThreadsMeasured];
};

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
