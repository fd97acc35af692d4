// Host plugin layer: descriptor check, loader errors (also from plugins that throw), unloading
// a plugin whose OpenMP team outlives it (the runtime brought by the plugin or by a back end it
// opened later), the host program's folder loading, the factory registry and its ownership, the registration guard,
// algorithm factories and controllers.
#include <tessvane/core/Log.h>
#include <tessvane/core/Progress.h>
#include <tessvane/lib/Algorithm.h>
#include <tessvane/lib/AlgorithmController.h>
#include <tessvane/lib/AlgorithmFactory.h>
#include <tessvane/lib/FactoryRegistry.h>
#include <tessvane/lib/OpenMPRuntime.h>
#include <tessvane/lib/PluginBase.h>
#include <tessvane/lib/PluginLoader.h>

#include "HostLoader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Tessvane {

// ---- an algorithm and its registration, written the way a plugin writes it ----

namespace {

struct TestAlgorithm : Algorithm {
  void compute() override { m_status = 0; }
};

struct OtherAlgorithm : Algorithm {
  void compute() override {}
};

}  // namespace

template <>
void AlgorithmFactory::registerAlgorithm<TestAlgorithm>(std::string id, std::string name,
                                                        Flags<Descriptor::AlgorithmAttributes> flags,
                                                        std::optional<Properties>) {
  if (!m_name.empty()) id = m_name + "." + id;
  // Accepts data lists with exactly one item.
  m_descriptors.push_back({id, name, flags, false,
                           [](const DataList& data) -> std::unique_ptr<Algorithm> {
                             if (data.size() != 1) return nullptr;
                             return std::make_unique<TestAlgorithm>();
                           },
                           [](const DataList& data) { return data.size() == 1; }});
  m_typeToId[typeid(TestAlgorithm)] = id;
}

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// ---- descriptor check ----

const std::string kGood =
    "__TESSVANE_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=";

struct DescriptorCase {
  const char* label;
  std::string text;
  bool ok;
  std::string errorPart;  // expected inside the error text
};

// Names the case in every test line instead of a byte dump.
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.label; }

class DescriptorCheck : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorCheck, AcceptsOnlyThisHost) {
  const DescriptorCase& c = GetParam();
  const PluginDescriptorCheck check = checkPluginDescriptor(c.text);
  EXPECT_EQ(check.ok, c.ok) << check.error;
  if (c.ok) {
    EXPECT_TRUE(check.error.empty());
  } else {
    EXPECT_NE(check.error.find(c.errorPart), std::string::npos) << check.error;
    EXPECT_TRUE(check.fields.empty());
  }
}

const std::string kMagic = "__TESSVANE_PLUGIN_V2_MAGIC_STRING__";
const std::string kFlags = "buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG";

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorCheck,
    ::testing::Values(
        DescriptorCase{"good", kGood, true, ""},
        DescriptorCase{"fields_in_other_order", kMagic + "|" + kFlags + "|hostversion=4.5.0", true, ""},
        DescriptorCase{"extra_field_kept", kGood + "|vendor=x=y", true, ""},
        DescriptorCase{"empty", "", false, "magic"},
        DescriptorCase{"wrong_magic", "__TESSVANE_PLUGIN_V1_MAGIC_STRING__|hostversion=4.5.0|" + kFlags, false,
                       "magic"},
        DescriptorCase{"magic_cut_short", kMagic.substr(0, 20), false, "magic"},
        DescriptorCase{"magic_run_on", kMagic + "X|hostversion=4.5.0|" + kFlags, false, "magic"},
        DescriptorCase{"magic_only", kMagic, false, "no hostversion"},
        DescriptorCase{"wrong_hostversion", kMagic + "|hostversion=4.5.1|" + kFlags, false, "4.5.1"},
        DescriptorCase{"hostversion_with_suffix", kMagic + "|hostversion=4.5.0 |" + kFlags, false, "host version"},
        DescriptorCase{"wrong_buildflags", kMagic + "|hostversion=4.5.0|buildflags=", false, "build flags"},
        DescriptorCase{"missing_buildflags", kMagic + "|hostversion=4.5.0|pluginversion=1", false, "no buildflags"},
        DescriptorCase{"missing_hostversion", kMagic + "|" + kFlags, false, "no hostversion"},
        DescriptorCase{"duplicate_key", kGood + "|hostversion=4.5.0", false, "twice"},
        DescriptorCase{"field_without_equals", kMagic + "|hostversion=4.5.0|" + kFlags + "|junk", false,
                       "malformed"},
        DescriptorCase{"empty_key", kMagic + "|=4.5.0|hostversion=4.5.0|" + kFlags, false, "malformed"},
        DescriptorCase{"trailing_separator", kGood + "|", false, "malformed"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DescriptorCheckFields, InTextOrder) {
  const PluginDescriptorCheck check = checkPluginDescriptor(kGood);
  ASSERT_TRUE(check.ok);
  EXPECT_EQ(check.fields, (Fields{{"hostversion", "4.5.0"},
                                  {"buildflags", "GLIBCXX_DEBUG:_GLIBCXX_DEBUG"},
                                  {"pluginversion", ""}}));
}

TEST(DescriptorCheckFields, ReadsNothingBeyondTheGivenLength) {
  // The buffer holds a valid descriptor, but the view ends before the build flags.
  const std::string buffer = kMagic + "|hostversion=4.5.0|" + kFlags;
  const std::string_view cut(buffer.data(), buffer.size() - kFlags.size() - 1);
  const PluginDescriptorCheck check = checkPluginDescriptor(cut);
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.error.find("no buildflags"), std::string::npos) << check.error;
}

