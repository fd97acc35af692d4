// Checks of the assignments: descriptors first, CPU copies where the CPU evaluates.
#include "assignment/OperandChecks.h"

#include "expression/PixelTypeDispatch.h"
#include "kernels/Swizzle.h"

#include <tessvane/core/Image.h>
#include <tessvane/core/SharedImageSet.h>

#include <stdexcept>

namespace Tessvane {
namespace Sorvantel {
namespace internal {
namespace assign {

namespace {

// Formats a descriptor's dimensions for messages; width 640, height 480, slices 1, channels 3
// gives "640x480x1 with 3 channels".
std::string shapeText(const ImageDescriptor& d) {
  return std::to_string(d.width) + "x" + std::to_string(d.height) + "x" + std::to_string(d.slices) + " with " +
         std::to_string(d.channels) + " channels";
}

// Describes a CPU copy by the elements it really holds, found by casting, rather than by what its
// descriptor names.
std::string heldText(const MemImage& memory) {
  const PixelType held = heldElementType(memory);
  return held == PixelTypeUnknown ? std::string("elements of no pixel type")
                                  : "elements of pixel type " + pixelTypeText(held);
}

/// The element type an evaluation reads the operand as: its own, or else the target's.
PixelType readAs(const OperandImage& operand, const TargetCheck& target) {
  return operand.elementType == PixelTypeUnknown ? target.elementType : operand.elementType;
}

// The message is the prefix from setWhere or imageWhere, which already ends in ": ", followed
// directly by the problem.
[[noreturn]] void fail(const std::string& where, const std::string& problem) {
  throw std::invalid_argument(where + problem);
}

void checkShape(const ImageDescriptor& d, const char* role, Shape shape, const ImageDescriptor& t,
                const std::string& where) {
  // Width, height and slices must always match; channel counts are compared only for Shape::Same,
  // so a SameExtent operand may have a different number of channels than the target.
  const bool sameExtent = d.width == t.width && d.height == t.height && d.slices == t.slices;
  if (!sameExtent || (shape == Shape::Same && d.channels != t.channels))
    fail(where, std::string(role) + " image is " + shapeText(d) + "; the target is " + shapeText(t));
}

}  // namespace

PixelType heldElementType(const MemImage& memory) {
  // Tests one pixel type by casting to TypedImage of the element type that withElementType selects
  // for it; a type with no element type leaves held false.
  const auto holds = [&](PixelType type) {
    bool held = false;
    withElementType(type, [&](auto tag) {
      using T = typename decltype(tag)::type;
      held = dynamic_cast<const TypedImage<T>*>(&memory) != nullptr;
    });
    return held;
  };
  // The elements its descriptor names first: one cast for every image but a broken one.
  const PixelType named = elementPixelType(memory.descriptor().pixelType);
  // The common case costs one cast; the scan below runs only when the descriptor's type is not
  // what the copy holds.
  if (named != PixelTypeUnknown && holds(named)) return named;
  // Scans the eight typed images in this fixed order, and the first match is returned.
  for (PixelType type : {Byte, UnsignedByte, Short, UnsignedShort, Int, UnsignedInt, Float, Double})
    if (holds(type)) return type;
  return PixelTypeUnknown;
}

// For example, setWhere(2) gives "Image set assignment: image 2: ".
std::string setWhere(int i) { return "Image set assignment: image " + std::to_string(i) + ": "; }

std::string imageWhere() { return "Image assignment: "; }

PixelType elementPixelType(PixelType type) {
  PixelType result = PixelTypeUnknown;
  // Maps the pixel type to its element type and back to that type's id, so half float comes out as
  // float; if withElementType selects nothing, the result stays unknown.
  withElementType(type, [&](auto tag) { result = Utils::pixelTypeId<typename decltype(tag)::type>(); });
  return result;
}

void checkOperandSetSize(const SharedImageSet& set, const char* role, int targetCount, const std::string& where) {
  const int count = set.size();
  // One image serves every target index. With targetCount 4, sizes 1, 4 and 5 pass, while 0, 2 and
  // 3 fail.
  if (count == 1 || count >= targetCount) return;
  fail(where, std::string(role) + " set holds " + std::to_string(count) + " images; expected one or at least " +
                  std::to_string(targetCount));
}

void checkDescriptors(const EvaluationImages& images, const std::string& where) {
  const ImageDescriptor& target = images.target->descriptor();
  // The target's type is checked before any operand, so that error is reported first.
  if (elementPixelType(target.pixelType) == PixelTypeUnknown)
    fail(where, "target pixel type " + pixelTypeText(target.pixelType) + " has no element type");
  for (int k = 0; k < images.operandCount; ++k) {
    const OperandImage& operand = images.operands[k];
    checkShape(operand.image->descriptor(), operand.role, operand.shape, target, where);
  }
  // The swizzle list is checked only when there is a single operand, and always against
  // operands[0].
  if (images.swizzleIndices != nullptr && images.operandCount == 1)
    checkSwizzleIndices(*images.swizzleIndices, images.operands[0].image->descriptor(), target, where);
}

TargetCheck checkTargetMemory(const MemImage* memory, const std::string& where) {
  if (memory == nullptr) fail(where, "target image has no CPU copy");
  TargetCheck target;
  target.descriptor = memory->descriptor();
  target.elementType = elementPixelType(target.descriptor.pixelType);
  if (target.elementType == PixelTypeUnknown)
    fail(where, "target pixel type " + pixelTypeText(target.descriptor.pixelType) + " has no element type");
  // Catches a copy whose buffer type disagrees with its own descriptor, even though the
  // descriptor's type has an element type.
  if (heldElementType(*memory) != target.elementType)
    fail(where, "target CPU copy holds " + heldText(*memory) + ", not those of its pixel type " +
                    pixelTypeText(target.descriptor.pixelType));
  // Keeps the prefix so that checkOperandMemories reports with the same prefix.
  target.where = where;
  return target;
}

void checkOperandMemories(const EvaluationImages& images, const MemImage* const (&found)[2],
                          const TargetCheck& target) {
  for (int k = 0; k < images.operandCount; ++k) {
    const OperandImage& operand = images.operands[k];
    const PixelType expected = readAs(operand, target);
    // A null entry means no copy with the expected element type was found. This branch only works
    // out why, then always throws.
    if (found[k] == nullptr) {
      // Only what the copy holds is read: as it stands, with nothing copied back.
      const MemImage* memory = operand.image->mem();
      if (memory == nullptr) fail(target.where, std::string(operand.role) + " image has no CPU copy");
      fail(target.where, std::string(operand.role) + " image holds " + heldText(*memory) +
                             "; expected elements of pixel type " + pixelTypeText(expected));
    }
    // Shape is checked against the found copy's own descriptor, not the shared image's descriptor.
    checkShape(found[k]->descriptor(), operand.role, operand.shape, target.descriptor, target.where);
  }
  if (images.swizzleIndices != nullptr && images.operandCount == 1)
    checkSwizzleIndices(*images.swizzleIndices, found[0]->descriptor(), target.descriptor, target.where);
}

void checkCpuCopies(const EvaluationImages& images, const std::string& where) {
  // The target's copy is checked first, and a failure there throws before any operand is looked
  // at.
  const TargetCheck target = checkTargetMemory(images.target->mem(), where);
  const MemImage* found[2] = {nullptr, nullptr};
  for (int k = 0; k < images.operandCount; ++k) {
    const OperandImage& operand = images.operands[k];
    const PixelType expected = readAs(operand, target);
    const MemImage* memory = operand.image->mem();
    // A copy counts only if it already holds the element type the operand is read as; anything
    // else is left null for checkOperandMemories to report.
    if (memory != nullptr && heldElementType(*memory) == expected) found[k] = memory;
  }
  checkOperandMemories(images, found, target);
}

void checkSwizzleIndices(const std::vector<unsigned long>& indices, const ImageDescriptor& operand,
                         const ImageDescriptor& target, const std::string& where) {
  // The kernel's limit check decides the outcome; only a non-Ok result is turned into a message
  // with the counts.
  const kernels::SwizzleLimit limit = kernels::checkSwizzleLimits(indices, operand, target);
  if (limit == kernels::SwizzleLimit::Ok) return;
  fail(where, std::string("channel swizzle: ") + kernels::describeSwizzleLimit(limit) + " (" +
                  std::to_string(indices.size()) + " indices, target " + std::to_string(target.channels) +
                  " channels, operand " + std::to_string(operand.channels) + " channels)");
}

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
