// tessvane-host: the stand-in host program.
#include "Demo.h"
#include "HostLoader.h"
#include "HostOptions.h"
#include "RuntimeDefaults.h"

#include <exception>
#include <iostream>
#include <vector>

int main(int argc, char** argv) {
  using namespace Tessvane::Host;
  const std::string program = argc > 0 ? argv[0] : "tessvane-host";
  // First of all: the OpenMP runtime that plugins bring reads its settings once, when it is loaded.
  if (!setRuntimeDefaults())
    std::cerr << program << ": the OpenMP runtime was loaded before the host set its defaults\n";

  HostOptions options;
  DemoOptions demo;
  std::string error;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  const bool demoOk = takeDemoArguments(args, demo, error);
  std::vector<const char*> hostArgs{program.c_str()};
  for (const std::string& arg : args) hostArgs.push_back(arg.c_str());
  if (!demoOk || !parseArguments(static_cast<int>(hostArgs.size()), hostArgs.data(), options, error)) {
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
    const int demoResult = runDemo(demo, std::cout, std::cerr);
    return failures == 0 && demoResult == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << '\n';
    return 1;
  } catch (...) {
    // A plugin may throw anything from the demo's calls; report it rather than terminate.
    std::cerr << program << ": an exception that is not a std::exception\n";
    return 1;
  }
}
