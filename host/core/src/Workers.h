#pragma once
// The process's shared workers and their one queue, used by every pool and by forEachChunk.
// Internal to libTessvaneCore.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
  int counted = 0;  // scratch of wantedWorkers
  std::exception_ptr error;
  std::condition_variable changed;  // a task of the group ended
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
extern thread_local bool t_isWorker;

/// A queued task; a null group marks a helper of forEachChunk, which no pool waits for.
struct Entry {
  Group* group = nullptr;
  std::function<void()> task;
};

/// Workers start on demand and are never stopped while the process runs, so each keeps its
/// OpenMP team from compute to compute; they are joined at exit after the queue has drained.
///
/// Who runs a task: a thread that waits for a pool runs that pool's queued tasks itself, so a
/// compute of one image runs on its caller (and its caller's OpenMP team) and never waits for
/// a worker to wake or to become free. Workers run what nobody waits for. A pool's task never
/// waits for another pool's tasks to free a worker: when a pool could run a queued task and no
/// worker is idle, another worker is started, so tasks that block on each other's results (the
/// host's jobs waiting for a value another pool computes) make progress as they would on
/// threads of their own. A new task goes to the worker that went idle last, whose team is warm.
class Workers {
 public:
  static Workers& instance();

  void attach(Group& group);
  void detach(Group& group);

  /// Starts workers until `count` live (forEachChunk's helpers are never the reason to start
  /// one elsewhere). Never throws: when no thread can be started, callers run the work.
  void ensure(int count);

  /// Queues the task; false when the workers have stopped (at exit): the caller runs it.
  /// Throws what the queue's allocation throws, with nothing queued.
  bool push(Group* group, std::function<void()>& task);

  /// Waits until the group is idle, running its queued tasks on this thread meanwhile.
  void wait(Group& group);
  /// The same with a time limit; a task this thread runs is finished before the limit is
  /// looked at again. False when the limit ran out first.
  bool waitFor(Group& group, std::chrono::milliseconds limit);

  std::exception_ptr takeError(Group& group);
  /// Keeps a task's exception when the task ran outside the workers (at exit).
  void recordError(Group& group, std::exception_ptr error);

 private:
  Workers() = default;
  struct Idle;

  int wantedWorkers(bool poolsOnly);
  void wakeIdle();
  bool takeFirst(Entry& out, Group* only);
  void runTaken(std::unique_lock<std::mutex>& lock, Entry& entry);
  void handOff();
  bool startWorker();
  void run();
  void shutdown();

  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();

  static inline Workers* s_instance = nullptr;
  static inline std::vector<std::thread>* s_forgotten = nullptr;
  static inline std::deque<Entry>* s_forgottenQueue = nullptr;

  std::mutex m_mutex;
  std::vector<Idle*> m_idle;  // most recently idle last
  std::deque<Entry> m_queue;
  std::vector<std::thread> m_threads;
  Group* m_groups = nullptr;  // list of live groups
  int m_waking = 0;           // workers woken or started that have not yet looked at the queue
  int m_live = 0;
  bool m_stop = false;
};

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
