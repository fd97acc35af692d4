// compute() as a host calls it: the plugin loaded, the algorithm made by the factory and set up
// through Properties, timed beside the kernel alone and a streaming add of the same arrays.
#include <tessvane/core/Data.h>
#include <tessvane/core/Image.h>
#include <tessvane/core/ImageDescriptor.h>
#include <tessvane/core/MemImage.h>
#include <tessvane/core/Properties.h>
#include <tessvane/core/SharedImageSet.h>
#include <tessvane/core/Threading.h>
#include <tessvane/lib/Algorithm.h>
#include <tessvane/lib/AlgorithmFactory.h>
#include <tessvane/lib/FactoryRegistry.h>
#include <tessvane/lib/PluginLoader.h>

#include "RuntimeDefaults.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Tessvane;
using Clock = std::chrono::steady_clock;

const char kAlgorithmId[] = "Sorvantel.SharedImageArithmetic";

// ---- statistics --------------------------------------------------------------------------

struct Stats {
  double median = 0, low = 0, high = 0;
};

Stats statsOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

/// Median of a sample and its spread, "median [low-high]"; percentiles 10 and 90 for long samples.
std::string text(const std::vector<double>& values, int digits = 2) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  Stats s = statsOf(sorted);
  if (sorted.size() >= 30) {
    s.low = sorted[sorted.size() / 10];
    s.high = sorted[sorted.size() * 9 / 10];
  }
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%.*f [%.*f-%.*f]", digits, s.median, digits, s.low, digits, s.high);
  return buffer;
}

double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double cpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- the process as a host starts it ---------------------------------------------------------

using ReferenceFn = void (*)(SharedImage*, const SharedImage*, const SharedImage*);

/// Runtime defaults, then the plugin, then the reference library (which brings nothing new:
/// the plugin has loaded the OpenMP runtime already).
class HostProcess {
 public:
  HostProcess() {
    if (!Host::setRuntimeDefaults()) throw std::runtime_error("the OpenMP runtime was loaded before the plugin");
    m_plugin = loadPlugin(SORVANTEL_PLUGIN_PATH);
    for (const auto& registration : FactoryRegistry::instance().registrations())
      if (registration.algorithms && registration.algorithms->algorithmDescriptor(kAlgorithmId))
        m_factory = registration.algorithms.get();
    if (!m_factory) throw std::runtime_error("the plugin registered no arithmetic algorithm");
    m_reference = dlopen(SORVANTEL_REFERENCE_PATH, RTLD_NOW);
    if (!m_reference) throw std::runtime_error(dlerror());
    kernel = reinterpret_cast<ReferenceFn>(dlsym(m_reference, "sorvantelBenchKernelAdd"));
    stream = reinterpret_cast<ReferenceFn>(dlsym(m_reference, "sorvantelBenchStreamAdd"));
    if (!kernel || !stream) throw std::runtime_error("reference library without its functions");
  }

  /// The add algorithm on (input, right), set up through Properties as a host does.
  std::unique_ptr<Algorithm> add(SharedImageSet& input, SharedImageSet& right, bool inPlace) const {
    std::unique_ptr<Algorithm> algorithm = m_factory->instantiateAlgorithm(kAlgorithmId, DataList{&input, &right});
    if (!algorithm) throw std::runtime_error("the factory declined the images");
    Properties settings;
    settings.setParam("mode", 0);
    settings.setParam("inPlace", inPlace);
    algorithm->configure(&settings);
    return algorithm;
  }

  ReferenceFn kernel = nullptr;
  ReferenceFn stream = nullptr;

 private:
  std::unique_ptr<LoadedPlugin> m_plugin;
  const AlgorithmFactory* m_factory = nullptr;
  void* m_reference = nullptr;
};

// ---- volumes ----------------------------------------------------------------------------------

struct Case {
  std::string name;
  PixelType type;
  int edge;
  int images;
};

/// Fills an image with small values (no overflow in a few thousand adds of floating types).
void fill(SharedImage& image, int seed) {
  auto* bytes = static_cast<unsigned char*>(image.mem()->data());
  const ImageDescriptor& d = image.descriptor();
  const long long n = d.elementCount();
  auto set = [&](auto* p) {
    for (long long i = 0; i < n; ++i) p[i] = static_cast<std::remove_pointer_t<decltype(p)>>(1 + (i + seed) % 3);
  };
  switch (d.pixelType) {
    case Float: set(reinterpret_cast<float*>(bytes)); break;
    case Double: set(reinterpret_cast<double*>(bytes)); break;
    case UnsignedShort: set(reinterpret_cast<unsigned short*>(bytes)); break;
    case UnsignedByte: set(bytes); break;
    default: throw std::runtime_error("no fill for this pixel type");
  }
}

