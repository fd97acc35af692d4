#pragma once
// The host's worker threads, shared by every pool and started as work needs them; the pool (a
// group of tasks with its own wait and first exception), the dispatch entry, a chunk loop.
#include <tessvane/core/StandardLibraryMode.h>

#include <chrono>
#include <functional>
#include <memory>

namespace Tessvane {
namespace Threading {
namespace detail {
struct Group;
}

/// A group of tasks run by the process's shared workers. No task outlives its pool: the destructor
/// waits for every task queued on it. A task that throws does not end the process; the pool keeps
/// its first exception and the next waitUntilFinished rethrows it. Creating a pool starts no
/// thread. Which thread runs a task is the pool's choice: a thread that waits for the pool runs its
/// queued tasks itself while its stack has room (a quarter of it, and at least 64 KiB, is kept
/// free; below that a worker runs them), and no pool waits for another pool's tasks to free a
/// worker. A task that sleeps on the thread that runs it, in the host's own code (not in a pool's
/// wait), whoever runs it (a waiting thread on its own stack or another, a worker), may be waiting
/// for the next task of its pool: that task gets a thread of its own, one at a time up to the
/// pool's limit and the cap below, so tasks that wait for each other's results, on one pool or
/// several, make progress while a thread can start. It comes within three windows of 5 ms after the
/// running task fell asleep, 25 ms with the readings and its start (medians of 11-17 ms and at most
/// 24 ms were measured; the README gives the measurement), once the pools' watchdog thread gets a
/// processor to see it. Where other threads of the process (host threads, OpenMP team members,
/// which the task may be waiting for) ran, waited to run, began or ended meanwhile, it comes only
/// once the task has slept for 1 s while the process's own threads keep its processors busy, and
/// never while they only wait for processors that other processes hold. When no worker can be had
/// (at the cap, or the system refuses a thread), a waiter short of stack room runs its pool's tasks
/// itself while 32 KiB is left; below that the wait drops the pool's queued tasks and throws
/// std::system_error. A wait on another stack than its thread's (a coroutine's), whose room the
/// pool cannot see, leaves the tasks to the workers and runs them itself only when no worker can be
/// had. A wait that leaves its tasks to the workers counts as a job blocked on them: when 5 ms pass
/// in which none of them is taken, a worker starts that runs that pool's tasks, and no other, until
/// the wait ends, also where every other worker spins waiting for the waiter (which shows no
/// blocked job); when none can start, the waiter runs them itself or throws as above. So such a
/// wait never sleeps for good while a thread can start: 5 ms after the last of its tasks was taken
/// (once its thread gets a processor to see it), a thread is found for the next one, or, while that
/// thread runs a task that sleeps, another as above; or the wait throws. Where no thread can start,
/// no pool can help a task that sleeps in the host's own code: its pool's next task runs only on a
/// thread that waits for the pool and has room to run it, and a task asleep for one that none runs
/// waits for good (the waiting thread may be the one it sleeps on). A wait that runs none of them
/// does not: once every running task of its pool has slept for 1 s while no thread can start and a
/// queued task waits for one, it drops the pool's queued tasks and throws std::system_error (1 to
/// 1.2 s after the last of them fell asleep, no thread being able to start meanwhile).
///
/// The workers: one per processor the process may run on (its affinity mask when the host library
/// was loaded, whichever thread uses a pool first) starts when tasks need it and lives until the
/// process exits. Where an OpenMP runtime that the program links itself was initialised first and
/// bound the loading thread to one of its places, the mask is that thread's processors with the
/// runtime's places added: the process's mask, unless OMP_PLACES names fewer processors. A worker
/// keeps the processors it had before each task, whatever the task's OpenMP region bound it to: it
/// reads them after every task and sets them again when they changed (one system call a task, which
/// made an empty task on a worker cost 1.46 us against 0.10 us without it; the README gives the
/// measurement). It reads them again when it wakes (about 2 us more for a task that wakes a
/// worker), so a narrowing of every thread by the process (`taskset -a -p`) while it sleeps stays,
/// and workers that start after it woke start on it; one that comes while it runs a task is undone
/// with the task's binding, which the worker cannot tell it from. More workers start only for a
/// wait that leaves its tasks to the workers and for the next task of a pool whose running task
/// sleeps (above), and for a queued task that could start while the process is short of running
/// work: its threads, OpenMP teams included, used and waited for
/// less than the usual count's worth of processor time while busy workers slept (host jobs that
/// block, even for a few milliseconds at a time): one after a window of 5 ms through which every
/// busy worker slept and at whose start and end no thread of the process ran or waited to run (a
/// task queued while host jobs held every worker asleep started after a median of about 6 ms; the
/// README gives the measurement), else one per two or three windows while that lasts; and one more
/// while no worker has taken a task for 100 ms (tasks that spin while they wait). Busy workers,
/// OpenMP teams, long tasks and owners that will run their own tasks start none (a team whose
/// master task slept 1 s at its region's end while the process kept its processors busy would
/// count as a sleeping task). The evidence is read for at most 1024 threads: in a process with
/// more, no worker starts for blocked jobs or sleeping tasks, only the one for tasks that spin. The
/// extra workers end after 5 seconds idle. At most four workers per processor plus 16 are alive:
/// past that a queued task waits for a worker to finish, and no thread comes for a sleeping task's
/// pool (above), so tasks that sleep in the host's own code, for each other or more of them at once
/// than that, can wait for each other for good.
class ThreadPool {
 public:
  /// At most this many tasks of the pool run at once (a count below one gives one).
  explicit ThreadPool(int threads = defaultThreadCount());
  /// Waits for the pool's tasks; never throws (a task's exception is dropped here, and so are
  /// queued tasks that neither this thread's stack nor a worker can run, or that a wait gave up
  /// on; running tasks are waited for, also those that sleep while no thread can start).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// Queues a task; tasks of one pool start in queue order. May be called from a task. Throws
  /// std::bad_alloc, with nothing queued, when the queue cannot grow.
  void enqueue(std::function<void()> task);
  /// Waits until every task queued on this pool has finished, also those queued by its tasks
  /// meanwhile; 0 means no time limit, and so does a limit too long for the clock to add to the
  /// present (milliseconds::max(), say). Returns false when a positive limit ran out first; a
  /// negative limit has run out at once.
  /// Rethrows the first exception one of the pool's tasks threw, once. The waiting thread runs
  /// the pool's queued tasks that no worker has taken; with a limit, a task it runs finishes
  /// before the limit is looked at again. Throws std::system_error, with the pool's queued tasks
  /// dropped, when neither the waiting thread's stack nor a worker can run them, and when no
  /// thread can start while every running task of the pool, none of them run by this wait, has
  /// slept in the host's own code for 1 s and a queued task waits for a thread (above).
  bool waitUntilFinished(std::chrono::milliseconds limit);
  int threadCount() const;

