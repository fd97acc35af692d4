// A minimal plugin for the loader's tests, built once per way of failing: HOST_TEST_PLUGIN_FAILURE
// names where it throws and what, HOST_TEST_PLUGIN_ID is its id and the name of its factory.
// A build with HOST_TEST_PLUGIN_INIT_WORK also has its init() run hostTestPluginInitWork(), which
// another source of that build defines, and return what it returns.
#include <tessvane/lib/AlgorithmController.h>
#include <tessvane/lib/AlgorithmFactory.h>
#include <tessvane/lib/PluginBase.h>

#include <memory>
#include <stdexcept>
#include <string>

#define HOST_TEST_NEVER 0
#define HOST_TEST_CREATE_THROWS_INT 1
#define HOST_TEST_CREATE_THROWS_STD 2
#define HOST_TEST_INIT_THROWS_OBJECT 3
#define HOST_TEST_INIT_THROWS_STD 4

#if !defined(HOST_TEST_PLUGIN_FAILURE) || !defined(HOST_TEST_PLUGIN_ID)
#error "HOST_TEST_PLUGIN_FAILURE and HOST_TEST_PLUGIN_ID must be defined"
#endif

#ifdef HOST_TEST_PLUGIN_INIT_WORK
int hostTestPluginInitWork();
#endif

namespace {

// Thrown by value: not derived from std::exception, as a plugin may well do.
struct PluginFault {
  int code;
};

class HostTestPlugin : public Tessvane::TessvaneLibPlugin {
 public:
  std::string author() const override { return "loader tests"; }
  std::string description() const override { return "fails as its build says"; }
  int init() override {
    // Registers before failing, so a failed load must take the factory away again.
    registerFactories(std::make_unique<Tessvane::AlgorithmFactory>(HOST_TEST_PLUGIN_ID), nullptr, nullptr);
#if HOST_TEST_PLUGIN_FAILURE == HOST_TEST_INIT_THROWS_OBJECT
    throw PluginFault{3};
#elif HOST_TEST_PLUGIN_FAILURE == HOST_TEST_INIT_THROWS_STD
    throw std::logic_error("init refused");
#elif defined(HOST_TEST_PLUGIN_INIT_WORK)
    return hostTestPluginInitWork();
#else
    return 0;
#endif
  }
};

}  // namespace

extern "C" {

Tessvane::PluginBase* tessvaneCreatePlugin() {
#if HOST_TEST_PLUGIN_FAILURE == HOST_TEST_CREATE_THROWS_INT
  throw 7;
#elif HOST_TEST_PLUGIN_FAILURE == HOST_TEST_CREATE_THROWS_STD
  throw std::runtime_error("create refused");
#else
  return new HostTestPlugin();
#endif
}

const char* tessvanePluginId() { return HOST_TEST_PLUGIN_ID; }

const char* tessvanePluginDescriptor =
    "__TESSVANE_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=";
}