std::unique_ptr<SharedImageSet> makeSet(const Case& c, int seed) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < c.images; ++i) {
    auto image = std::make_shared<SharedImage>(ImageDescriptor(c.type, c.edge, c.edge, c.edge, 1));
    if (seed >= 0) fill(*image, seed + i);
    set->add(image);
  }
  return set;
}

/// Every image of one case: the algorithm's input and right-hand sets and the references' target.
struct Volumes {
  Volumes(const HostProcess& host, const Case& c)
      : input(makeSet(c, 0)), right(makeSet(c, 1)), target(makeSet(c, -1)), separate(host.add(*input, *right, false)),
        inPlace(host.add(*input, *right, true)) {}
  std::unique_ptr<SharedImageSet> input, right, target;
  std::unique_ptr<Algorithm> separate, inPlace;
};

/// Evicts the volumes from the caches, so that no measurement inherits the data its predecessor
/// left there (a 256^3 volume of one byte fits the last-level cache).
void flushCaches() {
  static ImageBuffer scratch(std::size_t(256) << 20);
  auto* bytes = static_cast<unsigned char*>(scratch.data());
  const int chunks = static_cast<int>(scratch.bytes() / ImageBuffer::kLargeBytes);
  static unsigned char value = 0;
  ++value;
  Threading::forEachChunk(chunks, Threading::hardwareThreads(), [&](int chunk) {
    std::memset(bytes + static_cast<std::size_t>(chunk) * ImageBuffer::kLargeBytes, value, ImageBuffer::kLargeBytes);
  });
}

double timeCompute(Algorithm& algorithm) {
  const auto start = Clock::now();
  algorithm.compute();
  const double ms = since(start);
  algorithm.takeOutput();  // the output is freed outside the timing
  return ms;
}

/// The reference function over every image of the sets (one after the other, as one thread would).
double timeReference(ReferenceFn fn, SharedImageSet& target, const SharedImageSet& left, const SharedImageSet& right) {
  const auto start = Clock::now();
  for (int i = 0; i < target.size(); ++i) fn(target.get(i), left.get(i), right.get(i));
  return since(start);
}

struct Sample {
  std::vector<double> compute, kernel, stream, ratio, kernelToStream, clone;
};

/// The host's copy of the input set, as an out-of-place compute makes it first.
double timeClone(const SharedImageSet& set) {
  const auto start = Clock::now();
  std::unique_ptr<SharedImageSet> copy = set.clone(0);
  const double ms = since(start);
  copy.reset();
  return ms;
}

/// One round of a case: compute, kernel, stream out of place, then the same in place, each
/// with cold caches.
void measureRound(const HostProcess& host, Volumes& v, Sample& separate, Sample& inPlace) {
  auto record = [](Sample& s, double compute, double kernel, double stream) {
    s.compute.push_back(compute);
    s.kernel.push_back(kernel);
    s.stream.push_back(stream);
    s.ratio.push_back(compute / kernel);
    s.kernelToStream.push_back(kernel / stream);
  };
  auto cold = [](auto&& measure) {
    flushCaches();
    return measure();
  };
  const double c1 = cold([&] { return timeCompute(*v.separate); });
  const double k1 = cold([&] { return timeReference(host.kernel, *v.target, *v.input, *v.right); });
  const double s1 = cold([&] { return timeReference(host.stream, *v.target, *v.input, *v.right); });
  record(separate, c1, k1, s1);
  separate.clone.push_back(cold([&] { return timeClone(*v.input); }));
  const double c2 = cold([&] { return timeCompute(*v.inPlace); });
  const double k2 = cold([&] { return timeReference(host.kernel, *v.input, *v.input, *v.right); });
  const double s2 = cold([&] { return timeReference(host.stream, *v.input, *v.input, *v.right); });
  record(inPlace, c2, k2, s2);
}

