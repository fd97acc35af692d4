#pragma once
// Command line of the host program.
#include <string>

namespace Tessvane {
namespace Host {

struct HostOptions {
  std::string pluginDir;  ///< --plugins <dir>
  bool help = false;      ///< --help / -h
};

/// Fills options from the arguments; false with error set for anything it does not understand.
bool parseArguments(int argc, const char* const* argv, HostOptions& options, std::string& error);

/// Every option of the program and of its demo, one or two lines each (usage.txt).
extern const char* const kOptionsText;

/// The usage line, then kOptionsText.
std::string usageText(const std::string& program);

}  // namespace Host
}  // namespace Tessvane
