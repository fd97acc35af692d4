// The pool object: a group of tasks with its own limit, wait and first exception, run by the
// shared workers; the dispatch entry that creates a pool into a holder; the tests' hooks.
#include <tessvane/core/Threading.h>

#include "Workers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

namespace Tessvane {
namespace Threading {

namespace {
std::atomic<int> g_poolsCreated{0};
}  // namespace

ThreadPool::ThreadPool(int threads) : m_group(std::make_unique<detail::Group>(std::max(1, threads), true)) {
  detail::Workers::instance().attach(*m_group);
  ++g_poolsCreated;
}

ThreadPool::~ThreadPool() {
  detail::Workers& workers = detail::Workers::instance();
  for (;;) {
    try {
      workers.wait(*m_group);
      break;
    } catch (...) {
      // No stack and no worker for the queued tasks: they were dropped; the running ones are
      // still waited for.
    }
  }
  workers.detach(*m_group);
}

void ThreadPool::enqueue(std::function<void()> task) {
  detail::Workers& workers = detail::Workers::instance();
  if (workers.push(m_group.get(), task)) return;
  // The workers have stopped (at exit): the task runs here.
  try {
    task();
  } catch (...) {
    workers.recordError(*m_group, std::current_exception());
  }
}

bool ThreadPool::waitUntilFinished(std::chrono::milliseconds limit) {
  detail::Workers& workers = detail::Workers::instance();
  if (limit.count() == 0)
    workers.wait(*m_group);
  else if (!workers.waitFor(*m_group, limit))
    return false;
  if (std::exception_ptr error = workers.takeError(*m_group)) std::rethrow_exception(error);
  return true;
}

int ThreadPool::threadCount() const { return m_group->limit; }

int ThreadPool::defaultThreadCount() { return std::clamp(hardwareThreads(), 1, 4); }

int ThreadPool::poolsCreated() { return g_poolsCreated.load(); }

}  // namespace Threading

namespace internal {

void dispatchThread(const std::function<void()>& task, std::unique_ptr<Threading::ThreadPool>& pool) {
  if (!pool) pool = std::make_unique<Threading::ThreadPool>();
  pool->enqueue(task);
}

int workersStarted() { return Threading::detail::Workers::instance().started(); }

int workersAlive() { return Threading::detail::Workers::instance().alive(); }

void setSpareWorkerIdleTime(std::chrono::milliseconds idle) {
  Threading::detail::Workers::instance().setSpareIdleTime(idle);
}

}  // namespace internal
}  // namespace Tessvane