std::vector<Case> casesNamed(const std::string& list) {
  const std::vector<Case> all = {{"float", Float, 256, 1},
                                 {"double", Double, 256, 1},
                                 {"uint16", UnsignedShort, 256, 1},
                                 {"uint8", UnsignedByte, 256, 1},
                                 {"float-4-images", Float, 256, 4}};
  std::vector<Case> picked;
  std::stringstream names(list);
  std::string name;
  while (std::getline(names, name, ','))
    for (const Case& c : all)
      if (c.name == name) picked.push_back(c);
  if (picked.empty()) throw std::runtime_error("no case named in '" + list + "'");
  return picked;
}

/// Table rows of the volume cases, all cases interleaved round by round after one warm-up round.
void runVolumes(const std::string& list, int rounds) {
  HostProcess host;
  const std::vector<Case> cases = casesNamed(list);
  std::vector<std::unique_ptr<Volumes>> volumes;
  for (const Case& c : cases) volumes.push_back(std::make_unique<Volumes>(host, c));
  std::vector<Sample> separate(cases.size()), inPlace(cases.size());
  for (int r = -1; r < rounds; ++r) {
    for (size_t i = 0; i < cases.size(); ++i) {
      Sample warmSeparate, warmInPlace;
      const bool warm = r < 0;
      measureRound(host, *volumes[i], warm ? warmSeparate : separate[i], warm ? warmInPlace : inPlace[i]);
    }
  }
  std::string values;
  for (size_t i = 0; i < cases.size(); ++i) {
    for (int layout = 0; layout < 2; ++layout) {
      const Sample& s = layout == 0 ? separate[i] : inPlace[i];
      std::cout << "| " << cases[i].name << " | " << (layout == 0 ? "out of place" : "in place") << " | "
                << text(s.compute) << " | " << text(s.kernel) << " | " << text(s.stream) << " | " << text(s.ratio)
                << " | " << text(s.kernelToStream) << " | " << (s.clone.empty() ? "-" : text(s.clone)) << " |\n";
      const std::string key = cases[i].name + (layout == 0 ? "-separate" : "-inplace");
      values += " " + key + "-ratio=" + std::to_string(statsOf(s.ratio).median) + " " + key +
                "-kernel=" + std::to_string(statsOf(s.kernel).median) + " " + key +
                "-compute=" + std::to_string(statsOf(s.compute).median);
    }
  }
  std::cout << "#values" << values << '\n';
}

// ---- fresh-process measurements ------------------------------------------------------------------

const Case kSmall{"float", Float, 32, 1};

/// The fixed cost in a fresh process: the first compute (workers and their team start), then
/// the steady state beside the kernel alone on the same images in the same process, one after
/// the other round by round (a compute runs on its caller's team, as the kernel alone does).
void runFixedCost(int rounds) {
  HostProcess host;
  Volumes v(host, kSmall);
  const double first = timeCompute(*v.separate);
  const double firstInPlace = timeCompute(*v.inPlace);
  const auto start = Clock::now();
  host.kernel(v.target->get(0), v.input->get(0), v.right->get(0));
  const double firstKernel = since(start);
  std::vector<double> separate, inPlace, kernelSeparate, kernelInPlace, ratioSeparate, ratioInPlace;
  for (int r = 0; r < rounds; ++r) {
    separate.push_back(timeCompute(*v.separate));
    kernelSeparate.push_back(timeReference(host.kernel, *v.target, *v.input, *v.right));
    inPlace.push_back(timeCompute(*v.inPlace));
    kernelInPlace.push_back(timeReference(host.kernel, *v.input, *v.input, *v.right));
    ratioSeparate.push_back(separate.back() / kernelSeparate.back());
    ratioInPlace.push_back(inPlace.back() / kernelInPlace.back());
  }
  std::printf("| 32^3 float add, out of place | %.3f | %s | %s | %s |\n", first, text(separate, 3).c_str(),
              text(kernelSeparate, 3).c_str(), text(ratioSeparate, 2).c_str());
  std::printf("| 32^3 float add, in place | %.3f | %s | %s | %s |\n", firstInPlace, text(inPlace, 3).c_str(),
              text(kernelInPlace, 3).c_str(), text(ratioInPlace, 2).c_str());
  std::printf("| 32^3 float add, kernel alone (after both computes) | %.3f | - | - | - |\n", firstKernel);
  std::printf("#values compute=%f kernel=%f ratio=%f ratioInPlace=%f first=%f\n", statsOf(separate).median,
              statsOf(kernelSeparate).median, statsOf(ratioSeparate).median, statsOf(ratioInPlace).median, first);
}

