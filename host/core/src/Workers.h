#pragma once
// The process's shared workers and the queues of the pools they serve, used by every pool and
// by forEachChunk. Internal to libTessvaneCore.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ProcessEvidence.h"

#include <pthread.h>
#include <sched.h>

namespace Tessvane {
namespace Threading {
namespace detail {

struct Worker;

/// The tasks of one pool object, or of every forEachChunk (which no pool waits for), and their
/// book-keeping. Every field is guarded by the workers' mutex.
struct Group {
  Group(int limit_, bool pool_) : limit(limit_), pool(pool_) {}
  const int limit;
  const bool pool;                            // false: forEachChunk's helpers
  std::deque<std::function<void()>> queue;    // tasks not yet started, in queue order
  int running = 0;
  int waiters = 0;
  int helpers = 0;  // waiters asleep that will run the group's next queued task themselves
  int leavers = 0;  // waiters that leave the group's tasks to the workers (short of stack room)
  std::uint64_t taken = 0;   // tasks taken from the queue so far: the leavers' sign of progress
  Worker* standIn = nullptr;  // the worker that runs the group's tasks for its leavers
  Worker* comer = nullptr;    // a worker started for its next task that has not yet looked at it
  int waitersAsleep = 0;      // waiters asleep in the wait, running none of its tasks
  std::uint64_t givenUp = 0;  // times the watchdog gave up waits for it (no thread can start)
  // The watchdog's, for the window it judges: a running task of the group slept and asks for a
  // worker for the next one; how many of them have slept for kLongAsleep.
  bool sleepComes = false;
  int sleptLong = 0;
  // What the group adds to the workers' counts, kept as tasks come and go: queued tasks that
  // could start now (its limit leaves room for them), and those of them no helper will take.
  int startable = 0;
  int needy = 0;
  std::exception_ptr error;
  std::condition_variable changed;  // a task of the group was queued or ended, or no worker can come
  Group* prev = nullptr;            // every live group is listed, for a forked child
  Group* next = nullptr;
  Group* readyPrev = nullptr;  // groups with startable tasks, in the order they got them
  Group* readyNext = nullptr;
  bool ready = false;

  bool idle() const { return queue.empty() && running == 0; }
};

/// A task a thread is running, innermost last; a forked child counts the ones its only thread
/// was running when it forked.
struct RunningFrame {
  RunningFrame(Group* group_, RunningFrame* outer_) : group(group_), outer(outer_) {}
  Group* group;
  RunningFrame* outer;
  // The watchdog's: the last window that found its thread asleep in host code, how many in a row
  // did, and when the first of them started.
  std::uint64_t asleepWindow = 0;
  int asleepWindows = 0;
  std::chrono::steady_clock::time_point asleepSince;
};

/// Each thread's own record, listed with the workers once the thread has run a task (until it
/// ends), so that the watchdog finds the tasks running on it without a task writing to anything
/// but its own thread's records. Written by its thread with the workers' lock held, except
/// `waiting`.
struct TaskThread {
  RunningFrame* running = nullptr;  // the innermost task the thread runs
  int tid = 0;                      // the system's id of the thread, once listed
  pthread_t handle{};
  /// Asleep in a pool's wait or in forEachChunk's (a task of it is then not asleep in host code).
  std::atomic<bool> waiting{false};
  TaskThread* prev = nullptr;  // in the list of threads that ran tasks
  TaskThread* next = nullptr;
  std::uint64_t window = 0;  // the watchdog's: the window it was last sampled in, and its sample
  int sample = -1;
};
extern thread_local TaskThread t_thread;

/// Bytes of a set of the process's processors; 0 when they could not be read.
std::size_t processorSetBytes();
/// Gives the calling thread, whichever thread started it, the processors workers start on: the
/// process's, read when the library was loaded, until a waking worker finds that the process
/// gave it others. Called with the workers' lock held, as is the next.
void useTheWorkersProcessors();
/// Workers and the watchdog started from now on start on `set` (processorSetBytes() long).
void startWorkersOn(const cpu_set_t* set);

/// The processors a worker keeps outside its tasks: those it has when it starts and when it
/// wakes, given back after a task that changed them (an OpenMP runtime asked to bind threads
/// binds a thread to one place when it first opens a region there, and leaves it bound). A
/// narrowing by the process (`taskset -a -p`) while the worker sleeps is kept; one that comes
/// while it runs a task is undone with the task's binding, which it cannot be told from. Made
/// by whoever starts the worker (it allocates); used by the worker's thread alone.
class WorkerProcessors {
 public:
  WorkerProcessors();
  /// As the worker starts: the workers' processors, and what the thread got of them.
  void start();
  /// The worker slept: it reads its processors before its next task.
  void woke() { m_woke = true; }
  /// Before a task: after a sleep, reads the processors kept from now on (a system call). True
  /// when they are not those kept before, which the process then changed.
  bool readAfterSleep();
  const cpu_set_t* kept() const { return reinterpret_cast<const cpu_set_t*>(m_sets.get()); }
  /// After a task: one system call reads the thread's processors, and a second one, only when
  /// they changed, gives the kept ones back.
  void afterTask();

