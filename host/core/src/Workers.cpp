// The shared workers: their queue, who runs a task, waits that take part within their stack,
// workers started for need and ended when idle, and the watchdog that finds stuck work.
#include "Workers.h"

#include <tessvane/core/Threading.h>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
/// up to `top`. Read once per thread.
struct StackRoom {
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
    room.top = reinterpret_cast<std::uintptr_t>(low) + size;
    room.known = true;
  }
  pthread_attr_destroy(&attributes);
  return room;
}

/// Whether a waiter on this thread may run a queued task on its own stack. A thread whose stack
/// cannot be read helps; one running on another stack than its own (a coroutine's) does not.
bool stackHasRoom() {
  static thread_local const StackRoom room = readStackRoom();
  if (!room.known) return true;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > room.floor && here <= room.top;
}

/// Nanoseconds of processor time the thread behind `clock` has used; false when it cannot be read.
bool cpuTime(clockid_t clock, std::uint64_t& nanoseconds) {
  timespec time{};
  if (clock_gettime(clock, &time) != 0) return false;
  nanoseconds = static_cast<std::uint64_t>(time.tv_sec) * 1000000000u + static_cast<std::uint64_t>(time.tv_nsec);
  return true;
}

/// Whether thread `tid` of this process runs or waits for a processor now (its state is R);
/// false also when the system does not say.
bool runnable(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char text[512];
  const ssize_t length = read(file, text, sizeof text - 1);
  close(file);
  if (length <= 0) return false;
  text[length] = '\0';
  // "tid (name) state ...": the name may hold any character, so the state follows the last ')'.
  const char* name = std::strrchr(text, ')');
  return name != nullptr && name[1] == ' ' && name[2] == 'R';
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

Workers::Workers()
    : m_usual(hardwareThreads()), m_cap(4 * m_usual + 16) {}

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
    return false;  // no thread, or no memory for its record: the threads that run finish the work
  }
  ++m_live;
  ++m_started;
  ++m_waking;  // it looks at the queue before it first sleeps
  return true;
}

bool Workers::push(Group* group, std::function<void()>& task) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stop) return false;
  m_queue.emplace_back();  // may throw: the task is still the caller's
  m_queue.back().group = group;
  m_queue.back().task = std::move(task);
  if (group) {
    ++group->queued;
    // A thread already waiting for this pool takes the task itself if no worker is quicker.
    if (group->waiters > 0) group->changed.notify_all();
  }
  handOff();
  return true;
}

Workers::Startable Workers::count() {
  Startable startable;
  for (const Entry& e : m_queue) {
    if (!e.group) {
      ++startable.all;
    } else if (++e.group->counted <= e.group->limit - e.group->running) {
      ++startable.all;
      ++startable.pools;
      if (e.group->counted > e.group->helpers) ++startable.needy;
    }
  }
  for (const Entry& e : m_queue)
    if (e.group) e.group->counted = 0;
  return startable;
}

/// Pools' tasks wait that no worker on its way and no idle worker will take.
bool Workers::stuck(const Startable& startable) const { return m_idle == nullptr && startable.needy > m_waking; }

void Workers::wakeIdle() {
  Worker& last = *m_idle;
  IdleLinks::remove(m_idle, last);
  last.idle = false;
  last.woken = true;
  ++m_waking;
  last.wake.notify_one();
}

/// Makes sure that as many workers are on their way to the queue as it has entries that could
/// start now: idle ones are woken, most recently idle first; when none is idle, workers are
/// started for pools' entries (never for helpers, whose caller runs their chunks itself) up to
/// the usual count, and beyond it the watchdog looks for stuck work. Each worker that takes an
/// entry calls this again, so the hand-off goes on down the queue.
void Workers::handOff() {
  if (m_stop || m_queue.empty()) return;
  const Startable startable = count();
  while (m_waking < startable.all && m_idle) wakeIdle();
  if (m_waking >= startable.all) return;
  while (m_waking < startable.pools && m_live < m_usual && startWorker()) {
  }
  if (stuck(startable)) watchForStuckWork();
}

void Workers::watchForStuckWork() {
  if (m_watchdog) {
    if (m_watchdogAsleep) m_watch.notify_one();
    return;
  }
  try {
    // Room to sample every worker the cap allows, made here so that the watchdog never allocates.
    std::unique_ptr<Sample[]> samples(new Sample[static_cast<std::size_t>(m_cap) + 1]);
    auto watchdog = std::make_unique<Worker>();
    watchdog->thread = std::thread([this, samples = std::move(samples)] { watch(samples.get()); });
    m_watchdog = watchdog.release();
  } catch (...) {
    // No thread: the next hand-off tries again, and waits still run their own pools' tasks.
  }
}

bool Workers::takeFirst(Entry& out, Group* only) {
  const auto it = std::find_if(m_queue.begin(), m_queue.end(), [only](const Entry& e) {
    return only ? e.group == only && only->hasRoom() : !e.group || e.group->hasRoom();
  });
  if (it == m_queue.end()) return false;
  out = std::move(*it);
  m_queue.erase(it);
  if (out.group) {
    --out.group->queued;
    ++out.group->running;
  }
  return true;
}

/// Runs a taken entry with the lock released, then counts it done.
void Workers::runTaken(std::unique_lock<std::mutex>& lock, Entry& entry) {
  Group* group = entry.group;
  RunningFrame frame{group, t_running};
  t_running = &frame;
  lock.unlock();
  std::exception_ptr error;
  try {
    entry.task();
  } catch (...) {
    error = std::current_exception();
  }
  entry.task = nullptr;  // captured state is released before the task counts as done
  lock.lock();
  t_running = frame.outer;
  if (!group) return;
  if (error && !group->error) group->error = error;
  --group->running;
  // The waiter may destroy the group as soon as the lock is released: nothing touches it after.
  if (group->waiters > 0) group->changed.notify_all();
}

