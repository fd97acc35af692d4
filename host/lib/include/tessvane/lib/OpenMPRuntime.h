#pragma once
// Finding the OpenMP runtime among the loaded objects by its entry points, whatever its file is
// called and however it was loaded.
#include <tessvane/core/StandardLibraryMode.h>

#include <string>
#include <vector>

namespace Tessvane {

/// File of the object that defines the OpenMP runtime's entry points for the library behind
/// `handle` (a dlopen handle: the library itself and what it depends on are searched); empty
/// when it has none. The file may be the library itself, when the runtime is linked into it.
std::string openMPRuntimeFileOf(void* handle);

/// Files of the objects in the process that define the OpenMP runtime's entry points, each
/// once, also those loaded privately (RTLD_LOCAL), which a lookup in the global scope does not see.
std::vector<std::string> openMPRuntimeFiles();

/// True when some object in the process defines the OpenMP runtime's entry points.
bool openMPRuntimeLoaded();

}  // namespace Tessvane