 private:
  cpu_set_t* set(std::size_t index) { return reinterpret_cast<cpu_set_t*>(m_sets.get() + index * m_words); }

  const std::size_t m_bytes;
  const std::size_t m_words;
  std::unique_ptr<unsigned long[]> m_sets;  // null where the process's processors are unknown
  bool m_known = false;                     // the kept set holds what the thread had
  bool m_woke = false;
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
  Group* standingIn = nullptr;  // the group whose leavers it stands in for
  Group* comesFor = nullptr;    // the group whose next task it takes first, once it runs
  bool standInAsleep = false;   // counted among that group's helpers
  WorkerProcessors processors;  // the thread's own
};
/// A worker's own record; a forked child keeps it when a worker forked it.
extern thread_local Worker* t_worker;

/// Who runs a task: a thread that waits for a pool runs that pool's queued tasks itself while
/// its stack has room (above a quarter of it, and at least 64 KiB). A new task also wakes the
/// worker that went idle last, whose team is warm, and whichever of the two comes first runs it:
/// for a compute of one image that is usually its caller, already running, on its caller's
/// OpenMP team; when the worker is first, the caller waits for it. Workers run what nobody waits
/// for, taking the pools in the order their tasks became able to start, each pool's in queue
/// order. A waiter short of stack room, or on another stack than its thread's (a coroutine's,
/// whose room is unknown), leaves its pool's tasks to the workers (a leaver); when none of them
/// has been taken for kStuckAfter, it is a job blocked on them and a worker starts to stand in
/// for it: that worker runs the pool's tasks, and no other, until the pool's leavers have left,
/// so the tasks run even when every other worker waits for the leaver (spinning, where no
/// evidence shows it). When no worker can come (none idle or on its way, and none can start: at
/// the cap, or the system refused the last thread), the leaver runs them itself while
/// kStackMinimum is left (on another stack, always), and below that, when one more try at
/// starting a worker fails, it drops its pool's queued tasks and throws std::system_error. So a
/// leaver's tasks get a thread of their own within one window, where a waiter with room gives
/// them its own at once. That thread runs one task at a time: while it (or a waiter, or a worker)
/// runs one that sleeps, the pool's next task gets another thread on the evidence below.
///
/// How many workers: the usual count is one per processor the process may run on (its affinity
/// mask when the library was loaded, Processors.cpp; a worker keeps the processors it had before
/// each task, WorkerProcessors). Workers up to it start
/// as soon as queued work finds none idle, and stay for the life of the process, each keeping
/// its OpenMP team from compute to compute. Beyond it a worker starts only to stand in for a
/// leaver (above), and for a pool's task that could start (its pool has room) and that no idle
/// worker, no worker on its way and no thread asleep in a wait for its pool will take, on
/// evidence read over windows of kStuckAfter:
/// - sleeping tasks: a task asleep on the thread that runs it, in host code (not in a pool's wait,
///   whose own pool sees to it, nor in forEachChunk's, which waits for chunks that run), whoever
///   runs it: the caller on its own stack or on another, a worker, a stand-in (the watchdog finds
///   the tasks through their threads' records, TaskThread). Tasks of one pool may wait for each
///   other's results, so the pool's next task needs a thread of its own: a worker starts for it
///   (and takes it first) when the sleeping task slept through two windows in a row, the second of
///   which read every thread of the process and found none begun or ended and the other threads
///   (neither workers nor running a pool's task: host threads, OpenMP team members) asleep too, so
///   that the task can only be waiting for the pools' work; where another thread ran, waited to
///   run, began or ended, the task may be waiting for it (an OpenMP team's master at the region's
///   end, a job waiting for a thread without a processor), and the worker starts only once the task
///   has slept for kLongAsleep while the process keeps its own processors busy (what its threads
///   used, or more of them than the usual count runnable at both ends of a window); a process whose
///   threads wait for processors that other processes hold gets none. One such worker at a time per
///   pool, each for one task that could start, so up to the pool's limit and the cap; the next
///   comes while a running task of the pool still sleeps. So the pool's next task gets a thread
///   within three windows of its running task falling asleep (once the watchdog gets a processor to
///   see it), or, where the process's other threads are busy, a window after kLongAsleep.
/// - blocking: the process was found with nothing to run in one window (every busy worker
///   asleep through it, no thread running or waiting to run at its start or its end), or it
///   looked short of running work in one window and was found short in the two after it; one
///   worker per window while it lasts (ProcessEvidence.h says what short means: threads that
///   use and wait for less than the usual count's worth of processors, and a busy worker
///   asleep). That is what workers blocked inside host tasks look like (host jobs
///   waiting for a result that a queued task computes, jobs that sleep or wait for input, even
///   for a few milliseconds at a time); the new worker runs the queued task. Busy OpenMP teams,
///   long tasks and a machine so loaded that threads wait for a processor keep the process's
///   threads running or waiting to run, and start none, however many tasks are queued behind
///   them.
/// - spinning: tasks that wait for each other by spinning look busy. For them one worker
///   (kSpinSpares) starts when no worker has taken a queued task for kQuietLimit; no more while
///   it lives, so a backlog of long tasks never grows the pool by more than one.
///
/// Never more than the cap (four times the usual count plus 16) are alive: at the cap queued
/// tasks wait for a worker to finish one. Waits for pools whose tasks do not sleep still make
/// progress there (their threads run their own pools' tasks). But where no thread can start (at
/// the cap, or after the system refused one), no pool can help a task that sleeps in host code:
/// tasks that wait for each other's results get no thread beyond the waits for their pool that
/// have room to run them, and a task asleep for one that none of those runs waits for good; so do
/// host tasks that block on something else, more of them at once than the cap. A wait that runs
/// none of them gives up rather than sleep for good: asleep for a pool whose every running task
/// has slept in host code for kLongAsleep while no thread can start and a queued task waits for
/// one, it drops its pool's queued tasks and throws std::system_error (Group::givenUp). Workers
/// beyond the usual count end after being idle for kSpareIdleTime, and their OpenMP teams with
/// them; the usual count stays.
///
/// The watchdog, a thread started the first time queued work finds every worker busy, looks for
/// stuck work and joins workers that ended; at the cap, or after the system refused a thread, it
/// sleeps until a worker starts, ends or goes idle, unless a wait sleeps for a pool whose tasks
/// run: then it reads those tasks' threads in windows of kQuietLimit, to give such waits up.
/// Workers are joined at exit after the queue has drained.
class Workers {
 public:
  static constexpr std::chrono::milliseconds kStuckAfter{5};
  static constexpr std::chrono::milliseconds kQuietLimit{100};
  static constexpr std::chrono::milliseconds kSpareIdleTime{5000};
  static constexpr std::chrono::milliseconds kLongAsleep{1000};
  static constexpr int kSpinSpares = 1;
  static constexpr std::size_t kStackMinimum = std::size_t(32) << 10;

