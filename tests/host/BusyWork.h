#pragma once
// For the pool's tests: work that keeps a processor busy as a kernel does, the number of
// threads the process has, fresh processes on fewer processors, a process narrowed as it runs,
// processes and host jobs that spin, tasks that meet, waits on a coroutine's stack, and chains of
// waits on small stacks.
#include <tessvane/core/Threading.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Tessvane {
namespace Testing {

/// Spends `cpu` of this thread's processor time.
inline void burnCpu(std::chrono::microseconds cpu) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto start = now();
  while (now() - start < cpu) {
  }
}

/// Threads of this process now.
inline int processThreads() {
  int threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) threads += entry.exists() ? 1 : 0;
  return threads;
}

/// The processors the calling thread may run on, in ascending order.
inline std::vector<int> allowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

/// Narrows every thread of this process to the one processor `cpu`, as `taskset -a -p` does;
/// false when a thread that still runs could not be narrowed.
inline bool narrowEveryThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  bool narrowed = true;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) narrowed = false;
  }
  return narrowed;
}

/// Keeps the calling thread on at most `most` of its processors while it lives, so that a
/// process it starts (a death test's child) runs on them from its start, as under a launcher's
/// mask; the host library reads the process's processors when it is loaded.
class OnAtMostProcessors {
 public:
  explicit OnAtMostProcessors(int most) {
    CPU_ZERO(&m_before);
    m_read = sched_getaffinity(0, sizeof m_before, &m_before) == 0;
    const std::vector<int> cpus = allowedProcessors();
    cpu_set_t set;
    CPU_ZERO(&set);
    m_count = std::min<int>(most, static_cast<int>(cpus.size()));
    for (int i = 0; i < m_count; ++i) CPU_SET(cpus[static_cast<std::size_t>(i)], &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  ~OnAtMostProcessors() {
    if (m_read) sched_setaffinity(0, sizeof m_before, &m_before);
  }
  OnAtMostProcessors(const OnAtMostProcessors&) = delete;
  OnAtMostProcessors& operator=(const OnAtMostProcessors&) = delete;
  int count() const { return m_count; }

 private:
  cpu_set_t m_before;
  bool m_read = false;
  int m_count = 0;
};

/// Processes that spin until they are killed, forked from the calling thread; the constructor
/// returns once every one of them runs. The destructor kills them, and so does the end of the
/// thread that forked them.
class Spinners {
 public:
  explicit Spinners(int count) {
    int running[2];
    if (pipe(running) != 0) return;
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // It dies with the thread that forked it, also when that thread's process ends on a
        // failed assertion, a crash or a time limit; a parent gone before the signal was asked
        // for has left it to another process already.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
        // It keeps none of its parent's files: a test runner that reads the parent's output
        // until every writer has closed it does not wait for a spinner.
        const int quiet = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(quiet, fd);
        for (int fd = 3; fd < 1024; ++fd)
          if (fd != running[1]) close(fd);
        const char spinning = 1;
        if (write(running[1], &spinning, 1) != 1) _exit(1);
        for (volatile unsigned spins = 0;; spins = spins + 1) {
        }
      }
      if (pid < 0) break;
      m_pids.push_back(pid);
    }
    for (std::size_t spinning = 0; spinning < m_pids.size(); ++spinning) {
      char one = 0;
      if (read(running[0], &one, 1) != 1) break;
    }
    close(running[0]);
    close(running[1]);
    m_started = static_cast<int>(m_pids.size()) == count;
  }
  ~Spinners() {
    for (const pid_t pid : m_pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  /// False when a process could not be started.
  bool started() const { return m_started; }
  const std::vector<pid_t>& pids() const { return m_pids; }

 private:
  std::vector<pid_t> m_pids;
  bool m_started = false;
};

/// Host jobs that spin until the destructor releases them, as many as the pool keeps workers
/// for them: one per processor, and the one more it starts for tasks that spin. The constructor
/// returns once all of them spin; then the one job given `work`, if any, does it on its worker and
/// spins again. Each gives up after 10 s of spinning, so that a wait that needed one of their
/// workers fails instead of hanging; no pool waits for them before the destructor.
class SpinningJobs {
 public:
  explicit SpinningJobs(std::function<void()> work = {})
      : m_jobs(Threading::hardwareThreads() + 1), m_work(std::move(work)), m_pool(m_jobs) {
    for (int i = 0; i < m_jobs; ++i)
      m_pool.enqueue([this, first = i == 0] {
        ++m_spinning;
        if (first && m_work) {
          while (m_spinning.load() < m_jobs && !m_released.load()) std::this_thread::yield();
          if (!m_released.load()) m_work();
        }
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_released.load(std::memory_order_relaxed)) {
          if (std::chrono::steady_clock::now() < giveUp) continue;
          m_gaveUp = true;
          break;
        }
      });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_spinning.load() < m_jobs && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SpinningJobs() { m_released = true; }  // the pool, destroyed next, waits for the jobs
  SpinningJobs(const SpinningJobs&) = delete;
  SpinningJobs& operator=(const SpinningJobs&) = delete;
  /// False when not every job got a worker to spin on within 20 s.
  bool allSpinning() const { return m_spinning.load() == m_jobs; }
  /// True once a job gave up: what its worker was kept from did not come in 10 s.
  bool gaveUp() const { return m_gaveUp.load(); }
  int jobs() const { return m_jobs; }

 private:
  const int m_jobs;
  const std::function<void()> m_work;
  std::atomic<int> m_spinning{0};
  std::atomic<bool> m_released{false};
  std::atomic<bool> m_gaveUp{false};
  Threading::ThreadPool m_pool;
};

/// Tasks that meet: each waits, asleep on a condition variable, until `parties` of them have
/// arrived, as tasks that wait for each other's results do. A task gives up after `limit`, a
/// bound that only a hang reaches, or when the meeting is released; once one gave up, those that
/// arrive later give up at once.
class Meeting {
 public:
  Meeting(int parties, std::chrono::milliseconds limit) : m_parties(parties), m_limit(limit) {}
  Meeting(const Meeting&) = delete;
  Meeting& operator=(const Meeting&) = delete;

  /// One party, as a task.
  std::function<void()> task() {
    return [this] {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (++m_arrived == m_parties) m_changed.notify_all();
      if (m_gaveUp == 0 &&
          m_changed.wait_for(lock, m_limit, [this] { return m_arrived >= m_parties || m_released; }) &&
          m_arrived >= m_parties)
        ++m_met;
      else
        ++m_gaveUp;
    };
  }
  /// Waits, asleep, until the meeting is released or twice its limit ran out: a task that holds
  /// its thread meanwhile, longer than a party waits.
  void waitForRelease() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, 2 * m_limit, [this] { return m_released; });
  }
  /// Lets every party waiting now or later go on without meeting.
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  int met() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_met;
  }
  int gaveUp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gaveUp;
  }

 private:
  const int m_parties;
  const std::chrono::milliseconds m_limit;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_arrived = 0;
  int m_met = 0;
  int m_gaveUp = 0;
  bool m_released = false;
};