/// Process CPU time over wall time for a run of small computes, back to back and with pauses.
void runCpuOverWall(int computes, int pauseMicroseconds) {
  HostProcess host;
  Volumes v(host, kSmall);
  timeCompute(*v.separate);
  const double cpu = cpuMilliseconds();
  const auto start = Clock::now();
  for (int i = 0; i < computes; ++i) {
    v.separate->compute();
    v.separate->takeOutput();
    if (pauseMicroseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds));
  }
  const double wall = since(start);
  const double used = cpuMilliseconds() - cpu;
  std::printf("| %d computes of 32^3, %s | %.1f | %.1f | %.2f |\n", computes,
              pauseMicroseconds > 0 ? ("pause " + std::to_string(pauseMicroseconds) + " us").c_str() : "back to back",
              wall, used, used / wall);
  std::printf("#values cpu=%f\n", used / wall);
}

long residentKilobytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/// Peak resident memory after one 256^3 float add out of place, against inputs and output.
void runPeakMemory() {
  HostProcess host;
  const long before = residentKilobytes();
  const Case c{"float", Float, 256, 1};
  auto input = makeSet(c, 0);
  auto right = makeSet(c, 1);
  auto algorithm = host.add(*input, *right, false);
  algorithm->compute();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double images = 3.0 * 256 * 256 * 256 * sizeof(float) / (1 << 20);
  const double peak = usage.ru_maxrss / 1024.0;
  std::printf("| 256^3 float add, out of place | %.1f | %.1f | %.1f | %.1f |\n", before / 1024.0, images, peak,
              peak - before / 1024.0 - images);
}

// ---- the pool's queue -----------------------------------------------------------------------------

/// Microseconds per task for `count` empty tasks queued on a pool whose every place is held (four
/// tasks asleep at a gate), from the first push until the wait has seen them all run.
double queuedTaskMicroseconds(int count) {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  Threading::ThreadPool pool(4);
  for (int i = 0; i < 4; ++i)
    pool.enqueue([&] {
      std::unique_lock<std::mutex> lock(mutex);
      opened.wait(lock, [&] { return open; });
    });
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) pool.enqueue([] {});
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
  }
  opened.notify_all();
  pool.waitUntilFinished(std::chrono::milliseconds(0));
  return since(start) * 1e3 / count;
}

/// Time per task at 1000 and 8000 queued, the two interleaved round by round.
void runQueue(int rounds) {
  std::vector<double> thousand, eightThousand, ratio;
  for (int r = -1; r < rounds; ++r) {
    const double a = queuedTaskMicroseconds(1000);
    const double b = queuedTaskMicroseconds(8000);
    if (r < 0) continue;  // warm-up: the workers start
    thousand.push_back(a);
    eightThousand.push_back(b);
    ratio.push_back(b / a);
  }
  std::printf("| empty tasks behind a full pool of 4 | %s | %s | %s |\n", text(thousand, 2).c_str(), text(eightThousand, 2).c_str(),
              text(ratio, 2).c_str());
}

// ---- the pool's workers ---------------------------------------------------------------------------

/// Milliseconds from queuing a task on a pool of its own until it starts, while `jobs` host jobs
/// hold every worker, each asleep at a gate: nobody waits for the task's pool, so it needs a
/// worker beyond those. The jobs that no worker alive could take started workers first.
double spareMilliseconds(int jobs) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool open = false;
  Threading::ThreadPool held(jobs);
  for (int i = 0; i < jobs; ++i)
    held.enqueue([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return started == jobs; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the watchdog's windows end
  Clock::time_point ran;
  bool done = false;
  Threading::ThreadPool other(1);
  const auto queued = Clock::now();
  other.enqueue([&] {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    ran = now;
    done = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done; });
    open = true;
    changed.notify_all();
  }
  held.waitUntilFinished(std::chrono::milliseconds(0));
  other.waitUntilFinished(std::chrono::milliseconds(0));
  return std::chrono::duration<double, std::milli>(ran - queued).count();
}

