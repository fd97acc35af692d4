// The shared workers: the pools' queues, who runs a task, waits that take part within their
// stack, workers started for need and ended when idle, and the watchdog that finds stuck work.
#include "Workers.h"

#include <tessvane/core/Threading.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

namespace Tessvane {
namespace Threading {
namespace detail {

thread_local TaskThread t_thread;

thread_local Worker* t_worker = nullptr;

namespace {

/// The part of this thread's stack a waiter may use to run tasks: every address above `floor`
/// up to `top`, and, when no worker can run them, above `minimum`; the stack begins at `low`.
/// Read once per thread.
struct StackRoom {
  std::uintptr_t low = 0;
  std::uintptr_t minimum = 0;
  std::uintptr_t floor = 0;
  std::uintptr_t top = 0;
  bool known = false;
};

StackRoom readStackRoom() {
  StackRoom room;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return room;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0 && low != nullptr && size > 0) {
    // What is left below must hold one more task's frames before its own waits stop helping.
    const std::size_t margin = std::max<std::size_t>(std::size_t(64) << 10, size / 4);
    room.low = reinterpret_cast<std::uintptr_t>(low);
    room.floor = reinterpret_cast<std::uintptr_t>(low) + std::min(margin, size);
    room.minimum = reinterpret_cast<std::uintptr_t>(low) + std::min(Workers::kStackMinimum, size);
    room.top = reinterpret_cast<std::uintptr_t>(low) + size;
    room.known = true;
  }
  pthread_attr_destroy(&attributes);
  return room;
}

/// How much of its stack a waiter on this thread has left: room to run queued tasks, only the
/// room to run them when no worker can, or not even that.
enum class StackLeft { Room, Short, Exhausted };

/// A thread whose stack cannot be read has room. One running on another stack than its own (a
/// coroutine's) is short of it: that stack's room is unknown, not known to be gone, so the wait
/// leaves its tasks to the workers while one can come, and when none can, runs them itself
/// rather than drop them and throw, as a thread whose stack cannot be read does. Only a thread
/// on its own stack with kStackMinimum or less left has none.
StackLeft stackLeft() {
  static thread_local const StackRoom room = readStackRoom();
  if (!room.known) return StackLeft::Room;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here <= room.low || here > room.top) return StackLeft::Short;
  if (here > room.floor) return StackLeft::Room;
  return here > room.minimum ? StackLeft::Short : StackLeft::Exhausted;
}

/// A list of workers through one pair of links: every live worker, or the idle ones.
template <Worker* Worker::*Prev, Worker* Worker::*Next>
struct Links {
  static void add(Worker*& list, Worker& worker) {
    worker.*Prev = nullptr;
    worker.*Next = list;
    if (list) list->*Prev = &worker;
    list = &worker;
  }
  static void remove(Worker*& list, Worker& worker) {
    if (worker.*Prev) worker.*Prev->*Next = worker.*Next;
    else list = worker.*Next;
    if (worker.*Next) worker.*Next->*Prev = worker.*Prev;
    worker.*Prev = worker.*Next = nullptr;
  }
};
using AllLinks = Links<&Worker::prev, &Worker::next>;
using IdleLinks = Links<&Worker::idlePrev, &Worker::idleNext>;

/// Joins the threads of a list of workers (linked by `next`) and frees their records; a thread
/// that is the caller's own (exit called from a task) is left to run on.
void joinAll(Worker* list) {
  while (list) {
    Worker* worker = std::exchange(list, list->next);
    if (worker->thread.get_id() == std::this_thread::get_id()) {
      worker->thread.detach();
      continue;  // its record stays: the thread still uses it
    }
    worker->thread.join();
    delete worker;
  }
}

}  // namespace

Workers::Workers() : m_usual(hardwareThreads()), m_cap(4 * m_usual + 16), m_helperTasks(INT_MAX, false) {
  attach(m_helperTasks);
  // Without the key a thread could not be forgotten as it ends: no thread is listed, and no task
  // counts as asleep.
  m_listsThreads = pthread_key_create(&m_threadEnds, &Workers::forgetTaskThread) == 0;
}

/// Lists the calling thread, which is about to run its first task, with its id.
void Workers::listTaskThread() {
  t_thread.tid = static_cast<int>(gettid());
  t_thread.handle = pthread_self();
  if (!m_listsThreads || pthread_setspecific(m_threadEnds, &t_thread) != 0) return;
  t_thread.prev = nullptr;
  t_thread.next = m_taskThreads;
  if (m_taskThreads) m_taskThreads->prev = &t_thread;
  m_taskThreads = &t_thread;
}

/// A listed thread ends.
void Workers::forgetTaskThread(void* record) {
  Workers& w = *s_instance;
  auto& thread = *static_cast<TaskThread*>(record);
  std::lock_guard<std::mutex> lock(w.m_mutex);
  (thread.prev ? thread.prev->next : w.m_taskThreads) = thread.next;
  if (thread.next) thread.next->prev = thread.prev;
}

Workers& Workers::instance() {
  // Never freed: pools may still be used from other objects' destructors at exit, after the
  // workers were joined; they then run their tasks on the calling thread.
  static Workers* const workers = [] {
    auto* created = new Workers;
    s_instance = created;
    pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);
    return created;
  }();
  static const struct JoinAtExit {
    ~JoinAtExit() { workers->shutdown(); }
  } joinAtExit;
  return *workers;
}

