// The OpenMP runtime's defaults for the plugins this process loads.
#include <tessvane/core/Threading.h>

#include <dlfcn.h>

#include <cstdlib>

namespace Tessvane {
namespace Threading {

bool setRuntimeDefaults() {
  // The user's own choice of wait policy or spin count wins.
  if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT")) setenv("OMP_WAIT_POLICY", "passive", 0);
  void* runtime = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (runtime == nullptr) return true;
  dlclose(runtime);
  return false;
}

}  // namespace Threading
}  // namespace Tessvane
