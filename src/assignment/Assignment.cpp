// Device choice, operand checks and the task hook of the assignments.
#include "assignment/Assignment.h"
#include "assignment/OperandChecks.h"
#include "kernels/Swizzle.h"

#include <tessvane/core/Image.h>
#include <tessvane/core/SharedImageSet.h>

#include <stdexcept>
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

namespace {

std::string pixelTypeText(PixelType type) { return std::to_string(static_cast<int>(type)); }

std::string shapeText(const ImageDescriptor& d) {
  return std::to_string(d.width) + "x" + std::to_string(d.height) + "x" + std::to_string(d.slices) + " with " +
         std::to_string(d.channels) + " channels";
}

bool holdsElementsOf(const MemImage& memory, PixelType elementType) {
  bool holds = false;
  withElementType(elementType, [&](auto tag) {
    using T = typename decltype(tag)::type;
    holds = dynamic_cast<const TypedImage<T>*>(&memory) != nullptr;
  });
  return holds;
}

[[noreturn]] void fail(const std::string& where, const std::string& problem) {
  throw std::invalid_argument(where + problem);
}

}  // namespace

std::string setWhere(int i) { return "Image set assignment: image " + std::to_string(i) + ": "; }

std::string imageWhere() { return "Image assignment: "; }

PixelType elementPixelType(PixelType type) {
  PixelType result = PixelTypeUnknown;
  withElementType(type, [&](auto tag) { result = Utils::pixelTypeId<typename decltype(tag)::type>(); });
  return result;
}

void checkOperandSetSize(const SharedImageSet& set, const char* role, int targetCount, const std::string& where) {
  const int count = set.size();
  if (count == 1 || count >= targetCount) return;
  fail(where, std::string(role) + " set holds " + std::to_string(count) + " images; expected one or at least " +
                  std::to_string(targetCount));
}

TargetCheck checkTargetImage(SharedImage& image, const std::string& where, Sync sync) {
  if (sync == Sync::Yes) image.syncMem();
  TargetCheck target;
  target.memory = image.sharedMem();
  if (!target.memory) fail(where, "target image has no CPU copy");
  target.descriptor = target.memory->descriptor();
  target.elementType = elementPixelType(target.descriptor.pixelType);
  if (target.elementType == PixelTypeUnknown)
    fail(where, "target pixel type " + pixelTypeText(target.descriptor.pixelType) + " has no element type");
  if (!holdsElementsOf(*target.memory, target.elementType))
    fail(where, "target CPU copy does not hold the elements of its pixel type " +
                    pixelTypeText(target.descriptor.pixelType));
  target.where = where;
  target.sync = sync;
  return target;
}

ImageDescriptor checkOperandImage(SharedImage& operand, const char* role, PixelType elementType, Shape shape,
                                  const TargetCheck& target) {
  const std::string& where = target.where;
  if (target.sync == Sync::Yes) operand.syncMem();
  const std::shared_ptr<MemImage> memory = operand.sharedMem();
  if (!memory) fail(where, std::string(role) + " image has no CPU copy");
  const ImageDescriptor d = memory->descriptor();
  if (!holdsElementsOf(*memory, elementType))
    fail(where, std::string(role) + " image has pixel type " + pixelTypeText(d.pixelType) +
                    "; expected elements of pixel type " + pixelTypeText(elementType));
  const ImageDescriptor& t = target.descriptor;
  const bool sameExtent = d.width == t.width && d.height == t.height && d.slices == t.slices;
  if (!sameExtent || (shape == Shape::Same && d.channels != t.channels))
    fail(where, std::string(role) + " image is " + shapeText(d) + "; the target is " + shapeText(t));
  return d;
}

void checkSwizzleIndices(const std::vector<unsigned long>& indices, const ImageDescriptor& operand,
                         const TargetCheck& target) {
  const kernels::SwizzleLimit limit = kernels::checkSwizzleLimits(indices, operand, target.descriptor);
  if (limit == kernels::SwizzleLimit::Ok) return;
  fail(target.where, std::string("channel swizzle: ") + kernels::describeSwizzleLimit(limit) + " (" +
                         std::to_string(indices.size()) + " indices, target " +
                         std::to_string(target.descriptor.channels) + " channels, operand " +
                         std::to_string(operand.channels) + " channels)");
}

void runTaskHook(int i) {
  const std::function<void(int)>& hook = taskHook();
  if (hook) hook(i);
}

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