void Workers::attach(Group& group) {
  std::lock_guard<std::mutex> lock(m_mutex);
  group.next = m_groups;
  if (m_groups) m_groups->prev = &group;
  m_groups = &group;
}

void Workers::detach(Group& group) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (group.comer) group.comer->comesFor = nullptr;
  if (group.prev) group.prev->next = group.next;
  else m_groups = group.next;
  if (group.next) group.next->prev = group.prev;
  group.prev = group.next = nullptr;
}

/// Brings the group's share of the counts and its place among the ready groups up to date after
/// its queue, its running tasks or its helpers changed: a constant cost, whatever the queue's
/// length.
void Workers::recount(Group& group) {
  const int queued = static_cast<int>(std::min<std::size_t>(group.queue.size(), INT_MAX));
  const int startable = std::min(queued, std::max(0, group.limit - group.running));
  const int needy = group.pool ? std::max(0, startable - group.helpers) : 0;
  m_startable += startable - group.startable;
  if (group.pool) m_startablePools += startable - group.startable;
  m_needy += needy - group.needy;
  group.startable = startable;
  group.needy = needy;
  if (startable > 0 && !group.ready) {
    group.ready = true;
    group.readyPrev = m_readyLast;
    group.readyNext = nullptr;
    (m_readyLast ? m_readyLast->readyNext : m_readyFirst) = &group;
    m_readyLast = &group;
  } else if (startable == 0 && group.ready) {
    group.ready = false;
    (group.readyPrev ? group.readyPrev->readyNext : m_readyFirst) = group.readyNext;
    (group.readyNext ? group.readyNext->readyPrev : m_readyLast) = group.readyPrev;
    group.readyPrev = group.readyNext = nullptr;
  }
}

void Workers::ensure(int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stop) return;
  count = std::min(count, m_usual);
  while (m_live < count && startWorker()) {
  }
}

bool Workers::startWorker(Group* standIn, Group* comesFor) {
  if (m_live >= m_cap) return false;
  try {
    auto worker = std::make_unique<Worker>();
    worker->standingIn = standIn;
    worker->comesFor = comesFor;
    // The thread waits for the lock, held here, before it looks at its record.
    worker->thread = std::thread([this, self = worker.get()] { run(*self); });
    if (standIn) standIn->standIn = worker.get();
    if (comesFor) comesFor->comer = worker.get();
    AllLinks::add(m_workers, *worker.release());
  } catch (...) {
    // No thread, or no memory for its record: the threads that run finish the work.
    m_startRefused = true;
    wakeWaitersShortOfStack();
    return false;
  }
  ++m_live;
  ++m_started;
  ++m_waking;  // it looks at the queue before it first sleeps
  if (m_live >= m_cap) wakeWaitersShortOfStack();
  else if (m_startRefused) startsAgain();
  return true;
}

/// No worker can start any more: waiters short of stack room look again at what they may do.
void Workers::wakeWaitersShortOfStack() {
  if (m_shortOfStack == 0) return;
  for (Group* group = m_groups; group; group = group->next)
    if (group->waiters > 0) group->changed.notify_all();
}

bool Workers::push(Group* group, std::function<void()>& task) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stop) return false;
  Group& to = group ? *group : m_helperTasks;
  to.queue.emplace_back();  // may throw: the task is still the caller's
  to.queue.back() = std::move(task);
  recount(to);
  // A thread already waiting for this pool takes the task itself if no worker is quicker, and
  // so does a worker standing in for one.
  if (to.waiters > 0) to.changed.notify_all();
  if (to.startable > 0) wakeStandIn(to);
  handOff();
  return true;
}

