#include <tessvane/lib/FactoryRegistry.h>
#include <tessvane/lib/OpenMPRuntime.h>
#include <tessvane/lib/PluginLoader.h>

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace Tessvane {

PluginDescriptorCheck checkPluginDescriptor(std::string_view text) {
  PluginDescriptorCheck check;
  auto refuse = [&check](std::string why) {
    check.ok = false;
    check.error = std::move(why);
    check.fields.clear();
    return check;
  };

  if (text.substr(0, kPluginDescriptorMagic.size()) != kPluginDescriptorMagic)
    return refuse("descriptor does not start with the plugin magic token");
  std::string_view rest = text.substr(kPluginDescriptorMagic.size());
  if (!rest.empty() && rest.front() != '|') return refuse("descriptor does not start with the plugin magic token");

  // Every field is "|key=value"; the value runs to the next "|" or to the end of the text.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "|"
    const std::size_t end = std::min(rest.find('|'), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos || equals == 0)
      return refuse("malformed descriptor field '" + std::string(field) + "'");
    std::string key(field.substr(0, equals));
    for (const auto& existing : check.fields)
      if (existing.first == key) return refuse("descriptor field '" + key + "' appears twice");
    check.fields.emplace_back(std::move(key), std::string(field.substr(equals + 1)));
  }

  auto value = [&check](std::string_view key) -> const std::string* {
    for (const auto& field : check.fields)
      if (field.first == key) return &field.second;
    return nullptr;
  };
  const std::string* hostVersion = value("hostversion");
  if (hostVersion == nullptr) return refuse("descriptor has no hostversion");
  if (*hostVersion != kHostVersion)
    return refuse("plugin was built for host version " + *hostVersion + ", this host is " + std::string(kHostVersion));
  const std::string* buildFlags = value("buildflags");
  if (buildFlags == nullptr) return refuse("descriptor has no buildflags");
  if (*buildFlags != kHostBuildFlags)
    return refuse("plugin build flags '" + *buildFlags + "' do not match this host's '" +
                  std::string(kHostBuildFlags) + "'");
  check.ok = true;
  return check;
}

namespace {

std::string dlText() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown reason";
}

// Why dlopen refused a library, with what to check when the reason is the usual mismatch of
// standard-library modes: a plugin built with libstdc++'s debug mode names debug-mode types
// (mangled in namespace std::__debug, "St7__debug") in the host functions it calls, and host
// libraries built without it export those functions under other names. The dynamic linker then
// refuses the plugin before its descriptor can be read, so the descriptor check never runs.
std::string loadFailureText(const std::string& path) {
  std::string text = path + ": cannot be loaded: " + dlText();
  if (text.find("undefined symbol") != std::string::npos && text.find("St7__debug") != std::string::npos)
    text += " (a symbol of libstdc++'s debug mode, which the plugin was built with: the host libraries and the "
            "plugin must both be built with _GLIBCXX_DEBUG, the ABI a plugin's descriptor names in its buildflags, " +
            std::string(kHostBuildFlags) + "; check how the host libraries in this process were built)";
  return text;
}

// Resolves a symbol; dlerror tells a missing symbol from one whose value is null.
void* symbol(void* handle, const char* name, const std::string& path) {
  dlerror();
  void* address = dlsym(handle, name);
  const char* error = dlerror();
  if (error != nullptr || address == nullptr)
    throw PluginLoadError(path + ": not a plugin (no symbol " + name + ")");
  return address;
}

