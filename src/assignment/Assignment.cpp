// Device choice and the task hook of the assignments.
#include "assignment/Assignment.h"
#include "assignment/OperandChecks.h"
#include "assignment/SharingPlan.h"

#include <tessvane/core/Image.h>
#include <tessvane/core/SharedImageSet.h>

#include <utility>

namespace Tessvane {
namespace Sorvantel {
namespace internal {

// A target strategy of Cpu always wins, and an expression strategy of Gpu forces the graphics
// path. With Auto, the image's GPU copy decides: for example, Auto without a GPU copy gives false.
bool evaluateOnGPU(const SharedImage& image, DeviceStrategy targetStrategy, DeviceStrategy exprStrategy) {
  if (targetStrategy == Cpu) return false;
  const bool hasGpuCopy = image.hasGl() != nullptr;
  if (exprStrategy == Gpu) return true;
  return exprStrategy == Auto && hasGpuCopy;
}

void makeSharedBuffersCurrent(const std::vector<const SharedImageSet*>& sets, bool firstSetBuffersOnly) {
  std::vector<SharedImage*> first;
  std::vector<SharedImage*> others;
  // The first set's images go to a separate list because SharedBuffers takes them as its first
  // argument, and firstSetBuffersOnly refers to that list.
  for (size_t s = 0; s < sets.size(); ++s)
    if (sets[s] != nullptr)
      for (int i = 0; i < sets[s]->size(); ++i) (s == 0 ? first : others).push_back(sets[s]->get(i));
  assign::SharedBuffers(first, others, {}).makeCurrent(firstSetBuffersOnly);
}

namespace {
std::function<void(int)>& taskHook() {
  // A function-local static gives one hook for the process, created on first use.
  static std::function<void(int)> hook;
  return hook;
}
}  // namespace

namespace Testing {
void setTaskHook(std::function<void(int)> hook) { taskHook() = std::move(hook); }
}  // namespace Testing

namespace assign {

void runTaskHook(int i) {
  const std::function<void(int)>& hook = taskHook();
  // An empty hook is skipped, so tasks run unhooked unless a test has set one.
  if (hook) hook(i);
}

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