/// Pools' tasks wait that no worker on its way and no idle worker will take.
bool Workers::stuck() const { return m_idle == nullptr && m_needy > m_waking; }

/// Queued tasks could start that no worker will take: none is idle or on its way for them, and
/// none can start.
bool Workers::noWorkerCanCome() const {
  return m_idle == nullptr && m_waking < m_startable && (m_live >= m_cap || m_startRefused);
}

void Workers::wakeIdle() {
  Worker& last = *m_idle;
  IdleLinks::remove(m_idle, last);
  last.idle = false;
  last.woken = true;
  ++m_waking;
  last.wake.notify_one();
}

/// Makes sure that as many workers are on their way to the queues as there are tasks that could
/// start now: idle ones are woken, most recently idle first; when none is idle, workers are
/// started for pools' tasks (never for helpers, whose caller runs their chunks itself) up to
/// the usual count, and beyond it the watchdog looks for stuck work. Each worker that takes a
/// task calls this again, so the hand-off goes on down the queues.
void Workers::handOff() {
  if (m_stop || m_startable == 0) return;
  while (m_waking < m_startable && m_idle) wakeIdle();
  if (m_waking >= m_startable) return;
  while (m_waking < m_startablePools && m_live < m_usual && startWorker()) {
  }
  // A worker on its way may have taken another pool's task instead of theirs.
  if (m_shortOfStack > 0 && noWorkerCanCome()) wakeWaitersShortOfStack();
  if (stuck()) watchForStuckWork();
}

void Workers::watchForStuckWork() {
  if (m_watchdog) {
    if (m_watchdogAsleep) m_watch.notify_one();
    return;
  }
  try {
    auto evidence = std::make_unique<ProcessEvidence>(m_cap + 1);
    auto watchdog = std::make_unique<Worker>();
    watchdog->thread = std::thread([this, evidence = std::move(evidence)] { watch(*evidence); });
    m_watchdog = watchdog.release();
  } catch (...) {
    // No thread: the next hand-off tries again, and waits still run their own pools' tasks.
  }
}

/// Takes the next task of `only`, or of the group that has had startable tasks longest.
bool Workers::take(Group* only, Group*& group, std::function<void()>& task) {
  Group* from = only ? only : m_readyFirst;
  if (!from || from->startable == 0) return false;
  task = std::move(from->queue.front());
  from->queue.pop_front();
  ++from->running;
  ++from->taken;
  recount(*from);
  group = from;
  return true;
}

/// Runs a taken task with the lock released, then counts it done; meanwhile its thread's record
/// shows it to the watchdog.
void Workers::runTaken(std::unique_lock<std::mutex>& lock, Group& group, std::function<void()>& task) {
  TaskThread& thread = t_thread;
  RunningFrame frame(&group, thread.running);
  if (thread.tid == 0) listTaskThread();
  thread.running = &frame;
  // A task a worker runs inside another task's wait leaves the processors to the outer task.
  Worker* const keeps = frame.outer ? nullptr : t_worker;
  lock.unlock();
  if (keeps && keeps->processors.readAfterSleep()) {
    lock.lock();
    startWorkersOn(keeps->processors.kept());
    lock.unlock();
  }
  std::exception_ptr error;
  try {
    task();
  } catch (...) {
    error = std::current_exception();
  }
  task = nullptr;  // captured state is released before the task counts as done
  // A worker's next task runs on the processors it had before this one, whatever this one's
  // OpenMP region bound the thread to.
  if (keeps) keeps->processors.afterTask();
  lock.lock();
  thread.running = frame.outer;
  if (error && group.pool && !group.error) group.error = error;
  --group.running;
  recount(group);
  if (group.startable > 0) wakeStandIn(group);
  // The waiter may destroy the group as soon as the lock is released: nothing touches it after.
  if (group.waiters > 0) group.changed.notify_all();
}

void Workers::wait(Group& group) { waitUntil(group, nullptr); }

bool Workers::waitFor(Group& group, std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  // Added to the present, a limit beyond the clock's range would wrap into the past.
  if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return waitUntil(group, nullptr);
  const auto deadline = now + std::max(limit, std::chrono::milliseconds(0));
  return waitUntil(group, &deadline);
}