/// The spare's start with one job per usual worker, then one more job each round (the workers
/// started for the round before are still alive), 28 rounds; repeated `repeats` times, with
/// the workers beyond the usual count ended in between.
void runSpare(int repeats) {
  Threading::ThreadPool warm(Threading::hardwareThreads());
  for (int i = 0; i < Threading::hardwareThreads(); ++i) warm.enqueue([] {});
  warm.waitUntilFinished(std::chrono::milliseconds(0));
  internal::setSpareWorkerIdleTime(std::chrono::milliseconds(200));
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    for (int extra = 0; extra < 28; ++extra) times.push_back(spareMilliseconds(Threading::hardwareThreads() + extra));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the spares end
  }
  const Stats all = statsOf(times);
  std::printf("| %d to %d jobs asleep, %zu tasks | %s | %.2f-%.2f |\n", Threading::hardwareThreads(),
              Threading::hardwareThreads() + 27, times.size(), text(times, 2).c_str(), all.low, all.high);
  std::printf("#values spare=%f\n", all.median);
}

/// Microseconds per task for `count` empty tasks that one worker runs one after the other: they
/// are queued on a pool of one behind a task asleep at a gate, nobody waits for the pool, and
/// the time runs from the gate's opening until the last one ran.
double workerTaskMicroseconds(int count) {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false, holding = false;
  int done = 0;
  Threading::ThreadPool pool(1);
  pool.enqueue([&] {
    std::unique_lock<std::mutex> lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  });
  for (int i = 0; i < count; ++i)
    pool.enqueue([&] {
      std::lock_guard<std::mutex> lock(mutex);
      if (++done == count) changed.notify_all();
    });
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return holding; });
  const auto start = Clock::now();
  open = true;
  changed.notify_all();
  changed.wait(lock, [&] { return done == count; });
  const double us = since(start) * 1e3 / count;
  lock.unlock();
  pool.waitUntilFinished(std::chrono::milliseconds(0));
  return us;
}

/// Microseconds per task for `count` empty tasks queued one at a time on a pool of one that
/// nobody waits for, each once the worker that ran the one before sleeps again: each task wakes
/// a worker, which reads its processors before it runs the task.
double wokenTaskMicroseconds(int count) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ran = false;
  Threading::ThreadPool pool(1);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    pool.enqueue([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ran = true;
      changed.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return ran; });
      ran = false;
    }
    // Nothing is queued: the wait returns once the worker has counted the task done, which it
    // does as it goes to sleep.
    pool.waitUntilFinished(std::chrono::milliseconds(0));
  }
  return since(start) * 1e3 / count;
}

/// What a worker does after each task to keep its processors: read its own.
double affinityReadMicroseconds(int count) {
  cpu_set_t set;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) pthread_getaffinity_np(pthread_self(), sizeof set, &set);
  return since(start) * 1e3 / count;
}

void runWorkerTasks(int rounds) {
  std::vector<double> tasks, woken, reads;
  for (int r = -1; r < rounds; ++r) {
    const double t = workerTaskMicroseconds(4000);
    const double w = wokenTaskMicroseconds(1000);
    const double a = affinityReadMicroseconds(4000);
    if (r < 0) continue;  // warm-up: the workers start
    tasks.push_back(t);
    woken.push_back(w);
    reads.push_back(a);
  }
  std::printf("| empty tasks on a worker | %s | %s | %s |\n", text(tasks, 2).c_str(), text(woken, 2).c_str(),
              text(reads, 3).c_str());
  std::printf("#values task=%f woken=%f read=%f\n", statsOf(tasks).median, statsOf(woken).median,
              statsOf(reads).median);
}

// ---- tasks of one pool that meet --------------------------------------------------------------

/// How the caller waits for the pool whose two tasks meet.
enum class MeetingWait { OwnStack, ForeignStack, OwnStackBesideAComputingThread };

/// Runs `body` on a 256 KiB stack of the heap, as a coroutine runs.
void onAForeignStack(const std::function<void()>& body) {
  static const std::function<void()>* current = nullptr;
  static ucontext_t caller, coroutine;
  std::vector<char> stack(256 * 1024);
  current = &body;
  getcontext(&coroutine);
  coroutine.uc_stack.ss_sp = stack.data();
  coroutine.uc_stack.ss_size = stack.size();
  coroutine.uc_link = &caller;
  makecontext(&coroutine, +[] { (*current)(); }, 0);
  swapcontext(&caller, &coroutine);
}

