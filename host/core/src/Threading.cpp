#include <tessvane/core/Threading.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Tessvane {
namespace Threading {

// Book-keeping of one pool object. Guarded by the workers' mutex.
struct ThreadPool::Group {
  explicit Group(int limit_) : limit(limit_) {}
  int limit;
  int queued = 0;
  int running = 0;
  int waiters = 0;
  std::exception_ptr error;
  std::condition_variable changed;  // a task of the group ended

  bool idle() const { return queued == 0 && running == 0; }
  bool hasRoom() const { return running < limit; }
};

namespace {

using Group = ThreadPool::Group;

std::atomic<int> g_poolsCreated{0};
thread_local bool t_isWorker = false;

/// A queued task; a null group marks a helper of forEachChunk, which no pool waits for.
struct Entry {
  Group* group = nullptr;
  std::function<void()> task;
};

/// The process's workers and their one queue. Workers start on demand, are never stopped
/// while the process runs (so each keeps its OpenMP team from compute to compute) and are
/// joined at exit after the queue has drained. A new task wakes the worker that went idle
/// last: a host that computes one image after another keeps using one worker, whose team is
/// warm, instead of waking a team of its own on every worker in turn.
class Workers {
 public:
  static Workers& instance() {
    // Never freed: pools may still be used from other objects' destructors at exit, after
    // the workers were joined; they then run their tasks on the calling thread.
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

  /// Starts workers until `count` live. Throws only when not a single worker can run.
  void ensure(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop) return;
    while (static_cast<int>(m_threads.size()) < count) {
      try {
        m_threads.emplace_back([this] { run(); });
        ++m_live;
      } catch (const std::system_error&) {
        if (m_threads.empty()) throw;
        return;  // the workers that run are enough to finish every task
      }
    }
  }

  /// Queues the task; false when no worker is left to run it (only at exit).
  bool push(Group* group, std::function<void()>& task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop && m_live == 0) return false;
    m_queue.push_back(Entry{group, std::move(task)});
    if (group) ++group->queued;
    if (!m_idle.empty()) {
      Idle* last = m_idle.back();
      m_idle.pop_back();
      last->woken = true;
      last->wake.notify_one();
    }
    return true;
  }

  /// Waits until the group is idle; a worker runs the group's queued tasks meanwhile.
  void waitIdle(Group& group) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++group.waiters;
    while (!group.idle()) {
      const bool ran = t_isWorker && group.hasRoom() &&
                       runFirst(lock, [&group](const Entry& e) { return e.group == &group; });
      if (!ran) group.changed.wait(lock);
    }
    --group.waiters;
  }

  bool waitIdleFor(Group& group, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++group.waiters;
    const bool idle = group.changed.wait_for(lock, limit, [&] { return group.idle(); });
    --group.waiters;
    return idle;
  }

  std::exception_ptr takeError(Group& group) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(group.error, nullptr);
  }

 private:
  Workers() = default;

  // A child process has only the thread that forked: it forgets the parent's workers (their
  // thread objects are kept, never joined) and starts its own when a pool needs them. The lock
  // is held across the fork so that the child's copy of the queue is consistent.
  static void beforeFork() { s_instance->m_mutex.lock(); }
  static void afterForkInParent() { s_instance->m_mutex.unlock(); }
  static void afterForkInChild() {
    Workers& w = *s_instance;
    if (!s_forgotten) s_forgotten = new std::vector<std::thread>;
    for (std::thread& thread : w.m_threads) s_forgotten->push_back(std::move(thread));
    w.m_threads.clear();
    w.m_idle.clear();
    w.m_live = 0;
    w.m_mutex.unlock();
  }
  static inline Workers* s_instance = nullptr;
  static inline std::vector<std::thread>* s_forgotten = nullptr;

  /// Takes the first queued entry that `pick` accepts and runs it with the lock released,
  /// then counts it done; false when there is none. No iterator into the queue outlives the
  /// call (a waiting thread holds none).
  template <typename Pick>
  bool runFirst(std::unique_lock<std::mutex>& lock, const Pick& pick) {
    Entry entry;
    {
      const auto it = std::find_if(m_queue.begin(), m_queue.end(), pick);
      if (it == m_queue.end()) return false;
      entry = std::move(*it);
      m_queue.erase(it);
    }
    Group* group = entry.group;
    if (group) {
      --group->queued;
      ++group->running;
    }
    lock.unlock();
    std::exception_ptr error;
    try {
      entry.task();
    } catch (...) {
      error = std::current_exception();
    }
    entry.task = nullptr;  // captured state is released before the task counts as done
    lock.lock();
    if (!group) return true;
    if (error && !group->error) group->error = error;
    --group->running;
    // The waiter may destroy the group as soon as the lock is released: nothing touches it after.
    if (group->waiters > 0) group->changed.notify_all();
    return true;
  }

  /// An idle worker waiting to be handed work.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };

  void run() {
    t_isWorker = true;
    Idle idle;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      // An entry whose pool already runs as many tasks as it may waits for one of them to end.
      if (runFirst(lock, [](const Entry& e) { return !e.group || e.group->hasRoom(); })) continue;
      if (m_stop) break;
      idle.woken = false;
      m_idle.push_back(&idle);
      idle.wake.wait(lock, [&] { return idle.woken; });
    }
    --m_live;
  }

  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
      threads.swap(m_threads);
      for (Idle* idle : m_idle) {
        idle->woken = true;
        idle->wake.notify_one();
      }
      m_idle.clear();
    }
    for (std::thread& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();  // exit called from a task: this worker cannot join itself
      else
        thread.join();
    }
  }

  std::mutex m_mutex;
  std::vector<Idle*> m_idle;  // most recently idle last
  std::deque<Entry> m_queue;
  std::vector<std::thread> m_threads;
  int m_live = 0;
  bool m_stop = false;
};

