// What the lazily computing test plugin's init() does: opens its OpenMP back end (after the
// loader has looked at what the plugin brought), runs one of the back end's regions in a task of
// the host's pool, and keeps the back end open until the plugin is unloaded, when it closes it.
#include <tessvane/core/Threading.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>

namespace {

struct BackEnd {
  ~BackEnd() {
    if (handle != nullptr) dlclose(handle);
  }
  void* handle = nullptr;
} g_backEnd;

}  // namespace

int hostTestPluginInitWork() {
  g_backEnd.handle = dlopen(HOST_TEST_OPENMP_BACK_END, RTLD_NOW | RTLD_LOCAL);
  if (g_backEnd.handle == nullptr) return 1;
  using Region = int (*)();
  const auto region = reinterpret_cast<Region>(dlsym(g_backEnd.handle, "hostTestBackEndRegion"));
  if (region == nullptr) return 2;
  std::atomic<int> members{0};
  Tessvane::Threading::ThreadPool pool(1);
  pool.enqueue([&members, region] { members = region(); });
  pool.waitUntilFinished(std::chrono::milliseconds(0));
  return members.load() > 0 ? 0 : 3;
}
