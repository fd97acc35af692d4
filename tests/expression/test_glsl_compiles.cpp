// The generated GLSL is valid GLSL: each mode's text, as the algorithm builds it over set leaves,
// goes into the host's fragment program and through a real GLSL compiler (glslangValidator from
// glslang-tools, which scripts/deps installs). A missing compiler fails the test: a skipped check
// would let an uncompilable text through unnoticed.
#include "ExpressionTestSupport.h"

#include <tessvane/gl/GlAssignment.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace Tessvane;
using namespace Tessvane::Sorvantel;
using namespace Tessvane::Sorvantel::TestSupport;
using Fixtures::makeImage;

namespace {

const char kCompiler[] = "glslangValidator";

/// The compiler's path from PATH, or "" when it is not there.
std::string findCompiler() {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path ? path : "");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + kCompiler;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

struct CompileResult {
  int exitStatus = -1;
  std::string output;
};

/// Writes `source` to a fresh temporary .frag file (the compiler takes the stage from the
/// extension) and compiles it.
CompileResult compileFragmentShader(const std::string& compiler, const std::string& source) {
  std::string file = (std::filesystem::temp_directory_path() / "sorvantel-glsl-XXXXXX.frag").string();
  const int fd = ::mkstemps(file.data(), 5);
  if (fd < 0) return {-1, "cannot create a temporary file for the shader"};
  ::close(fd);
  { std::ofstream(file) << source; }
  CompileResult result;
  const std::string command = "'" + compiler + "' '" + file + "' 2>&1";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    result.output = "cannot run " + command;
  }
  std::filesystem::remove(file);
  return result;
}

/// The host's fragment program around a node's text, named and declared as the algorithm does it.
template <typename Node>
std::string programOf(const Node& node) {
  const std::string expression = node.evalString(true);
  std::string uniforms;
  node.getUniformDefinitionList(uniforms, {}, "");
  std::string variables;
  node.getVariableDefinitionList(variables, {}, "");
  return internal::fragmentProgram(uniforms, variables, expression);
}

struct Sets {
  std::unique_ptr<SharedImageSet> input = setOf(makeImage<float>(1, 1, 1, 4, {1.f, 2.f, 3.f, 4.f}));
  std::unique_ptr<SharedImageSet> right = setOf(makeImage<unsigned char>(1, 1, 1, 4, {1, 2, 3, 4}));
};

struct GlslCase {
  const char* name;
  std::function<std::string(Sets&)> program;
};

void PrintTo(const GlslCase& c, std::ostream* os) { *os << c.name; }

// The right operand as the algorithm builds it: a second set leaf, or the scalar.
template <typename Op>
GlslCase imageCase(const char* name) {
  return {name, [](Sets& s) {
            return programOf(internal::BinaryOpTpl<Op, SetLeaf<>, SetLeaf<>>(setLeaf(*s.input), setLeaf(*s.right), {}));
          }};
}

template <typename Build>
GlslCase scalarCase(const char* name, Build build) {
  return {name, [build](Sets& s) { return programOf(build(setLeaf(*s.input), 0.5f)); }};
}

GlslCase swizzleCase(const char* name, std::vector<unsigned long> indices) {
  return {name, [indices](Sets& s) {
            return programOf(internal::ChannelSwizzleViewTpl<SetLeaf<>>(setLeaf(*s.input), indices));
          }};
}

class GeneratedGlsl : public ::testing::TestWithParam<GlslCase> {};

TEST_P(GeneratedGlsl, CompilesAsAFragmentShader) {
  const std::string compiler = findCompiler();
  ASSERT_FALSE(compiler.empty()) << kCompiler
                                 << " was not found on PATH; install Debian's glslang-tools (scripts/deps does)";
  Sets sets;
  const std::string program = GetParam().program(sets);
  const CompileResult result = compileFragmentShader(compiler, program);
  EXPECT_EQ(result.exitStatus, 0) << "program:\n" << program << "compiler output:\n" << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GeneratedGlsl,
    ::testing::Values(
        imageCase<ImgOps::add>("Mode0AddImage"),
        scalarCase("Mode0AddScalar", [](const SetLeaf<>& l, float s) { return l + s; }),
        imageCase<ImgOps::minus>("Mode1MinusImage"),
        scalarCase("Mode1MinusScalar", [](const SetLeaf<>& l, float s) { return l - s; }),
        imageCase<ImgOps::mult>("Mode2MultImage"),
        scalarCase("Mode2MultScalar", [](const SetLeaf<>& l, float s) { return l * s; }),
        imageCase<ImgOps::divideIfNotZero>("Mode3DivideImage"),
        scalarCase("Mode3DivideScalar", [](const SetLeaf<>& l, float s) { return l / s; }),
        imageCase<ImgOps::pow>("Mode4PowImage"),
        scalarCase("Mode4PowScalar", [](const SetLeaf<>& l, float s) { return l.pow(s); }),
        GlslCase{"Mode5UnaryMinus",
                 [](Sets& s) { return programOf(internal::UnaryOpTpl<ImgOps::unaryMinus, SetLeaf<>>(setLeaf(*s.input))); }},
        GlslCase{"Mode6Abs",
                 [](Sets& s) { return programOf(internal::UnaryOpTpl<ImgOps::abs, SetLeaf<>>(setLeaf(*s.input))); }},
        swizzleCase("Mode7SwizzleDefaultList", {0, 1, 2, 3}), swizzleCase("Mode7SwizzleReversed", {3, 2, 1, 0}),
        swizzleCase("Mode7SwizzleOneChannel", {1}), swizzleCase("Mode7SwizzleTwoChannels", {1, 0}),
        swizzleCase("Mode7SwizzleThreeChannels", {2, 0, 1}),
        // Two leaves over one set share one sampler, declared once.
        GlslCase{"MinusOfASetAndItself",
                 [](Sets& s) {
                   const auto leaf = setLeaf(*s.input);
                   return programOf(internal::BinaryOpTpl<ImgOps::minus, SetLeaf<>, SetLeaf<>>(leaf, leaf, {}));
                 }}),
    [](const ::testing::TestParamInfo<GlslCase>& info) { return std::string(info.param.name); });

}  // namespace