// ---- loader errors ----

std::string libraryOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

void expectLoadError(const std::string& path, const std::string& part) {
  try {
    loadPlugin(path);
    ADD_FAILURE() << path << " was loaded";
  } catch (const PluginLoadError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_NE(what.find(part), std::string::npos) << what;
  }
}

TEST(PluginLoader, RefusesFilesThatAreNotPlugins) {
  expectLoadError("/nonexistent/libNothing.so", "cannot be loaded");

  const std::string text = ::testing::TempDir() + "not_a_library.so";
  std::ofstream(text) << "plain text\n";
  expectLoadError(text, "cannot be loaded");
  std::remove(text.c_str());

  // A real shared library without the plugin symbols: the host's own core library.
  const std::string core = libraryOf(reinterpret_cast<const void*>(&Log::log));
  ASSERT_FALSE(core.empty());
  expectLoadError(core, "not a plugin (no symbol tessvanePluginDescriptor)");
}

// ---- plugins whose create function or init throws ----

std::string testPluginFile(const std::string& variant) {
  return std::string(HOST_TEST_PLUGIN_DIR) + "/libHostTest" + variant + ".so";
}

bool factoryRegistered(const std::string& name) {
  for (const auto& r : FactoryRegistry::instance().registrations())
    if (r.algorithms && r.algorithms->name() == name) return true;
  return false;
}

bool libraryStillLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

struct ThrowingPluginCase {
  const char* variant;
  const char* failure;  // expected in the error text after the file name
};

void PrintTo(const ThrowingPluginCase& c, std::ostream* os) { *os << c.variant; }

class ThrowingPlugin : public ::testing::TestWithParam<ThrowingPluginCase> {};

