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

bool evaluateOnGPU(const SharedImage& image, DeviceStrategy targetStrategy, DeviceStrategy exprStrategy) {
  if (targetStrategy == Cpu) return false;
  const bool hasGpuCopy = image.hasGl() != nullptr;
  if (exprStrategy == Gpu) return true;
  return exprStrategy == Auto && hasGpuCopy;
}

void makeSharedBuffersCurrent(const std::vector<const SharedImageSet*>& sets) {
  std::vector<SharedImage*> images;
  for (const SharedImageSet* set : sets)
    if (set != nullptr)
      for (int i = 0; i < set->size(); ++i) images.push_back(set->get(i));
  assign::SharedBuffers(images, {}, {}).makeCurrent();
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