  static Workers& instance();

  void attach(Group& group);
  void detach(Group& group);

  /// Starts workers until `count` live, at most the usual count (forEachChunk's helpers are
  /// never the reason to start one elsewhere). Never throws: when no thread can be started,
  /// callers run the work.
  void ensure(int count);

  /// Queues the task on the group (forEachChunk's helpers when null); false when the workers
  /// have stopped (at exit): the caller runs it. Throws what the queue's allocation throws,
  /// with nothing queued.
  bool push(Group* group, std::function<void()>& task);

  /// Waits until the group is idle, running its queued tasks on this thread meanwhile while
  /// its stack has room. Throws std::system_error, having dropped the group's queued tasks, when
  /// neither this thread's stack nor a worker can run them, or when the watchdog gave the wait up
  /// (no thread can start, and every running task of the group has slept for kLongAsleep).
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
  using Clock = std::chrono::steady_clock;
  Workers();

  bool waitUntil(Group& group, const Clock::time_point* deadline);
  void recount(Group& group);
  bool stuck() const;
  bool noWorkerCanCome() const;
  void wakeIdle();
  bool take(Group* only, Group*& group, std::function<void()>& task);
  void runTaken(std::unique_lock<std::mutex>& lock, Group& group, std::function<void()>& task);
  void handOff();
  bool startWorker(Group* standIn = nullptr, Group* comesFor = nullptr);
  void wakeWaitersShortOfStack();
  void watchForStuckWork();
  void run(Worker& self);
  void standIn(std::unique_lock<std::mutex>& lock, Worker& self);
  void wakeStandIn(Group& group);
  void releaseStandIn(Group& group);
  void startsAgain();