TEST_P(ThrowingPlugin, IsReportedWithItsFileAndUnloaded) {
  const ThrowingPluginCase& c = GetParam();
  const std::string path = testPluginFile(c.variant);
  expectLoadError(path, c.failure);
  EXPECT_FALSE(factoryRegistered(std::string("HostTest.") + c.variant)) << "what init registered stays";
  EXPECT_FALSE(libraryStillLoaded(path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThrowingPlugin,
    ::testing::Values(
        ThrowingPluginCase{"CreateThrowsInt",
                           "creating the plugin failed: an exception that is not a std::exception (type int)"},
        ThrowingPluginCase{"CreateThrowsStd", "creating the plugin failed: create refused"},
        ThrowingPluginCase{"InitThrowsObject",
                           "plugin init failed: an exception that is not a std::exception (type "
                           "(anonymous namespace)::PluginFault)"},
        ThrowingPluginCase{"InitThrowsStd", "plugin init failed: init refused"}),
    [](const auto& info) { return std::string(info.param.variant); });

TEST(PluginLoader, UnloadingRemovesWhatThePluginRegistered) {
  const std::string path = testPluginFile("Good");
  std::unique_ptr<LoadedPlugin> loaded = loadPlugin(path);
  EXPECT_EQ(loaded->id(), "HostTest.Good");
  EXPECT_TRUE(factoryRegistered("HostTest.Good"));
  loaded.reset();
  EXPECT_FALSE(factoryRegistered("HostTest.Good"));
  EXPECT_FALSE(libraryStillLoaded(path));
}

// ---- a plugin whose OpenMP team outlives its unload ----

std::atomic<int> signalsHandled{0};

void countSignal(int) { signalsHandled.fetch_add(1); }

/// Whether thread `tid` of this process blocks `signal`, so that it would never handle it.
bool threadBlocks(const std::string& tid, int signal) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
  return false;
}

/// Has every thread of the process that takes signals run a handler that does nothing, and
/// returns when each has: a thread left in code that is gone dies as the handler returns to it.
void signalEveryThread() {
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: an interrupted wait returns to its code
  const int before = signalsHandled.load();
  int sent = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = entry.path().filename();
    if (threadBlocks(tid, SIGUSR1)) continue;  // a sanitizer's own thread
    if (syscall(SYS_tgkill, getpid(), std::stoi(tid), SIGUSR1) == 0) ++sent;
  }
  while (signalsHandled.load() < before + sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

[[noreturn]] void failWith(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

/// After an unload: lets the teams that outlived it fall asleep, has every thread handle a
/// signal, loads the plugin at `path` again (which opens a region again) and exits 0.
[[noreturn]] void signalEveryThreadThenLoadAgain(const std::string& path) {
  // Long enough for the team to stop spinning (for 200 ms at most by default) and sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  signalEveryThread();
  loadPlugin(path).reset();
  std::exit(0);
}

/// Runs in a fresh process, with the OpenMP runtime's own idle waiting (team members spin for a
/// while, then sleep): loads the plugin, whose init() opens a region of four threads in a task
/// of the host's pool, unloads it, checks what stays mapped, has every thread handle a signal,
/// then loads the plugin again, which opens a region again.
[[noreturn]] void unloadWhileTheTeamWaits(const std::string& path) {
  unsetenv("OMP_WAIT_POLICY");
  unsetenv("GOMP_SPINCOUNT");
  if (openMPRuntimeLoaded()) failWith("the test program has an OpenMP runtime of its own: no unload can take it");
  std::string runtime;
  {
    std::unique_ptr<LoadedPlugin> loaded = loadPlugin(path);
    void* plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (plugin == nullptr) failWith("the plugin is not loaded");
    runtime = libraryOf(dlsym(plugin, "omp_get_max_threads"));
    dlclose(plugin);
  }
  if (runtime.empty() || runtime == path) failWith("the plugin uses no OpenMP runtime of its own file");
  if (libraryStillLoaded(path)) failWith("the plugin is still mapped after its unload");
  if (!libraryStillLoaded(runtime)) failWith("the OpenMP runtime " + runtime + " went with the plugin");
  signalEveryThreadThenLoadAgain(path);
}

/// Runs in a fresh process, as above, with a plugin that brings no OpenMP runtime: its init()
/// opens a back end that does, after the loader has looked at the plugin, and runs the back
/// end's region in a task of the host's pool; the plugin closes the back end when it is unloaded.
[[noreturn]] void unloadAfterTheBackEndBroughtTheRuntime(const std::string& path, const std::string& backEnd) {
  unsetenv("OMP_WAIT_POLICY");
  unsetenv("GOMP_SPINCOUNT");
  if (openMPRuntimeLoaded()) failWith("the test program has an OpenMP runtime of its own: no unload can take it");
  loadPlugin(path).reset();
  if (libraryStillLoaded(path)) failWith("the plugin is still mapped after its unload");
  if (libraryStillLoaded(backEnd)) failWith("the plugin's back end is still mapped after the plugin's unload");
  if (!openMPRuntimeLoaded()) failWith("the OpenMP runtime went with the plugin's back end");
  signalEveryThreadThenLoadAgain(path);
}

struct OpenMPUnloadCase {
  const char* name;
  void (*run)();
};

void PrintTo(const OpenMPUnloadCase& c, std::ostream* os) { *os << c.name; }

class UnloadingAnOpenMPPlugin : public ::testing::TestWithParam<OpenMPUnloadCase> {};

TEST_P(UnloadingAnOpenMPPlugin, LeavesNoThreadInUnmappedCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GetParam().run(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    HowTheRuntimeArrived, UnloadingAnOpenMPPlugin,
    ::testing::Values(OpenMPUnloadCase{"WithThePlugin", [] { unloadWhileTheTeamWaits(HOST_TEST_OPENMP_PLUGIN); }},
                      OpenMPUnloadCase{"WithABackEndOpenedAfterLoad",
                                       [] {
                                         unloadAfterTheBackEndBroughtTheRuntime(HOST_TEST_LAZY_OPENMP_PLUGIN,
                                                                                HOST_TEST_OPENMP_BACK_END);
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostLoader, FolderLoadingReportsEachFailingFileAndGoesOn) {
  std::ostringstream errors;
  {
    Host::HostLoader loader;
    EXPECT_EQ(loader.loadFolder(HOST_TEST_PLUGIN_DIR, errors), 4) << errors.str();
    ASSERT_EQ(loader.plugins().size(), 1u);
    EXPECT_EQ(loader.plugins()[0]->id(), "HostTest.Good");
    EXPECT_TRUE(factoryRegistered("HostTest.Good"));
    for (const char* variant : {"CreateThrowsInt", "CreateThrowsStd", "InitThrowsObject", "InitThrowsStd"}) {
      EXPECT_NE(errors.str().find("error: " + testPluginFile(variant) + ": "), std::string::npos)
          << variant << " not reported in:\n" << errors.str();
      EXPECT_FALSE(factoryRegistered(std::string("HostTest.") + variant)) << variant;
    }
  }
  EXPECT_FALSE(factoryRegistered("HostTest.Good")) << "the loader unloads at its end";
}

// ---- registry ----

int g_factoriesDestroyed = 0;

struct CountedFactory : AlgorithmFactory {
  using AlgorithmFactory::AlgorithmFactory;
  ~CountedFactory() override { ++g_factoriesDestroyed; }
};

struct CountedControllerFactory : AlgorithmControllerFactory {
  using AlgorithmControllerFactory::AlgorithmControllerFactory;
  ~CountedControllerFactory() override { ++g_factoriesDestroyed; }
};

struct TestPlugin : TessvaneLibPlugin {
  std::string author() const override { return "a"; }
  std::string description() const override { return "d"; }
  int init() override {
    registerFactories(std::make_unique<CountedFactory>("First"), std::make_unique<CountedControllerFactory>("First"),
                      nullptr);
    registerFactories(std::make_unique<CountedFactory>("Second"), nullptr, nullptr);
    return 0;
  }
};

std::vector<const FactoryRegistry::Registration*> registrationsOf(const TessvaneLibPlugin& plugin) {
  std::vector<const FactoryRegistry::Registration*> mine;
  for (const auto& r : FactoryRegistry::instance().registrations())
    if (r.plugin == &plugin) mine.push_back(&r);
  return mine;
}

TEST(FactoryRegistry, KeepsRegistrationsInCallOrderAndOwnsThem) {
  TestPlugin plugin;
  EXPECT_TRUE(plugin.dependencies().empty());
  g_factoriesDestroyed = 0;
  ASSERT_EQ(plugin.init(), 0);
  EXPECT_EQ(g_factoriesDestroyed, 0) << "the registry keeps what it was given";
  const auto mine = registrationsOf(plugin);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]->algorithms->name(), "First");
  EXPECT_EQ(mine[0]->controllers->name(), "First");
  EXPECT_EQ(mine[0]->annotations, nullptr);
  EXPECT_EQ(mine[1]->algorithms->name(), "Second");
  EXPECT_EQ(mine[1]->controllers, nullptr);

  FactoryRegistry::instance().removeFrom(&plugin);
  EXPECT_TRUE(registrationsOf(plugin).empty());
  EXPECT_EQ(g_factoriesDestroyed, 3);
}

// ---- registration guard ----

const char* testId() { return "Test.Guard"; }

TEST(PluginAutoRegistrationGuard, ListsIdWhileAlive) {
  auto count = [] {
    const auto ids = PluginAutoRegistrationGuard::loadedPluginIds();
    return std::count(ids.begin(), ids.end(), std::string("Test.Guard"));
  };
  {
    PluginAutoRegistrationGuard outer(&testId);
    {
      PluginAutoRegistrationGuard inner(&testId);
      EXPECT_EQ(count(), 2);
    }
    EXPECT_EQ(count(), 1);
  }
  EXPECT_EQ(count(), 0);
}

// ---- algorithm factory ----

TEST(AlgorithmFactory, RegistersLooksUpAndFiltersByCompatibility) {
  AlgorithmFactory factory("Test");
  factory.registerAlgorithm<TestAlgorithm>("Algo", "Menu;Algo", {}, std::nullopt);
  EXPECT_EQ(factory.name(), "Test");
  ASSERT_EQ(factory.descriptors().size(), 1u);
  EXPECT_EQ(factory.typeToId().at(typeid(TestAlgorithm)), "Test.Algo");
  ASSERT_NE(factory.algorithmDescriptor("Test.Algo"), nullptr);
  EXPECT_EQ(factory.algorithmDescriptor("Algo"), nullptr);

  Data item;
  const DataList one{&item};
  const DataList two{&item, &item};
  EXPECT_EQ(factory.compatibleDescriptors(one).size(), 1u);
  EXPECT_TRUE(factory.compatibleDescriptors(two).empty());
  EXPECT_TRUE(factory.compatibleIoDescriptors(one).empty());
  EXPECT_TRUE(factory.ioAlgorithmDescriptors().empty());
  EXPECT_NE(factory.instantiateAlgorithm("Test.Algo", one), nullptr);
  EXPECT_EQ(factory.instantiateAlgorithm("Test.Algo", two), nullptr);
  EXPECT_EQ(factory.instantiateAlgorithm("Test.Unknown", one), nullptr);
  EXPECT_EQ(factory.instantiateIoAlgorithm("Test.Algo", one), nullptr);
}

TEST(AlgorithmFactory, FrontFactoryComesFirst) {
  AlgorithmFactory back("Back");
  back.registerAlgorithm<TestAlgorithm>("Algo", "Algo", {}, std::nullopt);
  AlgorithmFactory front("Front");
  front.registerAlgorithm<TestAlgorithm>("Algo", "Algo", {}, std::nullopt);
  back.addAlgorithmFactoryToFront(front);
  const auto all = back.algorithmDescriptors();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "Front.Algo");
  EXPECT_EQ(all[1].id, "Back.Algo");
}

// ---- algorithm and controllers ----

TEST(Algorithm, BaseDefaultsAndFactoryInfo) {
  TestAlgorithm algorithm;
  EXPECT_EQ(algorithm.status(), Algorithm::NotComputed);
  EXPECT_FALSE(algorithm.survivesDataDeletion());
  EXPECT_EQ(algorithm.takeOutput().size(), 0);
  Progress progress;
  algorithm.setProgress(&progress);
  EXPECT_EQ(algorithm.progress(), &progress);
  Data item;
  algorithm.setFactoryInfo(Algorithm::FactoryInfo("Test.Algo", "Algo", DataList{&item}));
  EXPECT_EQ(algorithm.factoryInfo().id, "Test.Algo");
  EXPECT_EQ(algorithm.factoryInfo().displayName, "Algo");
  EXPECT_EQ(algorithm.factoryInfo().data.size(), 1);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
}

TEST(AlgorithmController, DefaultsAndReadBack) {
  AlgorithmControllerFactory factory("Test");
  TestAlgorithm algorithm;
  EXPECT_EQ(factory.name(), "Test");
  EXPECT_EQ(factory.create(&algorithm), nullptr);
  EXPECT_TRUE(factory.compatibleDataControllers(DataList{}).empty());
  DefaultAlgorithmController controller(&algorithm, QString(""), true, false);
  EXPECT_EQ(controller.algorithm(), &algorithm);
  EXPECT_TRUE(controller.title().isEmpty());
  EXPECT_TRUE(controller.showParameters());
  EXPECT_FALSE(controller.showCompute());
}

}  // namespace
}  // namespace Tessvane