bool Workers::waitUntil(Group& group, const Clock::time_point* deadline) {
  const StackLeft stack = stackLeft();
  const bool helps = stack == StackLeft::Room;
  std::unique_lock<std::mutex> lock(m_mutex);
  ++group.waiters;
  group.leavers += helps ? 0 : 1;
  auto leave = [&] {
    --group.waiters;
    if (!helps && --group.leavers == 0 && group.standIn) releaseStandIn(group);
  };
  // Before a throw: the group's queued tasks go, their captured state released without the lock.
  auto dropQueued = [&] {
    while (!group.queue.empty()) {
      std::function<void()> dropped = std::move(group.queue.front());
      group.queue.pop_front();
      recount(group);
      lock.unlock();
      dropped = nullptr;
      lock.lock();
    }
  };
  // The watchdog gives this wait up when no thread can start while the group's running tasks all
  // sleep in host code (Workers::judgeTaskThreads).
  const std::uint64_t givenUp = group.givenUp;
  // A waiter that leaves its tasks to the workers is a job blocked on them: when none of them
  // was taken for kStuckAfter, a worker starts to stand in for it, however busy the process's
  // threads look (every other worker may be waiting for it).
  std::uint64_t seen = group.taken;
  Clock::time_point quietSince;
  bool watching = false;
  while (!group.idle()) {
    if (group.givenUp != givenUp) {
      dropQueued();
      leave();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "a pool's wait gave up: its running tasks slept for 1 s while no thread could start "
                              "for the tasks queued");
    }
    if (group.startable > 0 && (!deadline || Clock::now() < *deadline)) {
      bool runs = helps;
      if (!helps && noWorkerCanCome()) {
        // Short of stack room and no worker to come: this thread runs the task while the small
        // minimum is left; below it, one more try at a worker, else the wait gives up.
        runs = stack == StackLeft::Short;
        if (!runs && !startWorker(group.standIn ? nullptr : &group)) {
          dropQueued();
          leave();
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                  "a pool's wait has neither the stack to run its tasks nor a worker for them");
        }
      }
      Group* taken = nullptr;
      std::function<void()> task;
      if (runs && take(&group, taken, task)) {
        handOff();
        runTaken(lock, group, task);
        continue;
      }
    }
    // A leaver watches for its queued tasks to be taken while no stand-in serves them and its
    // limit has not run out.
    Clock::time_point wakeAt = deadline ? *deadline : Clock::time_point::max();
    const bool watches = !helps && group.startable > 0 && !group.standIn && !m_stop;
    const auto now = watches ? Clock::now() : Clock::time_point();
    if (watches && now < wakeAt) {
      if (!watching || group.taken != seen) {
        watching = true;
        seen = group.taken;
        quietSince = now;
      } else if (now - quietSince >= kStuckAfter) {
        quietSince = now;  // a worker that cannot start now is tried again a window later
        startWorker(&group);
        continue;
      }
      wakeAt = std::min(wakeAt, quietSince + kStuckAfter);
    } else {
      watching = false;
    }
    group.helpers += helps ? 1 : 0;
    m_shortOfStack += helps ? 0 : 1;
    ++group.waitersAsleep;
    t_thread.waiting.store(true, std::memory_order_relaxed);
    // A watchdog asleep because no thread can start looks at waits whose tasks may all sleep.
    if (m_watchdogAwaitsAWorker && group.running > 0 && stuck()) m_watch.notify_one();
    recount(group);
    bool timedOut = false;
    if (wakeAt != Clock::time_point::max())
      timedOut = group.changed.wait_until(lock, wakeAt) == std::cv_status::timeout && deadline && wakeAt == *deadline;
    else
      group.changed.wait(lock);
    t_thread.waiting.store(false, std::memory_order_relaxed);
    --group.waitersAsleep;
    group.helpers -= helps ? 1 : 0;
    m_shortOfStack -= helps ? 0 : 1;
    recount(group);
    if (timedOut) break;
  }
  const bool idle = group.idle();
  leave();
  // Tasks this waiter would have run itself are left to the workers now.
  if (!idle && helps) handOff();
  return idle;
}

std::exception_ptr Workers::takeError(Group& group) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::exchange(group.error, nullptr);
}

void Workers::recordError(Group& group, std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!group.error) group.error = std::move(error);
}

int Workers::started() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_started;
}

int Workers::alive() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_live;
}

