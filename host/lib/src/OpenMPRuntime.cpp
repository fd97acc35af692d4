#include <tessvane/lib/OpenMPRuntime.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace Tessvane {

namespace {

// Every OpenMP runtime defines the standard's user routines, whoever made it; the compilers'
// own entry points for a region differ from runtime to runtime.
constexpr char kRuntimeEntryPoint[] = "omp_get_max_threads";

}  // namespace

std::string openMPRuntimeFileOf(void* handle) {
  dlerror();
  void* entry = dlsym(handle, kRuntimeEntryPoint);
  if (entry == nullptr) return {};
  Dl_info info{};
  if (dladdr(entry, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

std::vector<std::string> openMPRuntimeFiles() {
  std::vector<std::string> files;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name != nullptr ? info->dlpi_name : "");
        return 0;
      },
      &files);
  std::vector<std::string> runtimes;
  // Opened again by its own name, each object's handle searches it and what it depends on.
  for (const std::string& file : files) {
    // The program itself has no name here; a null name opens it.
    void* handle = dlopen(file.empty() ? nullptr : file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    std::string runtime = openMPRuntimeFileOf(handle);
    dlclose(handle);
    if (!runtime.empty() && std::find(runtimes.begin(), runtimes.end(), runtime) == runtimes.end())
      runtimes.push_back(std::move(runtime));
  }
  return runtimes;
}

bool openMPRuntimeLoaded() { return !openMPRuntimeFiles().empty(); }

}  // namespace Tessvane
