#pragma once
// The host's GPU assignment of an expression into an image: builds the fragment program from the
// expression's GL face and runs it on the process's OpenGL context (tessvane/gl/Device.h).
#include <tessvane/gl/GlExprInterface.h>
#include <tessvane/gl/Program.h>

#include <string>
#include <thread>
#include <vector>

namespace Tessvane {
class SharedImage;

namespace Sorvantel {
namespace internal {

/// Evaluates `expr` into the image behind `target` (a leaf over a SharedImage) on the graphics
/// processor and returns true. It does so when the image has a GPU copy, a GL context can be
/// made and the program compiles; the result then goes to the image's GPU copy only (its CPU
/// copy is brought up to date when next asked for). Otherwise it returns false, having written
/// nothing, and the caller computes on the CPU. Operands are read as intensities: each image's
/// shift and scale applied, its missing channels 0. Names the expression's tree as a side
/// effect, except when it declines at once (no GPU copy, or tests made it decline).
bool assignExpressionGl(const GlExprInterface& target, const GlExprInterface& expr);

/// The program text the host generates for one expression (one prefix, "", throughout); the
/// expression may be a float, vec2, vec3 or vec4, padded with zeros to the vec4 result:
///   #version 330
///   <uniform declarations>
///   <variable declarations>
///   in vec3 texCoord;
///   out vec4 result;
///   vec4 toResult(float v) { ... }   (and vec2, vec3, vec4)
///   void main() { result = toResult(<expression>); }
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

/// Test hooks, safe to use from several threads. Recording is off and evaluation on by default;
/// with the decline switch on, every call declines (after recording, when that is on).
void setAssignGlRecording(bool on);
void setAssignGlDeclines(bool decline);
/// Every call whose target is one of these images declines as the switch does; none when empty.
void setAssignGlDeclinesFor(std::vector<const SharedImage*> targets);
/// Number of assignExpressionGl calls since the last reset.
int assignGlCalls();
/// Hands out the recorded assignments and forgets them.
std::vector<RecordedAssignment> takeRecordedAssignments();
/// Why the last call that built a program declined ("" when it evaluated, or none did), and the
/// compiler's or linker's log when its program did not build.
std::string lastDeclineReason();
std::string lastProgramLog();
/// Recording and the decline switches off, counter, records and the last decline cleared.
void resetAssignGl();

}  // namespace Testing
}  // namespace GL
}  // namespace Tessvane