void Workers::setSpareIdleTime(std::chrono::milliseconds idle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_spareIdleTime = std::max(idle, std::chrono::milliseconds(1));
}

/// A worker started, went idle or ended: a start may succeed again, and a watchdog waiting for a
/// worker looks at the queues again.
void Workers::startsAgain() {
  m_startRefused = false;
  if (m_watchdogAwaitsAWorker) {
    m_watchdogAwaitsAWorker = false;
    m_watch.notify_one();
  }
}

// Nothing here allocates: a worker that cannot get memory still goes idle, wakes and ends.
void Workers::run(Worker& self) {
  t_worker = &self;
  std::unique_lock<std::mutex> lock(m_mutex);
  self.processors.start();
  self.tid = static_cast<int>(gettid());
  bool waking = true;  // counted in m_waking until it has looked at the queue
  for (;;) {
    if (self.standingIn) {
      if (waking) {
        --m_waking;
        waking = false;
      }
      standIn(lock, self);
    }
    Group* group = nullptr;
    std::function<void()> task;
    // Started for a group's next task: that one first, if it still waits.
    Group* const first = std::exchange(self.comesFor, nullptr);
    if (first) first->comer = nullptr;
    const bool took = (first && take(first, group, task)) || take(nullptr, group, task);
    if (waking) {
      --m_waking;
      waking = false;
    }
    if (took) {
      ++m_workerTakes;
      handOff();
      runTaken(lock, *group, task);
      continue;
    }
    if (m_stop) break;
    self.woken = false;
    self.idle = true;
    IdleLinks::add(m_idle, self);
    startsAgain();
    while (!self.woken) {
      const bool timedOut = self.wake.wait_for(lock, m_spareIdleTime) == std::cv_status::timeout;
      if (timedOut && !self.woken && !m_stop && m_live > m_usual) {
        // Idle for the whole time while more than the usual count live: this one ends, and the
        // watchdog joins its thread.
        IdleLinks::remove(m_idle, self);
        self.idle = false;
        AllLinks::remove(m_workers, self);
        self.next = m_ended;
        m_ended = &self;
        --m_live;
        m_spinSpares = std::min(m_spinSpares, m_live - m_usual);
        startsAgain();
        if (m_watchdog) m_watch.notify_one();
        return;
      }
    }
    waking = true;
    self.processors.woke();
  }
  --m_live;
}

/// Runs the tasks of the group it stands in for while that group's leavers wait, one at a time as
/// its limit allows; asleep meanwhile, counted as the group's helper, so that the watchdog starts
/// no spare for a task it will take. It never takes another group's task there: that one may wait
/// for the leavers, as their group's tasks may wait for a worker.
void Workers::standIn(std::unique_lock<std::mutex>& lock, Worker& self) {
  while (Group* group = self.standingIn) {
    Group* taken = nullptr;
    std::function<void()> task;
    if (take(group, taken, task)) {
      ++m_workerTakes;
      handOff();
      runTaken(lock, *group, task);
      continue;
    }
    self.standInAsleep = true;
    ++group->helpers;
    recount(*group);
    while (self.standInAsleep) self.wake.wait(lock);
    self.processors.woke();
  }
}

/// A task of the group can start, or its leavers have gone: its stand-in, asleep, wakes.
void Workers::wakeStandIn(Group& group) {
  Worker* standIn = group.standIn;
  if (!standIn || !standIn->standInAsleep) return;
  standIn->standInAsleep = false;
  --group.helpers;
  recount(group);
  standIn->wake.notify_one();
}

/// The group's stand-in goes back to the queues; the group may be destroyed once the lock is
/// released.
void Workers::releaseStandIn(Group& group) {
  wakeStandIn(group);
  group.standIn->standingIn = nullptr;
  group.standIn = nullptr;
}

/// Lists the busy workers for the window that starts; their figures are read with the lock
/// released.
void Workers::sampleBusy(ProcessEvidence& evidence) {
  evidence.clearBusy();
  for (Worker* worker = m_workers; worker && evidence.busy() <= m_cap; worker = worker->next) {
    if (worker->idle || worker->tid == 0) continue;
    evidence.addBusy(worker->tid, worker->thread.native_handle());
  }
}

/// Whether the watchdog reads the threads that run the group's tasks: when it may start a
/// worker for the group's next task (a pool's task that no thread will take, and no worker started
/// for it on its way), or, while no thread can start, when a wait for the group sleeps while its
/// tasks run.
bool Workers::watchedForSleep(const Group& group, bool givingUp) const {
  if (givingUp) return group.waitersAsleep > 0 && group.running > 0;
  return group.pool && group.needy > 0 && !group.comer;
}

