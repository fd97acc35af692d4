// Host GPU assignment stand-in: generates the program text through the GL face, records it for
// tests and declines to evaluate.
#include <tessvane/gl/GlAssignment.h>

#include <mutex>

namespace Tessvane {
namespace {

struct AssignGlState {
  std::mutex mutex;
  bool recording = false;
  bool accepts = false;
  int calls = 0;
  std::vector<GL::Testing::RecordedAssignment> records;
};

AssignGlState& state() {
  static AssignGlState s;
  return s;
}

}  // namespace

namespace Sorvantel {
namespace internal {

std::string fragmentProgram(const std::string& uniforms, const std::string& variables, const std::string& expression) {
  std::string text = "#version 330\n";
  text += uniforms;
  text += variables;
  text += "in vec3 texCoord;\nout vec4 result;\nvoid main() { result = vec4(";
  text += expression;
  text += "); }\n";
  return text;
}

bool assignExpressionGl(const GlExprInterface& target, const GlExprInterface& expr) {
  bool recording = false;
  bool accepts = false;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().calls;
    recording = state().recording;
    accepts = state().accepts;
  }
  if (!recording && !accepts) return false;

  // Tag, then declarations, text and arguments, all with one prefix.
  const std::string prefix;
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
  if (recording) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().records.push_back(std::move(record));
  }
  return accepts;
}

}  // namespace internal
}  // namespace Sorvantel

namespace GL {
namespace Testing {

void setAssignGlRecording(bool on) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().recording = on;
}

void setAssignGlAccepts(bool accept) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().accepts = accept;
}

int assignGlCalls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().calls;
}

std::vector<RecordedAssignment> takeRecordedAssignments() {
  std::lock_guard<std::mutex> lock(state().mutex);
  std::vector<RecordedAssignment> out;
  out.swap(state().records);
  return out;
}

void resetAssignGl() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().recording = false;
  state().accepts = false;
  state().calls = 0;
  state().records.clear();
}

}  // namespace Testing
}  // namespace GL
}  // namespace Tessvane