  void watch(ProcessEvidence& evidence);
  void sampleBusy(ProcessEvidence& evidence);
  bool watchedForSleep(const Group& group, bool givingUp) const;
  bool waitsToGiveUp() const;
  void listTaskThread();
  static void forgetTaskThread(void* record);
  void sampleTaskThreads(ProcessEvidence& evidence, bool givingUp);
  bool judgeTaskThreads(const ProcessEvidence& evidence, const ProcessEvidence::Window& found, bool givingUp,
                        Clock::time_point start, bool& started);
  void shutdown();

  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();

  static inline Workers* s_instance = nullptr;
  static inline std::deque<std::function<void()>>* s_forgottenTasks = nullptr;
  static inline Worker* s_forgottenWorkers = nullptr;  // records of threads a forked child lacks

  const int m_usual;
  const int m_cap;
  std::mutex m_mutex;
  Group m_helperTasks;          // forEachChunk's helpers
  Group* m_groups = nullptr;    // list of live groups
  Group* m_readyFirst = nullptr;  // groups with startable tasks, the earliest first
  Group* m_readyLast = nullptr;
  int m_startable = 0;          // queued tasks that could start now, helpers too
  int m_startablePools = 0;     // the pools' ones
  int m_needy = 0;              // the pools' ones that no helper will take
  Worker* m_workers = nullptr;  // every live worker
  Worker* m_idle = nullptr;     // idle workers, the most recently idle first
  Worker* m_ended = nullptr;    // workers that ended while the process runs, to be joined
  Worker* m_watchdog = nullptr;  // the watchdog's thread, in a record like a worker's
  std::condition_variable m_watch;  // wakes the watchdog
  bool m_watchdogAsleep = false;    // waiting without a time limit for stuck work or an end
  bool m_watchdogAwaitsAWorker = false;  // at the cap or after a refused thread
  bool m_startRefused = false;           // the last start failed; no worker has freed since
  int m_shortOfStack = 0;                // waiters asleep without the stack room to help
  int m_spinSpares = 0;                  // workers alive that the spinning rule started
  std::uint64_t m_workerTakes = 0;  // queued tasks taken by workers: the queue's progress
  std::uint64_t m_window = 0;       // the watchdog's windows that read the pools' tasks, counted
  TaskThread* m_taskThreads = nullptr;  // threads that ran tasks and live
  pthread_key_t m_threadEnds{};         // forgets a listed thread as it ends
  bool m_listsThreads = false;          // the key could be made
  std::chrono::milliseconds m_spareIdleTime = kSpareIdleTime;
  int m_waking = 0;  // workers woken or started that have not yet looked at the queue
  int m_live = 0;
  int m_started = 0;
  bool m_stop = false;
};

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