  /// Tasks a pool runs at once by default: the processors the process may run on, at most four
  /// (each task may start its own parallel region, so more only oversubscribes the cores).
  static int defaultThreadCount();
  /// Number of pool objects created in this process (for tests).
  static int poolsCreated();

 private:
  std::unique_ptr<detail::Group> m_group;
};

/// Runs body(0) .. body(chunks - 1), each once, on the calling thread and on up to
/// maxThreads - 1 shared workers, and returns when every chunk has run. The caller never waits
/// for a worker to become free: chunks no worker took are run by the caller. The first
/// exception of a body is rethrown after the others have finished. No helper touches `body`
/// after the call returns or throws.
void forEachChunk(int chunks, int maxThreads, const std::function<void(int)>& body);

/// Logical processors this process may run on (its affinity mask, read when the host library
/// was loaded, with the places of an OpenMP runtime that bound the loading thread before), at
/// least one.
int hardwareThreads();

}  // namespace Threading

namespace internal {
/// Queues a copy of the task on the pool held by `pool`, creating the pool first when
/// the holder is empty.
void dispatchThread(const std::function<void()>& task, std::unique_ptr<Threading::ThreadPool>& pool);

/// For tests: worker threads started since the process began, and those alive now.
int workersStarted();
int workersAlive();
/// For tests: how long a worker beyond the usual count stays idle before it ends.
void setSpareWorkerIdleTime(std::chrono::milliseconds idle);
}  // namespace internal

}  // namespace Tessvane
