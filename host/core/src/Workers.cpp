// The shared workers: their queue, who runs a task, waits that take part, starting on demand.
#include "Workers.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace Tessvane {
namespace Threading {
namespace detail {

thread_local RunningFrame* t_running = nullptr;
thread_local bool t_isWorker = false;

/// An idle worker waiting to be handed work.
struct Workers::Idle {
  std::condition_variable wake;
  bool woken = false;
};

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
  while (static_cast<int>(m_threads.size()) < count && startWorker()) {
  }
}

bool Workers::startWorker() {
  try {
    m_threads.emplace_back([this] { run(); });
  } catch (...) {
    return false;  // no thread, or no room to keep it: the threads that run finish the work
  }
  ++m_live;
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

/// Queued entries that could start now: every helper, and per pool as many as it has room for.
int Workers::wantedWorkers(bool poolsOnly) {
  int wanted = 0;
  for (const Entry& e : m_queue) {
    if (!e.group) {
      wanted += poolsOnly ? 0 : 1;
    } else if (e.group->counted < e.group->limit - e.group->running) {
      ++e.group->counted;
      ++wanted;
    }
  }
  for (const Entry& e : m_queue)
    if (e.group) e.group->counted = 0;
  return wanted;
}

void Workers::wakeIdle() {
  Idle* last = m_idle.back();
  m_idle.pop_back();
  last->woken = true;
  ++m_waking;
  last->wake.notify_one();
}

/// Makes sure that as many workers are on their way to the queue as it has entries that could
/// start now: idle ones are woken, most recently idle first; when none is idle, workers are
/// started for pools' entries (never for helpers, whose caller runs their chunks itself). Each
/// worker that takes an entry calls this again, so the hand-off goes on down the queue.
void Workers::handOff() {
  if (m_stop || m_queue.empty()) return;
  int wanted = wantedWorkers(false);
  while (m_waking < wanted && !m_idle.empty()) wakeIdle();
  if (m_waking >= wanted) return;
  wanted = wantedWorkers(true);
  while (m_waking < wanted && startWorker()) {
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
  std::unique_lock<std::mutex> lock(m_mutex);
  ++group.waiters;
  while (!group.idle()) {
    Entry entry;
    if (takeFirst(entry, &group)) {
      handOff();
      runTaken(lock, entry);
    } else {
      group.changed.wait(lock);
    }
  }
  --group.waiters;
}

bool Workers::waitFor(Group& group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(m_mutex);
  ++group.waiters;
  while (!group.idle()) {
    Entry entry;
    if (std::chrono::steady_clock::now() < deadline && takeFirst(entry, &group)) {
      handOff();
      runTaken(lock, entry);
    } else if (group.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      break;
    }
  }
  const bool idle = group.idle();
  --group.waiters;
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

void Workers::run() {
  t_isWorker = true;
  Idle idle;
  std::unique_lock<std::mutex> lock(m_mutex);
  bool waking = true;  // counted in m_waking until it has looked at the queue
  for (;;) {
    Entry entry;
    const bool took = takeFirst(entry, nullptr);
    if (waking) {
      --m_waking;
      waking = false;
    }
    if (took) {
      handOff();
      runTaken(lock, entry);
      continue;
    }
    if (m_stop) break;
    idle.woken = false;
    m_idle.push_back(&idle);
    idle.wake.wait(lock, [&] { return idle.woken; });
    waking = true;
  }
  --m_live;
}

void Workers::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    threads.swap(m_threads);
    while (!m_idle.empty()) wakeIdle();
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // exit called from a task: this worker cannot join itself
    else
      thread.join();
  }
}

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
