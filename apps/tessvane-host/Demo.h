#pragma once
// The demonstration the host program runs after loading its plugins: generated volumes, the
// arithmetic algorithm found through the registered factories, every mode configured, computed
// and timed, on the CPU and (with --gpu) on the GL device.
#include <iosfwd>
#include <string>
#include <vector>

namespace Tessvane {
namespace Host {

struct DemoOptions {
  int size = 128;                    ///< --size: edge length of the cubic volumes
  std::vector<std::string> types{"ushort", "float"};  ///< --type: input pixel type(s)
  int mode = -1;                     ///< --mode: one mode (0 to 7 or its label); -1 runs all
  bool gpu = false;                  ///< --gpu: each mode also on the GL device, on images with GPU copies
};

/// Takes the demo's options (with their values) out of args; false with error set for a bad value.
bool takeDemoArguments(std::vector<std::string>& args, DemoOptions& options, std::string& error);

/// Runs the demo on the algorithm the loaded plugins registered (nothing when none did); returns 0
/// on success, 1 when a computation failed (reported to errors).
int runDemo(const DemoOptions& options, std::ostream& out, std::ostream& errors);

}  // namespace Host
}  // namespace Tessvane
