// Device choice and the task hook of the assignments.
#include "assignment/Assignment.h"
#include "assignment/OperandChecks.h"

#include <tessvane/core/Image.h>
#include <tessvane/core/SharedImageSet.h>

#include <utility>

namespace Tessvane {
namespace Sorvantel {
namespace internal {

bool evaluateOnGPU(const SharedImage& image, DeviceStrategy targetStrategy, DeviceStrategy exprStrategy) {
  if (targetStrategy == Cpu) return false;
  const bool hasGpuCopy = image.hasGl() != nullptr;
  if (exprStrategy == Gpu) return true;
  return exprStrategy == Auto && hasGpuCopy;
}

namespace {
std::function<void(int)>& taskHook() {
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
  if (hook) hook(i);
}

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
