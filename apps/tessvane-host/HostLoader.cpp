/*
 * Loads every .so file of a folder in sorted name order and keeps each as an owned LoadedPlugin; a
 * failing file becomes an error line and a count instead of stopping the load. It then prints each
 * loaded plugin's identity and the algorithm and controller factories that the registry credits to
 * it. The destructor pops from the back, so the last plugin loaded is unloaded first.
 */
#include "HostLoader.h"

#include <tessvane/lib/AlgorithmController.h>
#include <tessvane/lib/AlgorithmFactory.h>
#include <tessvane/lib/FactoryRegistry.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

namespace Tessvane {
namespace Host {

// Popping one at a time makes the unload order explicit: reverse load order, so a plugin loaded
// later goes before any it was loaded after.
HostLoader::~HostLoader() {
  while (!m_plugins.empty()) m_plugins.pop_back();
}

int HostLoader::loadFolder(const std::string& dir, std::ostream& errors) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  // directory_iterator throws std::filesystem::error when dir cannot be opened; loadFolder does
  // not catch it.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".so") files.push_back(entry.path());
  }
  // Sorting makes the load order, and with it the unload order, independent of the order the
  // directory lists its files.
  std::sort(files.begin(), files.end());

  int failures = 0;
  for (const fs::path& file : files) {
    // Whatever a plugin throws, it is reported with its file and the next file is loaded;
    // loadPlugin has unloaded it by then.
    try {
      m_plugins.push_back(loadPlugin(file.string()));
    } catch (const PluginLoadError& e) {
      errors << "error: " << e.what() << '\n';
      ++failures;
    } catch (...) {
      errors << "error: " << file.string() << ": " << currentExceptionText() << '\n';
      ++failures;
    }
  }
  return failures;
}

void HostLoader::printPlugins(std::ostream& out) const {
  for (const auto& loaded : m_plugins) {
    const PluginBase& plugin = loaded->plugin();
    out << "plugin " << loaded->id() << '\n';
    out << "  file: " << loaded->path() << '\n';
    for (const auto& field : loaded->descriptorFields()) out << "  " << field.first << ": " << field.second << '\n';
    out << "  author: " << plugin.author() << '\n';
    out << "  description: " << plugin.description() << '\n';

    // Registrations are matched by pointer to the TessvaneLibPlugin; for any other plugin the cast
    // gives null and no factory is printed.
    const auto* libPlugin = dynamic_cast<const TessvaneLibPlugin*>(&plugin);
    for (const auto& registration : FactoryRegistry::instance().registrations()) {
      if (libPlugin == nullptr || registration.plugin != libPlugin) continue;
      if (registration.algorithms) {
        out << "  algorithm factory: " << registration.algorithms->name() << '\n';
        for (const auto& descriptor : registration.algorithms->descriptors())
          out << "    " << descriptor.id << "  \"" << descriptor.name << "\"\n";
      }
      if (registration.controllers) out << "  controller factory: " << registration.controllers->name() << '\n';
    }
  }
}

}  // namespace Host
}  // namespace Tessvane
