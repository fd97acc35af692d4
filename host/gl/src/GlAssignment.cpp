// The host's GPU assignment: the program text through the GL face, the target image found through
// its own face, the evaluation on the GL context; recording and the decline switch for tests.
#include <tessvane/gl/Device.h>
#include <tessvane/gl/GlAssignment.h>

#include "Context.h"
#include "Evaluation.h"

#include <algorithm>
#include <mutex>
#include <variant>

namespace Tessvane {
namespace {

// Test-control state shared by every assignment call and the Testing functions; each field is read
// or written only under mutex. calls counts every assignExpressionGl call, records collects
// programs while recording is on, and lastDecline holds the outcome of the most recent evaluation
// attempt.
struct AssignGlState {
  std::mutex mutex;
  bool recording = false;
  bool declines = false;
  std::vector<const SharedImage*> declinedTargets;
  int calls = 0;
  std::vector<GL::Testing::RecordedAssignment> records;
  GL::internal::Declined lastDecline;
};

// Function-local static, built on first use and kept for the process; resetAssignGl returns its
// fields to their defaults.
AssignGlState& state() {
  static AssignGlState s;
  return s;
}

/// The image a target leaf's GL face stands for: the address its sampler is bound to, found by
/// naming the leaf on its own and asking for its arguments. Null when it binds none.
SharedImage* targetImage(const Sorvantel::internal::GlExprInterface& target) {
  // Tagging with an empty prefix names the leaf on its own, so the scratch program receives only
  // the leaf's own arguments; the first one holding an address, as setTexture stores, is taken as
  // the image.
  Sorvantel::internal::tagAndAssignNamesHelper(target, "");
  GL::Program scratch;
  target.setArguments(scratch, {}, "");
  for (const GL::Program::Argument& argument : scratch.arguments())
    if (const auto* address = std::get_if<const void*>(&argument.value))
      return static_cast<SharedImage*>(const_cast<void*>(*address));
  // No address argument yields null, which makes gpuCopy false in assignExpressionGl.
  return nullptr;
}

}  // namespace

namespace Sorvantel {
namespace internal {

std::string fragmentProgram(const std::string& uniforms, const std::string& variables, const std::string& expression) {
  std::string text = "#version 330\n";
  text += uniforms;
  text += variables;
  text +=
      "in vec3 texCoord;\n"
      "out vec4 result;\n"
      "vec4 toResult(float v) { return vec4(v, 0.0, 0.0, 0.0); }\n"
      "vec4 toResult(vec2 v) { return vec4(v, 0.0, 0.0); }\n"
      "vec4 toResult(vec3 v) { return vec4(v, 0.0); }\n"
      "vec4 toResult(vec4 v) { return v; }\n"
      "void main() { result = toResult(";
  text += expression;
  text += "); }\n";
  return text;
}

// Gives true only when the GPU evaluation ran and succeeded; every false leaves the caller to do
// the work another way. A target whose image has no GPU copy, or that is declined by the switch or
// by the target list, is not evaluated, but while recording its program is still built and stored.
bool assignExpressionGl(const GlExprInterface& target, const GlExprInterface& expr) {
  bool recording = false;
  bool declines = false;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().calls;
    recording = state().recording;
    declines = state().declines;
  }
  // While recording, a call with the decline switch on goes on to build and record its program;
  // only when not recording does it return false before the target is even looked at.
  if (declines && !recording) return false;
  SharedImage* image = targetImage(target);
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    const auto& listed = state().declinedTargets;
    declines = declines || std::find(listed.begin(), listed.end(), image) != listed.end();
  }
  const bool gpuCopy = image != nullptr && image->copyState() != SharedImage::CopyState::NoGpuCopy;
  if (!recording && !gpuCopy) return false;

  // Tag, then declarations, text and arguments, all with one prefix.
  const std::string prefix;
  // The same empty units and prefix go to all three list calls, so names in the declarations match
  // those in the expression text and the arguments.
  const std::vector<int> units;
  tagAndAssignNamesHelper(expr, prefix);
  GL::Testing::RecordedAssignment record;
  record.target = &target;
  expr.getUniformDefinitionList(record.uniforms, units, prefix);
  expr.getVariableDefinitionList(record.variables, units, prefix);
  record.expression = expr.evalString(false);
  record.program = fragmentProgram(record.uniforms, record.variables, record.expression);
  expr.setArguments(record.arguments, units, prefix);
  record.thread = std::this_thread::get_id();
  // Declined and CPU-only targets stop here; their record is kept only when recording is on, and
  // lastDecline is left untouched.
  if (declines || !gpuCopy) {
    if (recording) {
      std::lock_guard<std::mutex> lock(state().mutex);
      state().records.push_back(std::move(record));
    }
    return false;
  }

  GL::internal::Declined declined;
  bool evaluated = false;
  // An empty expression is not sent to evaluate; the reason is set and evaluated stays false.
  if (record.expression.empty())
    declined.reason = "the expression has no GLSL text";
  else
    evaluated = GL::internal::evaluate(*image, record.program, record.arguments, declined);
  // lastDecline is overwritten on every evaluation attempt, with an empty reason after a success,
  // so it reports only the latest call.
  std::lock_guard<std::mutex> lock(state().mutex);
  state().lastDecline = std::move(declined);
  if (recording) state().records.push_back(std::move(record));
  return evaluated;
}

}  // namespace internal
}  // namespace Sorvantel

namespace GL {

std::string renderer() { return internal::Context::instance().renderer(); }

std::string contextFailure() {
  const std::string failure = internal::Context::instance().failure();
  // An empty failure is passed through as empty, so callers can test for success by emptiness.
  return failure.empty() ? failure : "cannot make a GL context: " + failure;
}

namespace Testing {

void setAssignGlRecording(bool on) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().recording = on;
}

void setAssignGlDeclines(bool decline) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().declines = decline;
}

void setAssignGlDeclinesFor(std::vector<const SharedImage*> targets) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().declinedTargets = std::move(targets);
}

int assignGlCalls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().calls;
}

std::vector<RecordedAssignment> takeRecordedAssignments() {
  std::lock_guard<std::mutex> lock(state().mutex);
  std::vector<RecordedAssignment> out;
  // Swapping leaves the stored list empty, so each record is handed out once.
  out.swap(state().records);
  return out;
}

std::string lastDeclineReason() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().lastDecline.reason;
}

std::string lastProgramLog() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().lastDecline.programLog;
}

// Clears the call counter too, so assignGlCalls counts from zero after a reset.
void resetAssignGl() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().recording = false;
  state().declines = false;
  state().declinedTargets.clear();
  state().calls = 0;
  state().records.clear();
  state().lastDecline = {};
}

}  // namespace Testing
}  // namespace GL
}  // namespace Tessvane
