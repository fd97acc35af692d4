// The built plugin binds its calls to its own functions inside the library: a program that
// defines the same template instances (the kernel tests do) cannot replace the plugin's loops.
#include "DynamicLinking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using plugin_test::DynamicLinking;
using plugin_test::readDynamicLinking;

TEST(SymbolBinding, PluginCallsItsOwnFunctionsWithoutDynamicBinding) {
  DynamicLinking linking;
  ASSERT_TRUE(readDynamicLinking(SORVANTEL_PLUGIN_FILE, linking));
  ASSERT_FALSE(linking.relocatedSymbols.empty()) << "the library still binds to its host at load time";

  // The library's classes and template instances stay exported with default visibility.
  bool algorithmExported = false;
  for (const auto& symbol : linking.symbols)
    algorithmExported |= symbol.definedFunction && symbol.name == "_ZN8Tessvane30SharedImageArithmeticAlgorithm7computeEv";
  EXPECT_TRUE(algorithmExported);

  // A relocation naming a function the library defines would let the loader bind that call to
  // another module's definition of the same symbol, such as a test program's own instance.
  std::vector<std::string> interposable;
  for (std::size_t index : linking.relocatedSymbols)
    if (linking.symbols[index].definedFunction) interposable.push_back(linking.symbols[index].name);
  EXPECT_TRUE(interposable.empty()) << interposable.size() << " calls can be bound elsewhere, the first "
                                    << interposable.front();
}

}  // namespace
