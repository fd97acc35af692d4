#pragma once
// The host's GPU assignment of an expression into an image: builds the fragment program from the
// expression's GL face. No GL library is linked, so it declines unless a test tells it to accept.
#include <tessvane/gl/GlExprInterface.h>
#include <tessvane/gl/Program.h>

#include <string>
#include <thread>
#include <vector>

namespace Tessvane {
namespace Sorvantel {
namespace internal {

/// Evaluates `expr` into the image behind `target` on the graphics processor. Returns true when it
/// did; on this machine that happens only when a test enabled acceptance (no pixel is touched then).
/// Names the expression's tree as a side effect while recording or accepting.
bool assignExpressionGl(const GlExprInterface& target, const GlExprInterface& expr);

/// The program text the host generates for one expression (one prefix, "", throughout):
///   #version 330
///   <uniform declarations>
///   <variable declarations>
///   in vec3 texCoord;
///   out vec4 result;
///   void main() { result = vec4(<expression>); }
std::string fragmentProgram(const std::string& uniforms, const std::string& variables, const std::string& expression);

}  // namespace internal
}  // namespace Sorvantel

namespace GL {
namespace Testing {

/// What one assignExpressionGl call generated, for tests.
struct RecordedAssignment {
  const void* target = nullptr;  ///< the target's GL face
  std::string uniforms;
  std::string variables;
  std::string expression;
  std::string program;
  Program arguments;
  std::thread::id thread;
};

/// Test hooks, safe to use from several threads. Recording and acceptance are off by default.
void setAssignGlRecording(bool on);
void setAssignGlAccepts(bool accept);
/// Number of assignExpressionGl calls since the last reset.
int assignGlCalls();
/// Hands out the recorded assignments and forgets them.
std::vector<RecordedAssignment> takeRecordedAssignments();
/// Recording and acceptance off, counter and records cleared.
void resetAssignGl();

}  // namespace Testing
}  // namespace GL
}  // namespace Tessvane