void runHere(Group& group, std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    if (!group.error) group.error = std::current_exception();
  }
}

}  // namespace

ThreadPool::ThreadPool(int threads) : m_group(std::make_unique<Group>(std::max(1, threads))) {
  Workers::instance().ensure(m_group->limit);
  ++g_poolsCreated;
}

ThreadPool::~ThreadPool() { Workers::instance().waitIdle(*m_group); }

void ThreadPool::enqueue(std::function<void()> task) {
  if (!Workers::instance().push(m_group.get(), task)) runHere(*m_group, task);
}

bool ThreadPool::waitUntilFinished(std::chrono::milliseconds limit) {
  Workers& workers = Workers::instance();
  if (limit.count() == 0)
    workers.waitIdle(*m_group);
  else if (!workers.waitIdleFor(*m_group, limit))
    return false;
  if (std::exception_ptr error = workers.takeError(*m_group)) std::rethrow_exception(error);
  return true;
}

int ThreadPool::threadCount() const { return m_group->limit; }

int ThreadPool::defaultThreadCount() { return std::clamp(hardwareThreads(), 1, 4); }

int ThreadPool::poolsCreated() { return g_poolsCreated.load(); }

int hardwareThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

namespace {

/// Shared by the caller of forEachChunk and its helpers; helpers that start after the caller
/// has finished find it closed and leave without touching the body.
struct ChunkRun {
  ChunkRun(int chunks_, const std::function<void(int)>& body_) : chunks(chunks_), body(&body_) {}
  const int chunks;
  const std::function<void(int)>* body;
  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable done;
  int active = 0;
  bool closed = false;
  std::exception_ptr error;

  void work() {
    for (int chunk = next++; chunk < chunks; chunk = next++) {
      try {
        (*body)(chunk);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = std::current_exception();
        next = chunks;  // the others stop after their current chunk
      }
    }
  }
  void help() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;
      ++active;
    }
    work();
    std::lock_guard<std::mutex> lock(mutex);
    if (--active == 0 && closed) done.notify_all();
  }
  void finish() {
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    done.wait(lock, [this] { return active == 0; });
  }
};

}  // namespace

void forEachChunk(int chunks, int maxThreads, const std::function<void(int)>& body) {
  if (chunks <= 0) return;
  const int helpers = std::min(maxThreads, chunks) - 1;
  if (helpers <= 0) {
    for (int chunk = 0; chunk < chunks; ++chunk) body(chunk);
    return;
  }
  Workers& workers = Workers::instance();
  workers.ensure(helpers);
  auto run = std::make_shared<ChunkRun>(chunks, body);
  for (int i = 0; i < helpers; ++i) {
    std::function<void()> helper = [run] { run->help(); };
    if (!workers.push(nullptr, helper)) break;
  }
  run->work();
  run->finish();
  if (run->error) std::rethrow_exception(run->error);
}

}  // namespace Threading

namespace internal {

void dispatchThread(const std::function<void()>& task, std::unique_ptr<Threading::ThreadPool>& pool) {
  if (!pool) pool = std::make_unique<Threading::ThreadPool>();
  pool->enqueue(task);
}

}  // namespace internal
}  // namespace Tessvane
