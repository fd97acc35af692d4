#include <tessvane/core/Threading.h>

#include <algorithm>
#include <atomic>

namespace Tessvane {
namespace Threading {

namespace {
std::atomic<int> g_poolsCreated{0};
}

ThreadPool::ThreadPool(int threads) {
  const int count = std::max(1, threads);  // a pool without workers would never finish a wait
  m_workers.reserve(static_cast<size_t>(count));
  try {
    for (int i = 0; i < count; ++i) m_workers.emplace_back([this] { run(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    for (auto& worker : m_workers) worker.join();
    throw;
  }
  ++g_poolsCreated;
}

// Runs whatever is still queued before the workers leave: tasks borrow images that
// their owner frees right after the pool is gone.
ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  for (auto& worker : m_workers)
    if (worker.joinable()) worker.join();
}

void ThreadPool::enqueue(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(task));
  }
  m_wake.notify_one();
}

bool ThreadPool::waitUntilFinished(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto done = [this] { return m_queue.empty() && m_running == 0; };
  if (limit.count() == 0)
    m_idle.wait(lock, done);
  else if (!m_idle.wait_for(lock, limit, done))
    return false;
  if (m_error) {
    std::exception_ptr error = m_error;
    m_error = nullptr;
    lock.unlock();
    std::rethrow_exception(error);
  }
  return true;
}

void ThreadPool::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
    if (m_queue.empty()) return;  // stopping and nothing left
    std::function<void()> task = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_running;
    lock.unlock();
    std::exception_ptr error;
    try {
      if (task) task();
    } catch (...) {
      error = std::current_exception();
    }
    task = nullptr;  // release captured state outside the lock, before counting the task done
    lock.lock();
    if (error && !m_error) m_error = error;
    --m_running;
    if (m_queue.empty() && m_running == 0) m_idle.notify_all();
  }
}

int ThreadPool::defaultThreadCount() {
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(hardware, 1, 4);
}

int ThreadPool::poolsCreated() { return g_poolsCreated.load(); }

}  // namespace Threading

namespace internal {

void dispatchThread(const std::function<void()>& task, std::unique_ptr<Threading::ThreadPool>& pool) {
  if (!pool) pool = std::make_unique<Threading::ThreadPool>();
  pool->enqueue(task);
}

}  // namespace internal
}  // namespace Tessvane
