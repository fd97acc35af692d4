#include "RuntimeDefaults.h"

#include <tessvane/lib/OpenMPRuntime.h>

#include <cstdlib>

namespace Tessvane {
namespace Host {

bool setRuntimeDefaults() {
  // The user's own choice of wait policy or spin count wins.
  if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT")) setenv("OMP_WAIT_POLICY", "passive", 0);
  return !openMPRuntimeLoaded();
}

}  // namespace Host
}  // namespace Tessvane
