#pragma once
// The process's shared workers and their one queue, used by every pool and by forEachChunk.
// Internal to libTessvaneCore.
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace Tessvane {
namespace Threading {
namespace detail {

/// Book-keeping of one pool object. Every field is guarded by the workers' mutex.
struct Group {
  explicit Group(int limit_) : limit(limit_) {}
  int limit;
  int queued = 0;
  int running = 0;
  int waiters = 0;
  int helpers = 0;  // waiters asleep that will run the group's next queued task themselves
  int counted = 0;  // scratch of Workers::count
  std::exception_ptr error;
  std::condition_variable changed;  // a task of the group was queued or ended
  Group* prev = nullptr;            // every live group is listed, for a forked child
  Group* next = nullptr;

  bool idle() const { return queued == 0 && running == 0; }
  bool hasRoom() const { return running < limit; }
};

/// A task a thread is running, innermost last; a forked child counts the ones its only thread
/// was running when it forked.
struct RunningFrame {
  Group* group;
  RunningFrame* outer;
};
extern thread_local RunningFrame* t_running;

/// A queued task; a null group marks a helper of forEachChunk, which no pool waits for.
struct Entry {
  Group* group = nullptr;
  std::function<void()> task;
};

/// One worker thread and the links that list it; made by whoever starts the thread, so that the
/// worker itself never allocates to go idle, to be woken or to end.
struct Worker {
  std::thread thread;
  std::condition_variable wake;
  int tid = 0;  // the system's id of the thread, once it runs
  bool idle = false;
  bool woken = false;
  Worker* prev = nullptr;  // in the list of live workers, or (next only) of ended ones
  Worker* next = nullptr;
  Worker* idlePrev = nullptr;
  Worker* idleNext = nullptr;
};
/// A worker's own record; a forked child keeps it when a worker forked it.
extern thread_local Worker* t_worker;

/// Who runs a task: a thread that waits for a pool runs that pool's queued tasks itself while
/// its stack has room (above a quarter of it, and at least 64 KiB). A new task also wakes the
/// worker that went idle last, whose team is warm, and whichever of the two comes first runs it:
/// for a compute of one image that is usually its caller, already running, on its caller's
/// OpenMP team; when the worker is first, the caller waits for it. Workers run what nobody waits
/// for.
///
/// How many workers: the usual count is one per processor the process may run on (read when
/// the workers are first used). Workers up to it start as soon as queued work finds none idle,
/// and stay for the life of the process, each keeping its OpenMP team from compute to compute.
/// Beyond it a worker starts only for work that is stuck: a pool's task that could start (its
/// pool has room) and that no idle worker, no worker on its way and no thread asleep in a wait
/// for its pool will take, while for kStuckAfter no worker has taken a queued task and some
/// busy workers were blocked, so that fewer than the usual count worked. A busy worker counts as
/// blocked when it used less than half that time on a processor and is not waiting for one at
/// its end (the thread's processor clock and its state as the system shows it; where neither
/// can be read, it counts as blocked). That is what workers blocked inside host tasks look
/// like (host jobs waiting for a result that a queued task computes, consumers waiting for
/// producers on another pool); the new worker runs the queued task, so such tasks make progress
/// as on threads of their own, and the count of workers that use processors stays near the
/// usual one. Workers busy with long tasks, a machine so loaded that they wait for a processor,
/// and owners that have yet to take their own task are no reason to start one. Tasks that wait for each other
/// by spinning look busy: for them a worker starts when no worker has taken a queued task for
/// kQuietLimit times one more than the workers beyond the usual count.
///
/// At most one worker starts per kStuckAfter, and never more than the cap (four times the usual
/// count plus 16) are alive: at the cap, queued tasks wait for a worker to finish one. Waits for
/// pools still make progress there (their threads run their own pools' tasks); only host tasks
/// that block on something else, more of them at once than the cap, can wait for each other for
/// good. Workers beyond the usual count end after being idle for kSpareIdleTime, and their
/// OpenMP teams with them; the usual count stays.
///
/// The watchdog, a thread started the first time queued work finds every worker busy, looks for
/// stuck work and joins workers that ended. Workers are joined at exit after the queue has
/// drained.
class Workers {
 public:
  static constexpr std::chrono::milliseconds kStuckAfter{5};
  static constexpr std::chrono::milliseconds kQuietLimit{100};
  static constexpr std::chrono::milliseconds kSpareIdleTime{5000};

  static Workers& instance();

  void attach(Group& group);
  void detach(Group& group);

  /// Starts workers until `count` live, at most the usual count (forEachChunk's helpers are
  /// never the reason to start one elsewhere). Never throws: when no thread can be started,
  /// callers run the work.
  void ensure(int count);

  /// Queues the task; false when the workers have stopped (at exit): the caller runs it.
  /// Throws what the queue's allocation throws, with nothing queued.
  bool push(Group* group, std::function<void()>& task);

  /// Waits until the group is idle, running its queued tasks on this thread meanwhile while
  /// its stack has room.
  void wait(Group& group);
  /// The same with a time limit; a task this thread runs is finished before the limit is
  /// looked at again. False when the limit ran out first. A limit the clock cannot add to the
  /// present means no limit; a negative one has run out at once.
  bool waitFor(Group& group, std::chrono::milliseconds limit);

  std::exception_ptr takeError(Group& group);
  /// Keeps a task's exception when the task ran outside the workers (at exit).
  void recordError(Group& group, std::exception_ptr error);

  int started();
  int alive();
  void setSpareIdleTime(std::chrono::milliseconds idle);

 private:
  Workers();

  /// Queued entries that could start now: every one (helpers too), the pools' ones, and the
  /// pools' ones that no thread asleep in a wait for their pool will take.
  struct Startable {
    int all = 0;
    int pools = 0;
    int needy = 0;
  };
  Startable count();
  bool stuck(const Startable& startable) const;
  void wakeIdle();
  bool takeFirst(Entry& out, Group* only);
  void runTaken(std::unique_lock<std::mutex>& lock, Entry& entry);
  void handOff();
  bool startWorker();
  void watchForStuckWork();
  void run(Worker& self);
  /// A busy worker's processor time at the start of the watchdog's window.
  struct Sample {
    int tid;
    clockid_t clock;
    std::uint64_t cpu;
    bool known;
  };
  void watch(Sample* samples);
  int blockedOf(std::unique_lock<std::mutex>& lock, Sample* samples, int busy);
  void shutdown();

  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();

  static inline Workers* s_instance = nullptr;
  static inline std::deque<Entry>* s_forgottenQueue = nullptr;
  static inline Worker* s_forgottenWorkers = nullptr;  // records of threads a forked child lacks

  const int m_usual;
  const int m_cap;
  std::mutex m_mutex;
  std::deque<Entry> m_queue;
  Worker* m_workers = nullptr;  // every live worker
  Worker* m_idle = nullptr;     // idle workers, the most recently idle first
  Worker* m_ended = nullptr;    // workers that ended while the process runs, to be joined
  Group* m_groups = nullptr;    // list of live groups
  Worker* m_watchdog = nullptr;  // the watchdog's thread, in a record like a worker's
  std::condition_variable m_watch;  // wakes the watchdog
  bool m_watchdogAsleep = false;    // waiting without a time limit for stuck work or an end
  std::uint64_t m_workerTakes = 0;  // queued entries taken by workers: the queue's progress
  std::chrono::milliseconds m_spareIdleTime = kSpareIdleTime;
  int m_waking = 0;  // workers woken or started that have not yet looked at the queue
  int m_live = 0;
  int m_started = 0;
  bool m_stop = false;
};

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
