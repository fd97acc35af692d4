// The built plugin library as a host sees it: plain exported symbols, the descriptor, the
// factories init() registers, a computation between load, unload (which leaves a library
// built by g++ mapped) and load again, and the plugin as `cmake --install` lays it out.
#include <tessvane/core/Data.h>
#include <tessvane/core/Properties.h>
#include <tessvane/core/SharedImageSet.h>
#include <tessvane/lib/AlgorithmController.h>
#include <tessvane/lib/AlgorithmFactory.h>
#include <tessvane/lib/FactoryRegistry.h>
#include <tessvane/lib/PluginLoader.h>

#include "DynamicLinking.h"
#include "fixtures/ImageFixtures.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace Tessvane {
namespace {

const char kDescriptor[] =
    "__TESSVANE_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=";

bool pluginIdLoaded() {
  const auto ids = PluginAutoRegistrationGuard::loadedPluginIds();
  return std::find(ids.begin(), ids.end(), "Tessvane.Sorvantel") != ids.end();
}

const FactoryRegistry::Registration* registrationOf(const LoadedPlugin& loaded) {
  const auto* plugin = dynamic_cast<const TessvaneLibPlugin*>(&loaded.plugin());
  for (const auto& registration : FactoryRegistry::instance().registrations())
    if (registration.plugin == plugin) return &registration;
  return nullptr;
}

TEST(PluginExports, SymbolsHavePlainNamesAndExactTexts) {
  void* handle = dlopen(SORVANTEL_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* create = dlsym(handle, "tessvaneCreatePlugin");
  void* idFunction = dlsym(handle, "tessvanePluginId");
  void* descriptor = dlsym(handle, "tessvanePluginDescriptor");
  ASSERT_NE(create, nullptr);
  ASSERT_NE(idFunction, nullptr);
  ASSERT_NE(descriptor, nullptr);

  const char* id = reinterpret_cast<const char* (*)()>(idFunction)();
  EXPECT_STREQ(id, "Tessvane.Sorvantel");
  EXPECT_EQ(id, reinterpret_cast<const char* (*)()>(idFunction)()) << "one static text";
  EXPECT_STREQ(*static_cast<const char* const*>(descriptor), kDescriptor);
  // The guard lists the plugin while the library is loaded.
  EXPECT_TRUE(pluginIdLoaded());

  PluginBase* plugin = reinterpret_cast<PluginBase* (*)()>(create)();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->author(), "Tessvane GmbH");
  EXPECT_EQ(plugin->description(), "Plugin for performing arithmetic operations on images");
  EXPECT_TRUE(plugin->dependencies().empty());
  auto* libPlugin = dynamic_cast<TessvaneLibPlugin*>(plugin);
  ASSERT_NE(libPlugin, nullptr);
  ApplicationController application;
  libPlugin->setApplicationController(application);
  delete plugin;  // never initialised: nothing registered
  EXPECT_EQ(dlclose(handle), 0);
}

TEST(PluginExports, InitRegistersAlgorithmFactoryFirst) {
  std::unique_ptr<LoadedPlugin> loaded = loadPlugin(SORVANTEL_PLUGIN_FILE);
  EXPECT_EQ(loaded->id(), "Tessvane.Sorvantel");
  const FactoryRegistry::Registration* registration = registrationOf(*loaded);
  ASSERT_NE(registration, nullptr);
  ASSERT_NE(registration->algorithms, nullptr);
  ASSERT_NE(registration->controllers, nullptr);
  EXPECT_EQ(registration->annotations, nullptr);
  EXPECT_EQ(registration->algorithms->name(), "Sorvantel");
  EXPECT_EQ(registration->controllers->name(), "Sorvantel");
  ASSERT_EQ(registration->algorithms->descriptors().size(), 1u);
  EXPECT_EQ(registration->algorithms->descriptors()[0].id, "Sorvantel.SharedImageArithmetic");
}

// Creates the algorithm through the registered factory, adds 2.5 to a float volume of 12
// slices (more than the single-thread limit of 8) and checks every voxel.
void computeThroughFactory(const FactoryRegistry::Registration& registration) {
  const int w = 5, h = 4, s = 12;
  auto volume = Fixtures::makeImage<float>(w, h, s, 1, Fixtures::ramp<float>(w * h * s, 0.f, 0.5f));
  auto input = Fixtures::makeSet({volume});
  DataList data{input.get()};
  const AlgorithmFactory& factory = *registration.algorithms;
  const auto compatible = factory.compatibleDescriptors(data);
  ASSERT_EQ(compatible.size(), 1u);
  std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm(compatible[0].id, data);
  ASSERT_NE(algorithm, nullptr);
  EXPECT_NE(registration.controllers->create(algorithm.get()), nullptr);

  Properties p;
  p.setParam("mode", 0);
  p.setParam("rightHandSide", 2.5f);
  algorithm->configure(&p);
  algorithm->compute();
  EXPECT_EQ(algorithm->status(), 0);
  OwningDataList output = algorithm->takeOutput();
  ASSERT_EQ(output.size(), 1);
  auto* result = dynamic_cast<SharedImageSet*>(output.at(0));
  ASSERT_NE(result, nullptr);
  const std::vector<float> values = Fixtures::pixels<float>(*result->get(0));
  ASSERT_EQ(values.size(), static_cast<size_t>(w * h * s));
  for (size_t i = 0; i < values.size(); ++i) ASSERT_FLOAT_EQ(values[i], 0.5f * i + 2.5f) << "voxel " << i;
}

bool libraryMapped(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Closing the library built by g++ does not unmap it: g++ gives the function-local statics of
// inline functions (the plugin's own and those of the debug standard library) unique symbols,
// which mark the library as not deletable. clang gives them none, and there the library goes.
// Either way an unload takes the plugin's registrations away, and loading it again registers
// and computes; its id is listed as long as the library stays mapped.
#if defined(__clang__)
constexpr bool kClosedPluginStaysMapped = false;
#else
constexpr bool kClosedPluginStaysMapped = true;
#endif

TEST(PluginExports, UnloadLeavesTheLibraryMappedWhereItHasUniqueSymbolsAndLoadingAgainComputes) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<LoadedPlugin> loaded = loadPlugin(SORVANTEL_PLUGIN_FILE);
    EXPECT_TRUE(pluginIdLoaded());
    const FactoryRegistry::Registration* registration = registrationOf(*loaded);
    ASSERT_NE(registration, nullptr);
    computeThroughFactory(*registration);
    loaded.reset();
    for (const auto& other : FactoryRegistry::instance().registrations())
      EXPECT_TRUE(other.algorithms == nullptr || other.algorithms->name() != "Sorvantel");
    EXPECT_EQ(libraryMapped(SORVANTEL_PLUGIN_FILE), kClosedPluginStaysMapped);
    EXPECT_EQ(pluginIdLoaded(), kClosedPluginStaysMapped) << "the id is listed while the library is mapped";
  }
}

