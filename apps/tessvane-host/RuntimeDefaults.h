#pragma once
// The host program's choice of the OpenMP runtime's settings for the plugins it loads.

namespace Tessvane {
namespace Host {

/// Sets the OpenMP runtime's idle policy for the plugins this process will load, unless the
/// user chose one (OMP_WAIT_POLICY or GOMP_SPINCOUNT): passive waiting, so that idle team
/// members sleep instead of spinning, which burns cores between computes and, when another job
/// takes a spinning member's core, stalls the next region. The runtime reads its environment
/// once, when it is loaded: call this before the first plugin is loaded. Returns false when an
/// OpenMP runtime is already in the process, whatever its file is called and however it was
/// loaded (the setting then comes too late).
bool setRuntimeDefaults();

}  // namespace Host
}  // namespace Tessvane
