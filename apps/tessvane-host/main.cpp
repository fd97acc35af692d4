// tessvane-host: the stand-in host program.
#include "HostLoader.h"
#include "HostOptions.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  using namespace Tessvane::Host;
  const std::string program = argc > 0 ? argv[0] : "tessvane-host";

  HostOptions options;
  std::string error;
  if (!parseArguments(argc, argv, options, error)) {
    std::cerr << program << ": " << error << '\n' << usageText(program);
    return 2;
  }
  if (options.help) {
    std::cout << usageText(program);
    return 0;
  }

  try {
    HostLoader loader;
    const int failures = loader.loadFolder(options.pluginDir, std::cerr);
    loader.printPlugins(std::cout);
    if (loader.plugins().empty() && failures == 0) std::cout << "no plugins in " << options.pluginDir << '\n';
    return failures == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << '\n';
    return 1;
  }
}
