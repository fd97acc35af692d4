// The shared workers across fork: a child process starts with no workers and an empty queue.
#include "Workers.h"

#include <pthread.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace Tessvane {
namespace Threading {
namespace detail {

// The lock is held across the fork so that the child's copy of the book-keeping is consistent.
void Workers::beforeFork() { s_instance->m_mutex.lock(); }

void Workers::afterForkInParent() { s_instance->m_mutex.unlock(); }

// A child has only the thread that forked. The parent's queued tasks are the parent's: running
// them here would run them twice. They, the parent's workers and its watchdog are set aside
// without being destroyed or joined (a task's captured state may need locks that other threads
// of the parent held at the fork; a worker's record holds a thread that is not in the child). A
// pool's counts then hold only what the forking thread itself is running, so a wait in the child
// ends when that is done. The pools' condition variables are made anew: the parent's waiters are
// not in the child, and signalling over them could block.
void Workers::afterForkInChild() {
  Workers& w = *s_instance;
  if (!s_forgottenTasks) s_forgottenTasks = new std::deque<std::function<void()>>;
  for (Group* group = w.m_groups; group; group = group->next) {
    for (std::function<void()>& task : group->queue) s_forgottenTasks->push_back(std::move(task));
    group->queue.clear();
    group->running = 0;
    group->helpers = 0;  // a helper sleeps in a wait: none is in the child
    group->leavers = 0;
    group->standIn = nullptr;
    group->comer = nullptr;
    group->waitersAsleep = 0;
    group->startable = group->needy = 0;
    group->ready = false;
    group->readyPrev = group->readyNext = nullptr;
    new (&group->changed) std::condition_variable;
  }
  w.m_readyFirst = w.m_readyLast = nullptr;
  w.m_startable = w.m_startablePools = w.m_needy = 0;
  // Forked from a task on a worker: that worker goes on here, the only one.
  if (t_worker) {
    if (t_worker->prev) t_worker->prev->next = t_worker->next;
    else w.m_workers = t_worker->next;
    if (t_worker->next) t_worker->next->prev = t_worker->prev;
  }
  for (Worker* list : {w.m_workers, w.m_ended, w.m_watchdog}) {
    while (list) {
      Worker* worker = std::exchange(list, list->next);
      worker->next = s_forgottenWorkers;
      s_forgottenWorkers = worker;
    }
  }
  w.m_workers = w.m_idle = w.m_ended = w.m_watchdog = nullptr;
  w.m_watchdogAsleep = w.m_watchdogAwaitsAWorker = false;
  w.m_startRefused = false;
  w.m_shortOfStack = 0;
  w.m_spinSpares = 0;
  new (&w.m_watch) std::condition_variable;
  w.m_waking = 0;
  w.m_live = 0;
  // Of the threads that ran tasks only this one is in the child, with another id, which the
  // watchdog reads it by.
  w.m_taskThreads = nullptr;
  if (t_thread.tid != 0) t_thread.tid = static_cast<int>(gettid());
  if (w.m_listsThreads && pthread_getspecific(w.m_threadEnds) == &t_thread) {
    t_thread.prev = t_thread.next = nullptr;
    w.m_taskThreads = &t_thread;
  }
  if (t_worker) {
    t_worker->prev = t_worker->next = nullptr;
    t_worker->standingIn = nullptr;
    t_worker->comesFor = nullptr;
    t_worker->tid = static_cast<int>(gettid());
    w.m_workers = t_worker;
    w.m_live = 1;
  }
  for (RunningFrame* frame = t_thread.running; frame; frame = frame->outer) {
    ++frame->group->running;
    w.recount(*frame->group);
  }
  w.m_mutex.unlock();
}

}  // namespace detail
}  // namespace Threading
}  // namespace Tessvane