/// Milliseconds from the moment the first of two tasks of a pool of two fell asleep, waiting for
/// the second, until the second started: the time the pool takes to find the second a thread
/// while every worker runs other work. The first task runs on the caller, or, when the caller
/// waits on a coroutine's stack, on the worker that stands in for it; negative when the first
/// gave up after 10 s.
double meetingMilliseconds(MeetingWait wait) {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  Clock::time_point asleep, second;
  bool gaveUp = false;
  auto task = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (++arrived == 1) {
      asleep = Clock::now();
      gaveUp = !changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
    } else {
      second = Clock::now();
      changed.notify_all();
    }
  };
  Threading::ThreadPool pool(2);
  auto meet = [&] {
    pool.enqueue(task);
    pool.enqueue(task);
    pool.waitUntilFinished(std::chrono::milliseconds(0));
  };
  if (wait == MeetingWait::ForeignStack) onAForeignStack(meet);
  else meet();
  return gaveUp ? -1 : std::chrono::duration<double, std::milli>(second - asleep).count();
}

/// `count` meetings of each kind (`besideAComputingThread` of the last), while host jobs spin on
/// every worker the pool keeps for them: one per processor and the one it starts for tasks that
/// spin. The worker started for each meeting's second task ends before the next meeting.
void runMeetings(int count, int besideAComputingThread) {
  const int jobs = Threading::hardwareThreads() + 1;
  std::atomic<int> spinning{0};
  std::atomic<bool> released{false};
  Threading::ThreadPool spinners(jobs);
  for (int i = 0; i < jobs; ++i)
    spinners.enqueue([&] {
      ++spinning;
      while (!released.load(std::memory_order_relaxed)) {
      }
    });
  while (spinning.load() < jobs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  internal::setSpareWorkerIdleTime(std::chrono::milliseconds(20));
  auto settle = [&] {
    // Only the workers that spin are left: the next meeting's second task needs a new one.
    for (int i = 0; i < 1000 && internal::workersAlive() > jobs; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  const std::pair<MeetingWait, const char*> kinds[] = {
      {MeetingWait::OwnStack, "the caller on its own stack"},
      {MeetingWait::ForeignStack, "the stand-in of a caller on a coroutine's stack"},
      {MeetingWait::OwnStackBesideAComputingThread, "the caller, while a host thread computes"}};
  std::map<MeetingWait, std::vector<double>> times;
  int gaveUp = 0;
  for (int r = 0; r < count; ++r)
    for (const auto& kind : kinds) {
      if (kind.first == MeetingWait::OwnStackBesideAComputingThread && r >= besideAComputingThread) continue;
      settle();
      std::atomic<bool> computing{kind.first == MeetingWait::OwnStackBesideAComputingThread};
      std::thread host([&computing] {
        while (computing.load(std::memory_order_relaxed)) {
        }
      });
      const double ms = meetingMilliseconds(kind.first);
      computing = false;
      host.join();
      if (ms < 0) ++gaveUp;
      else times[kind.first].push_back(ms);
    }
  released = true;
  for (const auto& kind : kinds) {
    const std::vector<double>& t = times[kind.first];
    const Stats all = statsOf(t);
    std::printf("| %s | %zu | %s | %.2f-%.2f |\n", kind.second, t.size(), text(t, 2).c_str(), all.low, all.high);
  }
  if (gaveUp > 0) std::printf("| meetings whose first task gave up after 10 s | %d | | |\n", gaveUp);
}

// ---- the parent: children in fresh processes, under the user's environment or a policy ----------

std::string selfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("cannot find the benchmark program");
  return std::string(path, static_cast<size_t>(n));
}

/// Runs this program with `arguments` under `environment` (a prefix for env(1)) and returns its output.
std::string child(const std::string& environment, const std::string& arguments) {
  const std::string command = "env " + environment + " '" + selfPath() + "' --child " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start " + command);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return output;
}

/// The table rows of a child's output (its value lines left out).
std::string rows(const std::string& output) {
  std::stringstream in(output);
  std::string line, kept;
  while (std::getline(in, line))
    if (line.rfind("#values", 0) != 0) kept += line + '\n';
  return kept;
}

/// The named values a child printed on its value line.
std::map<std::string, double> values(const std::string& output) {
  std::map<std::string, double> found;
  std::stringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#values", 0) != 0) continue;
    std::stringstream fields(line.substr(7));
    std::string field;
    while (fields >> field) {
      const size_t equals = field.find('=');
      if (equals != std::string::npos) found[field.substr(0, equals)] = std::stod(field.substr(equals + 1));
    }
  }
  return found;
}

const char kVolumeHead[] =
    "| volume | layout | compute() ms | kernel ms | stream ms | compute / kernel | kernel / stream | clone ms |\n"
    "|---|---|---|---|---|---|---|---|\n";
const char kFixedHead[] =
    "| 32^3, fresh process | first compute() ms | steady compute() ms | steady kernel ms | compute / kernel |\n"
    "|---|---|---|---|---|\n";
const char kQueueHead[] =
    "| queue | us per task, 1000 queued | us per task, 8000 queued | 8000 / 1000 |\n|---|---|---|---|\n";
const char kSpareHead[] =
    "| a task queued while every worker sleeps in a job | ms to its start, median [p10-p90] | min-max |\n"
    "|---|---|---|\n";
const char kMeetHead[] =
    "| two tasks of a pool of two that meet, the first run by | meetings | ms from its sleep to the second's start, "
    "median [p10-p90] | min-max |\n|---|---|---|---|\n";
const char kTasksHead[] =
    "| worker tasks | us per task, one after another | us per task, each waking the worker | us to read a "
    "thread's processors |\n|---|---|---|---|\n";
const char kCpuHead[] = "| run | wall ms | CPU ms | CPU / wall |\n|---|---|---|---|\n";
const char kMemoryHead[] =
    "| peak memory | before images MiB | inputs + output MiB | peak RSS MiB | peak - before - images MiB |\n"
    "|---|---|---|---|---|\n";

std::string environmentText() {
  std::string text;
  for (const char* name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_NUM_THREADS", "OMP_DYNAMIC", "OMP_PROC_BIND"})
    if (const char* value = std::getenv(name)) text += std::string(text.empty() ? "" : " ") + name + "=" + value;
  return text.empty() ? "none set (the host's defaults apply)" : text;
}

void runTable(int rounds, const std::string& cases) {
  std::cout << "processors " << Threading::hardwareThreads() << ", OpenMP settings: " << environmentText()
            << "\nload average at the start: " << loadAverage() << "\n\n"
            << "Medians of " << rounds << " interleaved rounds, [min-max], each measurement with the caches flushed first;\n"
            << "ratios taken per round.\n\n"
            << kVolumeHead << std::flush;
  std::cout << rows(child("", "volumes " + cases + " " + std::to_string(rounds))) << '\n' << std::flush;
  std::cout << "Fresh process each, as a host starts it; steady state over 200 rounds, [p10-p90].\n\n"
            << kFixedHead << rows(child("", "fixed 200")) << '\n'
            << kCpuHead << rows(child("", "cpu 200 0")) << rows(child("", "cpu 200 1000")) << '\n'
            << kMemoryHead << rows(child("", "memory")) << '\n';
  std::cout << "Fresh process, " << rounds << " rounds after a warm-up, 1000 and 8000 interleaved.\n\n"
            << kQueueHead << rows(child("", "queue " + std::to_string(rounds))) << '\n'
            << kTasksHead << rows(child("", "tasks " + std::to_string(rounds))) << '\n';
  std::cout << "Fresh process, 3 times 28 tasks, each with one more job asleep than the last.\n\n"
            << kSpareHead << rows(child("", "spare 3")) << '\n';
  std::cout << "Fresh process, host jobs spinning on every worker; 30 meetings of each of the first two kinds, "
               "alternately, and 5 of the last.\n\n"
            << kMeetHead << rows(child("", "meet 30 5")) << '\n';
  std::cout << "load average at the end: " << loadAverage() << '\n';
}

/// The idle policies side by side: every policy in fresh processes of its own, the user's
/// settings cleared, all policies once per repetition; medians over the repetitions [min-max].
void runPolicies(int repetitions) {
  const std::string clear = "-u OMP_WAIT_POLICY -u GOMP_SPINCOUNT -u OMP_DYNAMIC -u OMP_NUM_THREADS -u OMP_PROC_BIND";
  const std::vector<std::pair<std::string, std::string>> policies = {
      {"host default", ""},
      {"runtime default", "GOMP_SPINCOUNT=300000"},
      {"passive", "OMP_WAIT_POLICY=passive"},
      {"spin 100", "GOMP_SPINCOUNT=100"},
      {"spin 1000", "GOMP_SPINCOUNT=1000"},
      {"spin 10000", "GOMP_SPINCOUNT=10000"},
      {"dynamic teams", "OMP_DYNAMIC=true"},
      {"teams of 4", "OMP_NUM_THREADS=4"},
      {"teams of 2", "OMP_NUM_THREADS=2"},
  };
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"compute", "32^3 compute() ms"},
      {"kernel", "32^3 kernel ms"},
      {"ratio", "32^3 compute / kernel"},
      {"cpu", "CPU / wall, back to back"},
      {"cpuPaused", "CPU / wall, 1 ms pauses"},
      {"float-separate-ratio", "256^3 float out of place, compute / kernel"},
      {"float-inplace-ratio", "256^3 float in place, compute / kernel"},
      {"float-separate-kernel", "256^3 float kernel ms"},
      {"float-4-images-inplace-compute", "4 x 256^3 in place, compute() ms"},
      {"float-4-images-inplace-ratio", "4 x 256^3 in place, compute / kernels"},
  };
  std::cout << "load average at the start: " << loadAverage() << "\n\n" << std::flush;
  std::map<std::string, std::map<std::string, std::vector<double>>> measured;
  for (int r = 0; r < repetitions; ++r) {
    for (const auto& [name, setting] : policies) {
      const std::string env = clear + " " + setting;
      std::map<std::string, std::vector<double>>& m = measured[name];
      auto take = [&m](const std::string& output, const std::string& rename = "") {
        for (const auto& [key, value] : values(output)) m[rename.empty() ? key : rename].push_back(value);
      };
      take(child(env, "volumes float,float-4-images 5"));
      take(child(env, "fixed 200"));
      take(child(env, "cpu 200 0"));
      take(child(env, "cpu 200 1000"), "cpuPaused");
    }
  }
  std::cout << "| policy | setting |";
  for (const auto& column : columns) std::cout << ' ' << column.second << " |";
  std::cout << "\n|---|---|";
  for (size_t i = 0; i < columns.size(); ++i) std::cout << "---|";
  std::cout << '\n';
  for (const auto& [name, setting] : policies) {
    std::cout << "| " << name << " | " << (setting.empty() ? "-" : setting) << " |";
    for (const auto& column : columns) std::cout << ' ' << text(measured[name][column.first], 3) << " |";
    std::cout << '\n';
  }
  std::cout << "\nload average at the end: " << loadAverage() << '\n';
}

