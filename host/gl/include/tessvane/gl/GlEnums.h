#pragma once
// Sampler settings an image leaf offers the GL side, valued with the OpenGL constants.
// Only Nearest and ClampToEdge are used by leaves the engine builds; the rest exist for the setters.

#include <tessvane/core/StandardLibraryMode.h>

namespace Tessvane {
namespace Sorvantel {

enum MagFilter : int {
  Nearest = 9728,  // GL_NEAREST
  Linear = 9729,   // GL_LINEAR
};

enum Wrap : int {
  Repeat = 10497,          // GL_REPEAT
  ClampToBorder = 33069,   // GL_CLAMP_TO_BORDER
  ClampToEdge = 33071,     // GL_CLAMP_TO_EDGE
  MirroredRepeat = 33648,  // GL_MIRRORED_REPEAT
};

}  // namespace Sorvantel
}  // namespace Tessvane
