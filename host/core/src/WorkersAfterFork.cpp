// The shared workers across fork: a child process starts with no workers and an empty queue.
#include "Workers.h"

#include <new>

namespace Tessvane {
namespace Threading {
namespace detail {

// The lock is held across the fork so that the child's copy of the book-keeping is consistent.
void Workers::beforeFork() { s_instance->m_mutex.lock(); }

void Workers::afterForkInParent() { s_instance->m_mutex.unlock(); }

// A child has only the thread that forked. The parent's queued tasks are the parent's: running
// them here would run them twice. They, and the parent's threads, are set aside without being
// destroyed or joined (a task's captured state may need locks that other threads of the parent
// held at the fork). A pool's counts then hold only what the forking thread itself is running,
// so a wait in the child ends when that is done. The pools' condition variables are made anew:
// the parent's waiters are not in the child, and signalling over them could block.
void Workers::afterForkInChild() {
  Workers& w = *s_instance;
  if (!s_forgotten) s_forgotten = new std::vector<std::thread>;
  for (std::thread& thread : w.m_threads) s_forgotten->push_back(std::move(thread));
  w.m_threads.clear();
  if (!s_forgottenQueue) s_forgottenQueue = new std::deque<Entry>;
  for (Entry& entry : w.m_queue) s_forgottenQueue->push_back(std::move(entry));
  w.m_queue.clear();
  w.m_idle.clear();
  w.m_waking = 0;
  w.m_live = t_isWorker ? 1 : 0;
  for (Group* group = w.m_groups; group; group = group->next) {
    group->queued = 0;
    group->running = 0;
    new (&group->changed) std::condition_variable;
  }
  for (RunningFrame* frame = t_running; frame; frame = frame->outer)
    if (frame->group) ++frame->group->running;
  w.m_mutex.unlock();
}

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
