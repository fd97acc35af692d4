#pragma once
// Loading plugin libraries: the descriptor check, the entry points, and unloading.
#include <tessvane/lib/PluginBase.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tessvane {

/// Token every plugin descriptor starts with.
inline constexpr std::string_view kPluginDescriptorMagic = "__TESSVANE_PLUGIN_V2_MAGIC_STRING__";
/// What this host accepts in the descriptor.
inline constexpr std::string_view kHostVersion = "4.5.0";
inline constexpr std::string_view kHostBuildFlags = "GLIBCXX_DEBUG:_GLIBCXX_DEBUG";
/// Longest descriptor text read; a longer one (or one without its terminating NUL) is refused.
inline constexpr std::size_t kMaxPluginDescriptorLength = 4096;

struct PluginDescriptorCheck {
  bool ok = false;
  std::string error;  ///< why the text was refused; empty when ok
  std::vector<std::pair<std::string, std::string>> fields;  ///< key=value fields in text order
};

/// Parses and checks a descriptor: the magic token, then "|"-separated key=value fields with
/// non-empty, unique keys; hostversion and buildflags must be present and equal this host's.
/// Fields with other keys are kept and not judged.
PluginDescriptorCheck checkPluginDescriptor(std::string_view text);

class PluginLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One loaded plugin library. Destroying it destroys the factories the plugin registered,
/// then the plugin object, then unloads the library. Every OpenMP runtime loaded when a plugin
/// is loaded or unloaded stays loaded for the life of the process (teams of the host's threads
/// wait inside it): the one the library brings, and one that a library the plugin opened later
/// brought, even when the plugin closes that library as it is unloaded.
class LoadedPlugin {
 public:
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  const std::string& path() const { return m_path; }
  const std::string& id() const { return m_id; }
  const std::vector<std::pair<std::string, std::string>>& descriptorFields() const { return m_fields; }
  PluginBase& plugin() const { return *m_plugin; }

 private:
  friend std::unique_ptr<LoadedPlugin> loadPlugin(const std::string& path);
  LoadedPlugin() = default;

  std::string m_path;
  std::string m_id;
  std::vector<std::pair<std::string, std::string>> m_fields;
  void* m_handle = nullptr;
  PluginBase* m_plugin = nullptr;
};

/// Opens the library at path, checks its descriptor, creates the plugin and calls its init().
/// Throws PluginLoadError with the reason (the library is closed again) when any step fails,
/// also when the plugin's code throws something that is not a std::exception.
std::unique_ptr<LoadedPlugin> loadPlugin(const std::string& path);

/// Text for the exception being handled: what() of a std::exception, otherwise its type.
/// Only to be called inside a catch block.
std::string currentExceptionText();

}  // namespace Tessvane