// Keeps every OpenMP runtime in the process loaded until the process exits, however it came:
// with a plugin, or with a library a plugin opened later (a back end opened at its first
// compute, closed when it is unloaded). Team threads park inside the runtime between regions
// and leave it only when the thread that owns their team exits; the host's workers keep their
// teams while they live, so the runtime must live as long: unmapped under them, it kills the
// process (at once while they spin, at their next wake-up or signal while they sleep).
// Retiring the workers' teams before an unload instead would need every worker to exit (a team
// is released only when its thread exits) and would cost every later compute a new team. A
// runtime linked into a plugin itself keeps that plugin loaded.
void keepOpenMPRuntimesLoaded() {
  for (const std::string& runtime : openMPRuntimeFiles())
    if (void* pinned = dlopen(runtime.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pinned);
}

}  // namespace

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // A plugin may throw anything; its type is all there is to report.
    std::string type = "unknown type";
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(info->name(), nullptr, nullptr, &status),
                                                  &std::free);
      type = status == 0 && name ? name.get() : info->name();
    }
    return "an exception that is not a std::exception (type " + type + ")";
  }
}

std::unique_ptr<LoadedPlugin> loadPlugin(const std::string& path) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw PluginLoadError(loadFailureText(path));
  // At once: its constructors have run, and may have opened a region, whether it is refused or not.
  keepOpenMPRuntimesLoaded();

  std::unique_ptr<LoadedPlugin> loaded(new LoadedPlugin());
  loaded->m_path = path;
  loaded->m_handle = handle;  // closed by the destructor from here on

  const char* const* descriptorVariable =
      static_cast<const char* const*>(symbol(handle, "tessvanePluginDescriptor", path));
  const char* descriptor = *descriptorVariable;
  if (descriptor == nullptr) throw PluginLoadError(path + ": plugin descriptor is null");
  // Never read beyond the bound, whatever the library claims.
  const std::size_t length = strnlen(descriptor, kMaxPluginDescriptorLength + 1);
  if (length > kMaxPluginDescriptorLength) throw PluginLoadError(path + ": plugin descriptor is too long");
  PluginDescriptorCheck check = checkPluginDescriptor(std::string_view(descriptor, length));
  if (!check.ok) throw PluginLoadError(path + ": " + check.error);
  loaded->m_fields = std::move(check.fields);

  using IdFunction = const char* (*)();
  using CreateFunction = PluginBase* (*)();
  const auto idFunction = reinterpret_cast<IdFunction>(symbol(handle, "tessvanePluginId", path));
  const auto createFunction = reinterpret_cast<CreateFunction>(symbol(handle, "tessvaneCreatePlugin", path));

  const char* id = nullptr;
  try {
    id = idFunction();
  } catch (...) {
    throw PluginLoadError(path + ": reading the plugin id failed: " + currentExceptionText());
  }
  if (id == nullptr) throw PluginLoadError(path + ": plugin id is null");
  const std::size_t idLength = strnlen(id, kMaxPluginDescriptorLength + 1);
  if (idLength > kMaxPluginDescriptorLength) throw PluginLoadError(path + ": plugin id is too long");
  loaded->m_id.assign(id, idLength);

  try {
    loaded->m_plugin = createFunction();
  } catch (...) {
    throw PluginLoadError(path + ": creating the plugin failed: " + currentExceptionText());
  }
  if (loaded->m_plugin == nullptr) throw PluginLoadError(path + ": the plugin could not be created");

  int result = 0;
  try {
    result = loaded->m_plugin->init();
  } catch (...) {
    throw PluginLoadError(path + ": plugin init failed: " + currentExceptionText());
  }
  if (result != 0) throw PluginLoadError(path + ": plugin init returned " + std::to_string(result));
  return loaded;
}

LoadedPlugin::~LoadedPlugin() {
  // Again before the plugin or its library's destructors can close what brought a runtime since.
  // Without memory to look, the library stays loaded rather than risk taking a runtime along.
  bool pinned = true;
  try {
    keepOpenMPRuntimesLoaded();
  } catch (...) {
    pinned = false;
  }
  if (m_plugin != nullptr) {
    // Factories and the plugin run code of the library: gone before it is closed.
    if (const auto* libPlugin = dynamic_cast<const TessvaneLibPlugin*>(m_plugin))
      FactoryRegistry::instance().removeFrom(libPlugin);
    delete m_plugin;
  }
  if (m_handle != nullptr && pinned) dlclose(m_handle);
}

}  // namespace Tessvane
