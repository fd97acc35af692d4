// Keeps a loaded plugin in an object with static storage duration until the process exits: its
// destructor then runs after every function-local static of the host has been destroyed, and
// must still find the factory registry. Exits non-zero when the factories were not removed.
#include <tessvane/lib/AlgorithmFactory.h>
#include <tessvane/lib/FactoryRegistry.h>
#include <tessvane/lib/PluginLoader.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

std::string g_factoryName;  // empty until the plugin is loaded

bool registered(const std::string& factoryName) {
  for (const auto& registration : Tessvane::FactoryRegistry::instance().registrations())
    if (registration.algorithms && registration.algorithms->name() == factoryName) return true;
  return false;
}

// Defined before the handle, so destroyed after it: checks what the handle's destructor left.
struct ExitCheck {
  ~ExitCheck() {
    if (!g_factoryName.empty() && registered(g_factoryName)) {
      std::fputs("the static plugin handle left its factory registered\n", stderr);
      _exit(1);
    }
  }
} g_exitCheck;

std::unique_ptr<Tessvane::LoadedPlugin> g_handle;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <plugin file> <name of its algorithm factory>\n", argv[0]);
    return 2;
  }
  g_handle = Tessvane::loadPlugin(argv[1]);
  g_factoryName = argv[2];
  if (!registered(g_factoryName)) {
    std::fputs("the plugin registered no factory\n", stderr);
    return 1;
  }
  return 0;  // the handle is destroyed during exit
}