/// No thread can start, and a wait sleeps for a group whose tasks run: the watchdog watches them.
bool Workers::waitsToGiveUp() const {
  for (const Group* group = m_groups; group; group = group->next)
    if (watchedForSleep(*group, true)) return true;
  return false;
}

/// Lists for the window that starts the threads that run a watched group's task, each once; a
/// thread asleep in a pool's wait is not one of them (that wait's own pool sees to it). Every
/// worker and every thread that runs a task is known to the evidence as one of the pools'.
void Workers::sampleTaskThreads(ProcessEvidence& evidence, bool givingUp) {
  evidence.clearTasks();
  ++m_window;
  for (Worker* worker = m_workers; worker; worker = worker->next)
    if (worker->tid != 0) evidence.addKnown(worker->tid);
  for (TaskThread* thread = m_taskThreads; thread; thread = thread->next) {
    thread->window = m_window;
    thread->sample = -1;
    if (!thread->running) continue;
    bool watched = false;
    for (const RunningFrame* frame = thread->running; frame && !watched; frame = frame->outer)
      watched = watchedForSleep(*frame->group, givingUp);
    if (watched && !thread->waiting.load(std::memory_order_relaxed))
      thread->sample = evidence.addTask(thread->tid, thread->handle);
    else
      evidence.addKnown(thread->tid);
  }
}

/// After a window that started at `start`: the watched groups' tasks whose threads slept through it
/// in host code, each with the windows in a row that found it so. A pool's task that no thread will
/// take gets a worker started for it (`started`) when one of the pool's running tasks slept through
/// two windows in a row, the last of which read every thread, and that window found no thread begun
/// or ended and the process's other threads asleep too (nothing else of the process runs that the
/// task may wait for), or else, once it has slept for kLongAsleep, found the process keeping its
/// processors busy (its own threads, not other processes, keep the others from running). While no
/// thread can start, a wait asleep for a group gives up once every running task of the group has
/// slept for kLongAsleep. True when a watched task slept: the next window reads every thread.
bool Workers::judgeTaskThreads(const ProcessEvidence& evidence, const ProcessEvidence::Window& found, bool givingUp,
                               Clock::time_point start, bool& started) {
  const auto now = Clock::now();
  for (Group* group = m_groups; group; group = group->next) {
    group->sleepComes = false;
    group->sleptLong = 0;
  }
  bool slept = false;
  for (TaskThread* thread = m_taskThreads; thread; thread = thread->next) {
    const bool asleep = thread->window == m_window && thread->sample >= 0 && evidence.taskSlept(thread->sample) &&
                        !thread->waiting.load(std::memory_order_relaxed);
    for (RunningFrame* frame = thread->running; frame; frame = frame->outer) {
      Group& group = *frame->group;
      if (!watchedForSleep(group, givingUp)) continue;
      if (!asleep) {
        frame->asleepWindows = 0;
        continue;
      }
      if (frame->asleepWindows == 0 || frame->asleepWindow + 1 != m_window) {
        frame->asleepWindows = 0;
        frame->asleepSince = start;
      }
      ++frame->asleepWindows;
      frame->asleepWindow = m_window;
      slept = true;
      const bool long_ = now - frame->asleepSince >= kLongAsleep;
      group.sleptLong += long_ ? 1 : 0;
      group.sleepComes = group.sleepComes || (frame->asleepWindows >= 2 && found.read &&
                                              (found.othersAsleep || (long_ && found.busy)));
    }
  }
  for (Group* group = m_groups; group; group = group->next) {
    if (!watchedForSleep(*group, givingUp)) continue;
    if (givingUp) {
      if (group->sleptLong < group->running) continue;
      ++group->givenUp;
      group->changed.notify_all();
      // The next give-up of a wait for it takes as long again.
      for (TaskThread* thread = m_taskThreads; thread; thread = thread->next)
        for (RunningFrame* frame = thread->running; frame; frame = frame->outer)
          if (frame->group == group) frame->asleepWindows = 0;
    } else if (group->sleepComes && stuck()) {
      if (!startWorker(nullptr, group)) break;
      started = true;
    }
  }
  return slept;
}