/// Runs `body` on a 256 KiB stack of the heap, as a coroutine runs, on the calling thread; false
/// when the stack could not be switched to.
inline bool runOnAForeignStack(const std::function<void()>& body) {
  struct Switch {
    ucontext_t caller;
    ucontext_t coroutine;
    const std::function<void()>* body;
  };
  static thread_local Switch* current = nullptr;
  Switch run{};
  run.body = &body;
  std::vector<char> stack(256 * 1024);
  if (getcontext(&run.coroutine) != 0) return false;
  run.coroutine.uc_stack.ss_sp = stack.data();
  run.coroutine.uc_stack.ss_size = stack.size();
  run.coroutine.uc_link = &run.caller;
  makecontext(&run.coroutine, +[] { (*current->body)(); }, 0);
  Switch* const outer = std::exchange(current, &run);
  const bool switched = swapcontext(&run.caller, &run.coroutine) == 0;
  current = outer;
  return switched;
}

/// Runs in a fresh process: host jobs hold every worker the process can have, all asleep but one,
/// which once `noThreadCanStart()` holds runs a pool of two tasks that meet; the pool of the jobs is
/// waited for on a coroutine's stack, so that the wait runs none of them itself. Exits 0 when that
/// wait threw std::system_error before the tasks met or gave up (a thread freed by the throw may
/// let them meet after it); 2 when no thread could be kept from starting.
[[noreturn]] inline void aWaitForTasksThatSleepWhileNoThreadCanStart(int jobs,
                                                                      const std::function<bool()>& noThreadCanStart) {
  Meeting meeting(2, std::chrono::seconds(5));
  std::atomic<int> holding{0};
  std::atomic<bool> held{true};
  Threading::ThreadPool pool(jobs);
  for (int i = 0; i < jobs - 1; ++i)
    pool.enqueue([&] {
      ++holding;
      meeting.waitForRelease();
    });
  pool.enqueue([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((holding.load() < jobs - 1 || !noThreadCanStart()) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!noThreadCanStart()) {
      held = false;
      return;
    }
    // The first task runs on this job's thread, in its wait; the second needs another thread.
    Threading::ThreadPool meet(2);
    meet.enqueue(meeting.task());
    meet.enqueue(meeting.task());
    meet.waitUntilFinished(std::chrono::milliseconds(0));
  });
  int outcome = -1;  // 0 the wait returned, 1 it threw std::system_error, 2 it threw something else
  int met = 0, gaveUp = 0;  // as the wait ended
  const auto waited = std::chrono::steady_clock::now();
  const bool switched = runOnAForeignStack([&] {
    try {
      pool.waitUntilFinished(std::chrono::milliseconds(0));
      outcome = 0;
    } catch (const std::system_error&) {
      outcome = 1;
    } catch (...) {
      outcome = 2;
    }
    met = meeting.met();
    gaveUp = meeting.gaveUp();
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - waited);
  meeting.release();
  pool.waitUntilFinished(std::chrono::milliseconds(0));
  if (!switched) std::exit(3);
  if (!held.load()) std::exit(2);
  if (outcome == 1 && met == 0 && gaveUp == 0) std::exit(0);
  std::fprintf(stderr, "the wait %s after %lld ms, when the two tasks had met %d times and given up %d times\n",
               outcome == 0 ? "returned" : outcome == 1 ? "threw std::system_error" : "threw something else",
               static_cast<long long>(took.count()), met, gaveUp);
  std::exit(1);
}

/// Level `depth` of a chain of waits: a pool of its own whose one task is the next level.
inline void chainOfWaits(int depth) {
  if (depth == 0) return;
  Threading::ThreadPool pool(1);
  pool.enqueue([depth] { chainOfWaits(depth - 1); });
  pool.waitUntilFinished(std::chrono::milliseconds(0));
}

/// Starts `run(argument)` on a thread of its own with a 128 KiB stack; false when it cannot.
inline bool startOnASmallStack(void* (*run)(void*), void* argument, pthread_t& thread) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 128 * 1024);
  const bool started = pthread_create(&thread, &attributes, run, argument) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace Testing
}  // namespace Tessvane