int usage(const char* program) {
  std::cerr << "usage: " << program << " [--rounds N] [--cases float,double,uint16,uint8,float-4-images]\n"
            << "       " << program << " --policies [--repeat N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--child") {
      const std::string& what = args[1];
      auto number = [&](size_t i, int fallback) { return args.size() > i ? std::stoi(args[i]) : fallback; };
      if (what == "volumes" && args.size() >= 3) runVolumes(args[2], number(3, 9));
      else if (what == "fixed") runFixedCost(number(2, 200));
      else if (what == "cpu") runCpuOverWall(number(2, 200), number(3, 0));
      else if (what == "memory") runPeakMemory();
      else if (what == "queue") runQueue(number(2, 9));
      else if (what == "spare") runSpare(number(2, 3));
      else if (what == "tasks") runWorkerTasks(number(2, 9));
      else if (what == "meet") runMeetings(number(2, 30), number(3, 5));
      else return usage(argv[0]);
      return 0;
    }
    int rounds = 9;
    int repeat = 3;
    std::string cases = "float,double,uint16,uint8,float-4-images";
    bool policies = false;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--rounds" && i + 1 < args.size()) rounds = std::max(1, std::stoi(args[++i]));
      else if (args[i] == "--repeat" && i + 1 < args.size()) repeat = std::max(1, std::stoi(args[++i]));
      else if (args[i] == "--cases" && i + 1 < args.size()) cases = args[++i];
      else if (args[i] == "--policies") policies = true;
      else return usage(argv[0]);
    }
    if (policies)
      runPolicies(repeat);
    else
      runTable(rounds, cases);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << '\n';
    return 1;
  }
}
