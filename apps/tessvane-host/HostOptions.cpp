/*
 * Parses the host's own command line, after main has taken the demo options out, into HostOptions:
 * --help or -h sets a flag, --plugins takes the next argument as the folder, and anything else is
 * an error. A folder is required unless help was asked for.
 */
#include "HostOptions.h"

namespace Tessvane {
namespace Host {

bool parseArguments(int argc, const char* const* argv, HostOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Options that take a value read it from the next argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = "option " + argument + " needs a value";
        return false;
      }
      // The ++i makes the outer loop skip the value, so "--plugins --help" takes "--help" as the
      // folder name.
      out = argv[++i];
      return true;
    };
    if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--plugins") {
      if (!value(options.pluginDir)) return false;
    } else {
      error = "unknown argument '" + argument + "'";
      return false;
    }
  }
  if (!options.help && options.pluginDir.empty()) {
    error = "no plugin folder given";
    return false;
  }
  return true;
}

std::string usageText(const std::string& program) {
  return "usage: " + program + " --plugins <dir> [demo options]\n" + kOptionsText;
}

}  // namespace Host
}  // namespace Tessvane
