#pragma once
// Loads the plugins of a folder and reports what they registered with the host.
#include <tessvane/lib/PluginLoader.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Tessvane {
namespace Host {

class HostLoader {
 public:
  HostLoader() = default;
  /// Unloads in reverse load order.
  ~HostLoader();
  HostLoader(const HostLoader&) = delete;
  HostLoader& operator=(const HostLoader&) = delete;

  /// Loads every *.so file of dir in name order; a file that fails, whatever it throws, is
  /// reported to errors with its path and skipped. Returns the number of failures; throws when
  /// dir cannot be listed.
  int loadFolder(const std::string& dir, std::ostream& errors);

  const std::vector<std::unique_ptr<LoadedPlugin>>& plugins() const { return m_plugins; }

  /// Id, descriptor fields, author, description and registered algorithms of each plugin.
  void printPlugins(std::ostream& out) const;

 private:
  std::vector<std::unique_ptr<LoadedPlugin>> m_plugins;
};

}  // namespace Host
}  // namespace Tessvane
