// What the host's loader says when the dynamic linker refuses a library: its own text always, and
// what to check when the missing symbol belongs to libstdc++'s debug mode, the usual sign of host
// libraries built without the mode the plugin was built with.
#include <tessvane/lib/PluginLoader.h>

#include <gtest/gtest.h>

#include <string>

namespace Tessvane {
namespace {

struct UnresolvedCase {
  const char* name;
  const char* library;
  const char* symbol;  ///< the missing function's mangled name, as the dynamic linker gives it
  bool namesTheDebugMode;
};

void PrintTo(const UnresolvedCase& c, std::ostream* os) { *os << c.name; }

class UnresolvedHostFunction : public ::testing::TestWithParam<UnresolvedCase> {};

TEST_P(UnresolvedHostFunction, RefusalKeepsTheLinkersTextAndNamesTheDebugModeOnlyForItsSymbols) {
  const UnresolvedCase& c = GetParam();
  std::string message;
  try {
    loadPlugin(c.library);
    FAIL() << "a library with an unresolved symbol was loaded";
  } catch (const PluginLoadError& e) {
    message = e.what();
  }
  EXPECT_EQ(message.rfind(std::string(c.library) + ": cannot be loaded: ", 0), 0u) << message;
  EXPECT_NE(message.find(std::string("undefined symbol: ") + c.symbol), std::string::npos) << message;
  const std::string hint = "the host libraries and the plugin must both be built with _GLIBCXX_DEBUG";
  EXPECT_EQ(message.find(hint) != std::string::npos, c.namesTheDebugMode) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, UnresolvedHostFunction,
    ::testing::Values(UnresolvedCase{"DebugModeContainer", UNRESOLVED_DEBUG_MODE_LIBRARY,
                                     "_Z28hostFunctionNoLibraryDefinesRKNSt7__debug6vectorIiSaIiEEE", true},
                      UnresolvedCase{"OrdinaryParameter", UNRESOLVED_ORDINARY_LIBRARY,
                                     "_Z28hostFunctionNoLibraryDefinesi", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tessvane