// The build installed into a fresh prefix: the plugin library alone, in the plugin folder, with no
// library search path (nothing of the build tree); the host's loader takes it from there and it
// computes.
TEST(PluginInstall, InstallsOnlyThePluginIntoThePluginFolderAndItLoadsFromThere) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "sorvantel-install-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path prefix = pattern;
  struct RemoveAtEnd {
    fs::path path;
    ~RemoveAtEnd() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removeAtEnd{prefix};

  const std::string command = "\"" SORVANTEL_CMAKE_COMMAND "\" --install \"" SORVANTEL_BINARY_DIR "\" --prefix \"" +
                              prefix.string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  std::set<std::string> installed;
  for (const auto& entry : fs::recursive_directory_iterator(prefix))
    if (!entry.is_directory()) installed.insert(entry.path().lexically_relative(prefix).string());
  const std::string plugin = (fs::path(SORVANTEL_INSTALL_PLUGIN_DIR) / "libTessvaneSorvantel.so").string();
  EXPECT_EQ(installed, std::set<std::string>{plugin});
  const std::string path = (prefix / plugin).string();

  plugin_test::DynamicLinking linking;
  ASSERT_TRUE(plugin_test::readDynamicLinking(path, linking));
  EXPECT_TRUE(linking.searchPaths.empty()) << "first search path: " << linking.searchPaths.front();

  std::unique_ptr<LoadedPlugin> loaded = loadPlugin(path);
  EXPECT_EQ(loaded->id(), "Tessvane.Sorvantel");
  const FactoryRegistry::Registration* registration = registrationOf(*loaded);
  ASSERT_NE(registration, nullptr);
  computeThroughFactory(*registration);
}

}  // namespace
}  // namespace Tessvane
