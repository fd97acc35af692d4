#pragma once
// The graphics device the host's GL assignment runs on: one OpenGL context for the process, made
// without a display (EGL) when first needed.

#include <tessvane/core/StandardLibraryMode.h>

#include <string>

namespace Tessvane {
namespace GL {

/// The renderer of the process's GL context (its GL_RENDERER string); "" when none can be made.
std::string renderer();

/// "" when the process has or can make its GL context, else why it cannot.
std::string contextFailure();

}  // namespace GL
}  // namespace Tessvane