/// The watchdog: asleep until a hand-off finds a pool's task that no worker will take; then,
/// window after window of kStuckAfter while such a task waits, starts a worker for the next task
/// of a pool whose running task sleeps (judgeTaskThreads), else one when the process was short of
/// running work, or when no worker has taken a queued task for kQuietLimit (at most kSpinSpares
/// alive for that). At the cap or after a refused start it watches, in windows of kQuietLimit, the
/// tasks of groups whose waits sleep, to give those waits up; with none, it sleeps until a worker
/// starts, ends or goes idle. Joins the workers that ended.
void Workers::watch(ProcessEvidence& evidence) {
  std::unique_lock<std::mutex> lock(m_mutex);
  useTheWorkersProcessors();
  std::uint64_t takes = m_workerTakes;
  auto quietSince = Clock::now();
  bool measureProcess = false;  // the last window looked short: this one reads every thread
  bool readShort = false;       // the last window was read, and the process was short
  bool readForTasks = false;    // a watched task slept through the last window: this one too
  for (;;) {
    if (m_ended) {
      Worker* ended = std::exchange(m_ended, nullptr);
      lock.unlock();
      joinAll(ended);
      lock.lock();
      continue;
    }
    if (m_stop) break;
    const bool cannotStart = m_live >= m_cap || m_startRefused;
    const bool givingUp = cannotStart && stuck() && waitsToGiveUp();
    if (!stuck() || (cannotStart && !givingUp)) {
      (cannotStart ? m_watchdogAwaitsAWorker : m_watchdogAsleep) = true;
      m_watch.wait(lock);
      m_watchdogAsleep = m_watchdogAwaitsAWorker = false;
      takes = m_workerTakes;
      quietSince = Clock::now();
      measureProcess = readShort = readForTasks = false;
      ++m_window;  // tasks found asleep before are looked at anew
      continue;
    }
    // While no thread can start, only the watched tasks are read.
    if (givingUp) evidence.clearBusy();
    else sampleBusy(evidence);
    sampleTaskThreads(evidence, givingUp);
    // A worker started or woken that has not yet reached the queues waits for a processor: the
    // process is short of processors then, not of threads.
    const bool noneOnItsWay = m_waking == 0 && !givingUp;
    lock.unlock();
    const auto start = evidence.begin(measureProcess && !givingUp, readForTasks && !givingUp);
    lock.lock();
    const auto until = start + (givingUp ? kQuietLimit : kStuckAfter);
    while (!m_stop && !m_ended && m_watch.wait_until(lock, until) == std::cv_status::no_timeout) {
    }
    if (m_stop || m_ended) continue;
    if (m_workerTakes != takes) {
      takes = m_workerTakes;
      quietSince = Clock::now();
    }
    lock.unlock();
    const ProcessEvidence::Window found = evidence.end(m_usual, noneOnItsWay);
    lock.lock();
    bool started = false;
    readForTasks = judgeTaskThreads(evidence, found, givingUp, start, started) && !givingUp;
    if (givingUp || started || !stuck()) {
      measureProcess = readShort = false;
      continue;
    }
    // A window in which a thread waited for a processor is followed by one that only looks. A
    // worker starts after two windows read in a row found the process short: a thread that waits
    // long for a processor may get one for a whole window now and then. A window that found every
    // thread asleep is enough: a thread waiting for a processor would have been seen runnable.
    measureProcess = found.looksShort && m_waking == 0 && !found.starved;
    const bool spare = (found.allAsleep || (found.isShort && readShort)) && m_waking == 0;
    readShort = found.isShort && !spare;
    if (spare) {
      startWorker();
    } else if (Clock::now() - quietSince >= kQuietLimit && m_spinSpares < kSpinSpares) {
      if (startWorker()) ++m_spinSpares;
      quietSince = Clock::now();
    }
  }
}

void Workers::shutdown() {
  Worker* workers = nullptr;
  Worker* watchdog = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    while (m_idle) wakeIdle();
    for (Group* group = m_groups; group; group = group->next)
      if (group->standIn) releaseStandIn(*group);
    m_watch.notify_all();
    // One list: the live workers after the ended ones.
    workers = std::exchange(m_workers, nullptr);
    while (m_ended) {
      Worker* ended = std::exchange(m_ended, m_ended->next);
      ended->next = workers;
      workers = ended;
    }
    watchdog = std::exchange(m_watchdog, nullptr);
  }
  joinAll(workers);
  joinAll(watchdog);
}

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
