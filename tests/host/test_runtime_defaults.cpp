// The host program's OpenMP runtime defaults: set before the runtime is loaded, unless the user
// chose; a runtime already loaded is found by its entry points, whatever its file is called.
// Each case runs in a fresh process, as the runtime reads its settings once, when it is loaded.
#include "RuntimeDefaults.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace Tessvane {
namespace {

/// Runs in a fresh process: the user's settings, the host's defaults, then the OpenMP runtime
/// loaded as a plugin brings it, which prints the settings it took.
[[noreturn]] void loadRuntimeAfterDefaults(const char* userWaitPolicy, const char* userSpinCount) {
  auto setOrClear = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  setOrClear("OMP_WAIT_POLICY", userWaitPolicy);
  setOrClear("GOMP_SPINCOUNT", userSpinCount);
  setenv("OMP_DISPLAY_ENV", "verbose", 1);
  if (!Host::setRuntimeDefaults()) std::exit(2);
  if (!dlopen("libgomp.so.1", RTLD_NOW)) std::exit(3);
  std::exit(Host::setRuntimeDefaults() ? 4 : 0);  // once loaded, the runtime is reported too late
}

TEST(RuntimeDefaultsTest, TheRuntimeLoadedAfterwardsTakesThePassiveWaitUnlessTheUserChose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    const char* userWaitPolicy;
    const char* userSpinCount;
    const char* shown;
  };
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, "GOMP_SPINCOUNT = '0'"},
      {"the user's spin count", nullptr, "1234", "GOMP_SPINCOUNT = '1234'"},
      {"the user's wait policy", "active", nullptr, "OMP_WAIT_POLICY = 'ACTIVE'"},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(loadRuntimeAfterDefaults(c.userWaitPolicy, c.userSpinCount), ::testing::ExitedWithCode(0), c.shown)
        << c.what;
}

[[noreturn]] void failWith(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

/// Runs in a fresh process: the host's defaults with no runtime loaded, then an OpenMP runtime
/// loaded privately (RTLD_LOCAL, as a plugin's dependency is), from a copy under a name of no
/// runtime when `renamed`; then the defaults again, which must find that runtime.
[[noreturn]] void loadRuntimePrivatelyBeforeDefaults(const char* file, bool renamed) {
  if (!Host::setRuntimeDefaults()) failWith("an OpenMP runtime was reported before any was loaded");
  std::string loaded = file;
  std::string dir;
  if (renamed) {
    std::string pattern = ::testing::TempDir() + "runtime-defaults-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) failWith("no temporary folder");
    dir = pattern;
    loaded = dir + "/libteamwork.so";
    std::filesystem::copy_file(file, loaded);
  }
  void* runtime = dlopen(loaded.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (runtime == nullptr) failWith(std::string("cannot load ") + loaded + ": " + dlerror());
  if (!dir.empty()) std::filesystem::remove_all(dir);  // mapped already
  if (Host::setRuntimeDefaults()) failWith("the OpenMP runtime loaded from " + loaded + " was not found");
  std::exit(0);
}

TEST(RuntimeDefaultsTest, FindsAPrivatelyLoadedRuntimeWhateverItsFileIsCalled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    const char* file;
    bool renamed;
  };
  const Case cases[] = {
      {"GNU's runtime copied under another name", HOST_TEST_GNU_OPENMP_RUNTIME, true},
      {"LLVM's runtime", "libomp.so.5", false},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(loadRuntimePrivatelyBeforeDefaults(c.file, c.renamed), ::testing::ExitedWithCode(0), "") << c.what;
}

}  // namespace
}  // namespace Tessvane