void Workers::wait(Group& group) {
  const bool helps = stackHasRoom();
  std::unique_lock<std::mutex> lock(m_mutex);
  ++group.waiters;
  while (!group.idle()) {
    Entry entry;
    if (helps && takeFirst(entry, &group)) {
      handOff();
      runTaken(lock, entry);
    } else {
      group.helpers += helps ? 1 : 0;
      group.changed.wait(lock);
      group.helpers -= helps ? 1 : 0;
    }
  }
  --group.waiters;
}

bool Workers::waitFor(Group& group, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Added to the present, a limit beyond the clock's range would wrap into the past.
  if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    wait(group);
    return true;
  }
  const auto deadline = now + std::max(limit, std::chrono::milliseconds(0));
  const bool helps = stackHasRoom();
  std::unique_lock<std::mutex> lock(m_mutex);
  ++group.waiters;
  while (!group.idle()) {
    Entry entry;
    if (helps && Clock::now() < deadline && takeFirst(entry, &group)) {
      handOff();
      runTaken(lock, entry);
      continue;
    }
    group.helpers += helps ? 1 : 0;
    const std::cv_status status = group.changed.wait_until(lock, deadline);
    group.helpers -= helps ? 1 : 0;
    if (status == std::cv_status::timeout) break;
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

// Nothing here allocates: a worker that cannot get memory still goes idle, wakes and ends.
void Workers::run(Worker& self) {
  t_worker = &self;
  std::unique_lock<std::mutex> lock(m_mutex);
  self.tid = static_cast<int>(gettid());
  bool waking = true;  // counted in m_waking until it has looked at the queue
  for (;;) {
    Entry entry;
    const bool took = takeFirst(entry, nullptr);
    if (waking) {
      --m_waking;
      waking = false;
    }
    if (took) {
      ++m_workerTakes;
      handOff();
      runTaken(lock, entry);
      continue;
    }
    if (m_stop) break;
    self.woken = false;
    self.idle = true;
    IdleLinks::add(m_idle, self);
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
        if (m_watchdog) m_watch.notify_one();
        return;
      }
    }
    waking = true;
  }
  --m_live;
}

/// The watchdog: asleep until a hand-off finds a pool's task that no worker will take; then,
/// every kStuckAfter while such a task waits and no worker took a queued task meanwhile, starts
/// a worker when the busy workers are blocked, or when the queue has been quiet for long. Joins
/// the workers that ended.
void Workers::watch(Sample* samples) {
  std::unique_lock<std::mutex> lock(m_mutex);
  std::uint64_t takes = m_workerTakes;
  auto quietSince = std::chrono::steady_clock::now();
  for (;;) {
    if (m_ended) {
      Worker* ended = std::exchange(m_ended, nullptr);
      lock.unlock();
      joinAll(ended);
      lock.lock();
      continue;
    }
    if (m_stop) break;
    if (!stuck(count())) {
      m_watchdogAsleep = true;
      m_watch.wait(lock);
      m_watchdogAsleep = false;
      takes = m_workerTakes;
      quietSince = std::chrono::steady_clock::now();
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    if (m_workerTakes != takes) {
      takes = m_workerTakes;
      quietSince = start;
    }
    int busy = 0;
    for (Worker* worker = m_workers; worker && busy <= m_cap; worker = worker->next) {
      if (worker->idle || worker->tid == 0) continue;
      Sample& sample = samples[busy++];
      sample.tid = worker->tid;
      sample.known = pthread_getcpuclockid(worker->thread.native_handle(), &sample.clock) == 0;
    }
    lock.unlock();
    for (int i = 0; i < busy; ++i) samples[i].known = samples[i].known && cpuTime(samples[i].clock, samples[i].cpu);
    lock.lock();
    const auto until = start + kStuckAfter;
    while (!m_stop && !m_ended && m_watch.wait_until(lock, until) == std::cv_status::no_timeout) {
    }
    if (m_stop || m_ended || m_workerTakes != takes) continue;
    const int blocked = blockedOf(lock, samples, busy);
    if (m_workerTakes != takes || !stuck(count())) continue;
    const int spares = std::max(0, m_live - m_usual);
    const bool quiet = std::chrono::steady_clock::now() - quietSince >= kQuietLimit * (1 + spares);
    if ((blocked > 0 && busy - blocked < m_usual) || quiet) startWorker();
  }
}

/// How many of the sampled workers are blocked: they used less than half the window's processor
/// time and are not waiting for a processor now (a loaded machine only delays them). Reads the
/// system's figures with the lock released; a worker whose figures cannot be read counts as
/// blocked unless it is seen waiting for a processor.
int Workers::blockedOf(std::unique_lock<std::mutex>& lock, Sample* samples, int busy) {
  constexpr std::uint64_t kHalfWindow = std::chrono::nanoseconds(kStuckAfter).count() / 2;
  lock.unlock();
  int blocked = 0;
  for (int i = 0; i < busy; ++i) {
    std::uint64_t now = 0;
    const bool working = samples[i].known && cpuTime(samples[i].clock, now) && now - samples[i].cpu >= kHalfWindow;
    blocked += working || runnable(samples[i].tid) ? 0 : 1;
  }
  lock.lock();
  return blocked;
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
