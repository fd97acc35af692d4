#pragma once
// One graphics-path evaluation: the fragment program run over every slice of the target image
// with the operand images uploaded as textures of intensities, the result stored in the
// target's GPU copy.
#include <tessvane/core/Image.h>
#include <tessvane/gl/Program.h>

#include <string>

namespace Tessvane {
namespace GL {
namespace internal {

/// Why an evaluation did not happen; nothing was written then.
struct Declined {
  std::string reason;
  std::string programLog;  ///< the compiler's or linker's log when the program did not build
};

/// Runs `fragmentProgram` (whose samplers and uniforms `arguments` sets; a sampler's address is
/// its SharedImage) over `target` on the process's GL context and stores the result in the
/// target's GPU copy. Returns true when it did; otherwise fills `declined` and writes nothing.
bool evaluate(SharedImage& target, const std::string& fragmentProgram, const Program& arguments, Declined& declined);

}  // namespace internal
}  // namespace GL
}  // namespace Tessvane
