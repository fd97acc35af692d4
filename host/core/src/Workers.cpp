// The shared workers: the pools' queues, who runs a task, waits that take part within their
// stack, workers started for need and ended when idle, and the watchdog that finds stuck work.
#include "Workers.h"

#include <tessvane/core/Threading.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

namespace Tessvane {
namespace Threading {
namespace detail {

thread_local RunningFrame* t_running = nullptr;

thread_local Worker* t_worker = nullptr;

namespace {

/// The part of this thread's stack a waiter may use to run tasks: every address above `floor`
/// up to `top`, and, when no worker can run them, above `minimum`. Read once per thread.
struct StackRoom {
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

/// A thread whose stack cannot be read has room; one running on another stack than its own (a
/// coroutine's) is short of it.
StackLeft stackLeft() {
  static thread_local const StackRoom room = readStackRoom();
  if (!room.known) return StackLeft::Room;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here > room.floor && here <= room.top) return StackLeft::Room;
  return here > room.minimum && here <= room.top ? StackLeft::Short : StackLeft::Exhausted;
}

/// Nanoseconds of processor time the thread or process behind `clock` has used; false when it
/// cannot be read.
bool cpuTime(clockid_t clock, std::uint64_t& nanoseconds) {
  timespec time{};
  if (clock_gettime(clock, &time) != 0) return false;
  nanoseconds = static_cast<std::uint64_t>(time.tv_sec) * 1000000000u + static_cast<std::uint64_t>(time.tv_nsec);
  return true;
}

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

bool Workers::startWorker() {
  if (m_live >= m_cap) return false;
  try {
    auto worker = std::make_unique<Worker>();
    // The thread waits for the lock, held here, before it looks at its record.
    worker->thread = std::thread([this, self = worker.get()] { run(*self); });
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
  // A thread already waiting for this pool takes the task itself if no worker is quicker.
  if (to.waiters > 0) to.changed.notify_all();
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
    auto figures = std::make_unique<WatchFigures>(m_cap + 1);
    auto watchdog = std::make_unique<Worker>();
    watchdog->thread = std::thread([this, figures = std::move(figures)] { watch(*figures); });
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
  recount(*from);
  group = from;
  return true;
}

/// Runs a taken task with the lock released, then counts it done.
void Workers::runTaken(std::unique_lock<std::mutex>& lock, Group& group, std::function<void()>& task) {
  RunningFrame frame{&group, t_running};
  t_running = &frame;
  lock.unlock();
  std::exception_ptr error;
  try {
    task();
  } catch (...) {
    error = std::current_exception();
  }
  task = nullptr;  // captured state is released before the task counts as done
  lock.lock();
  t_running = frame.outer;
  if (error && group.pool && !group.error) group.error = error;
  --group.running;
  recount(group);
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
  while (!group.idle()) {
    if (group.startable > 0 && (!deadline || Clock::now() < *deadline)) {
      bool runs = helps;
      if (!helps && noWorkerCanCome()) {
        // Short of stack room and no worker to come: this thread runs the task while the small
        // minimum is left; below it, one more try at a worker, else the wait gives up.
        runs = stack == StackLeft::Short;
        if (!runs && !startWorker()) {
          while (!group.queue.empty()) {
            std::function<void()> dropped = std::move(group.queue.front());
            group.queue.pop_front();
            recount(group);
            lock.unlock();
            dropped = nullptr;  // its captured state is released without the lock
            lock.lock();
          }
          --group.waiters;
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
    group.helpers += helps ? 1 : 0;
    m_shortOfStack += helps ? 0 : 1;
    recount(group);
    bool timedOut = false;
    if (deadline)
      timedOut = group.changed.wait_until(lock, *deadline) == std::cv_status::timeout;
    else
      group.changed.wait(lock);
    group.helpers -= helps ? 1 : 0;
    m_shortOfStack -= helps ? 0 : 1;
    recount(group);
    if (timedOut) break;
  }
  const bool idle = group.idle();
  --group.waiters;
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
  useTheProcessProcessors();
  std::unique_lock<std::mutex> lock(m_mutex);
  self.tid = static_cast<int>(gettid());
  bool waking = true;  // counted in m_waking until it has looked at the queue
  for (;;) {
    Group* group = nullptr;
    std::function<void()> task;
    const bool took = take(nullptr, group, task);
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
  }
  --m_live;
}

/// Lists the busy workers at the start of a window, with their processor clocks; returns how
/// many. Their figures are read with the lock released.
int Workers::sampleBusy(Sample* samples) {
  int busy = 0;
  for (Worker* worker = m_workers; worker && busy <= m_cap; worker = worker->next) {
    if (worker->idle || worker->tid == 0) continue;
    Sample& sample = samples[busy++];
    sample.tid = worker->tid;
    sample.known = pthread_getcpuclockid(worker->thread.native_handle(), &sample.clock) == 0;
  }
  return busy;
}

void Workers::readBusy(Sample* samples, int busy) {
  for (int i = 0; i < busy; ++i) {
    Sample& sample = samples[i];
    sample.known = sample.known && cpuTime(sample.clock, sample.cpu);
    char path[64];
    threadPath(path, sample.tid, "schedstat");
    sample.waiting = waitingTime(AT_FDCWD, path);
  }
}

/// How many sampled workers slept for most of the window: they neither used half of it on a
/// processor nor waited that long for one, and are not running or waiting for one at its end (a
/// loaded machine only delays them). The figures at the window's end are read here; a worker
/// whose processor clock cannot be read counts as blocked unless it is seen runnable.
int Workers::blockedOf(const Sample* samples, int busy, std::uint64_t window) {
  int blocked = 0;
  for (int i = 0; i < busy; ++i) {
    std::uint64_t cpu = 0;
    if (samples[i].known && cpuTime(samples[i].clock, cpu) && cpu - samples[i].cpu >= window / 2) continue;
    char path[64];
    threadPath(path, samples[i].tid, "schedstat");
    const std::uint64_t waited = waitingTime(AT_FDCWD, path) - samples[i].waiting;
    if ((cpu - samples[i].cpu) + waited >= window / 2) continue;
    threadPath(path, samples[i].tid, "stat");
    if (runnable(AT_FDCWD, path)) continue;
    ++blocked;
  }
  return blocked;
}

/// Every thread of the process but the caller with its time spent waiting for a processor,
/// sorted by thread id, and how many of them run or wait for a processor now; a count of -1
/// when they cannot be read or are more than kThreadsMeasured. Reads the folder with the system
/// call itself, which needs no memory beyond the stack.
Workers::Threads Workers::readThreads(ThreadTime* threads) {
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
std::uint64_t Workers::waitedOf(const ThreadTime* before, int countBefore, const ThreadTime* after, int countAfter,
                                std::uint64_t window, bool& starved) {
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

/// The watchdog: asleep until a hand-off finds a pool's task that no worker will take; then,
/// window after window of kStuckAfter while such a task waits, starts a worker when the process
/// was short of running work, or when no worker has taken a queued task for kQuietLimit (at most
/// kSpinSpares alive for that). Asleep as well at the cap or after a refused start, until a
/// worker ends or goes idle. Joins the workers that ended.
void Workers::watch(WatchFigures& figures) {
  useTheProcessProcessors();
  std::unique_lock<std::mutex> lock(m_mutex);
  std::uint64_t takes = m_workerTakes;
  auto quietSince = Clock::now();
  bool measureProcess = false;  // the last window looked short: this one reads every thread
  bool readShort = false;       // the last window was read, and the process was short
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
    if (!stuck() || cannotStart) {
      (cannotStart ? m_watchdogAwaitsAWorker : m_watchdogAsleep) = true;
      m_watch.wait(lock);
      m_watchdogAsleep = m_watchdogAwaitsAWorker = false;
      takes = m_workerTakes;
      quietSince = Clock::now();
      measureProcess = readShort = false;
      continue;
    }
    const int busy = sampleBusy(figures.busy.get());
    // A worker started or woken that has not yet reached the queues waits for a processor: the
    // process is short of processors then, not of threads.
    const bool noneOnItsWay = m_waking == 0;
    lock.unlock();
    const auto start = Clock::now();
    const std::uint64_t cpuBefore = processCpu();
    readBusy(figures.busy.get(), busy);
    const Threads threadsBefore = measureProcess ? readThreads(figures.before) : Threads{-1, 0};
    lock.lock();
    const auto until = start + kStuckAfter;
    while (!m_stop && !m_ended && m_watch.wait_until(lock, until) == std::cv_status::no_timeout) {
    }
    if (m_stop || m_ended) continue;
    if (m_workerTakes != takes) {
      takes = m_workerTakes;
      quietSince = Clock::now();
    }
    lock.unlock();
    const std::uint64_t window = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    // Half a processor below the usual count's worth of the window.
    const std::uint64_t enough = static_cast<std::uint64_t>(m_usual) * window - window / 2;
    const std::uint64_t used = processCpu() - cpuBefore;
    const bool looksShort = noneOnItsWay && used < enough && blockedOf(figures.busy.get(), busy, window) > 0;
    // The process's demand for processors: what its threads used and waited for in the window,
    // and how many of them run or wait for one at its start and end (the system counts a
    // thread's wait only once it gets a processor).
    bool isShort = false;
    bool starved = false;
    if (looksShort && measureProcess && threadsBefore.count >= 0) {
      const Threads threadsAfter = readThreads(figures.after);
      if (threadsAfter.count >= 0) {
        const std::uint64_t waited =
            waitedOf(figures.before, threadsBefore.count, figures.after, threadsAfter.count, window, starved);
        isShort = !starved && std::max(threadsBefore.runnable, threadsAfter.runnable) < m_usual && used + waited < enough;
      }
    }
    lock.lock();
    if (!stuck()) {
      measureProcess = readShort = false;
      continue;
    }
    // A window in which a thread waited for a processor is followed by one that only looks. A
    // worker starts after two windows read in a row found the process short: a thread that waits
    // long for a processor may get one for a whole window now and then.
    measureProcess = looksShort && m_waking == 0 && !starved;
    const bool spare = isShort && readShort && m_waking == 0;
    readShort = isShort && !spare;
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
