#pragma once
// Checks an assignment makes before it writes anything: what the descriptors tell for every image,
// and what the CPU copies hold for images evaluated on the CPU. Failures throw
// std::invalid_argument naming the image and the problem.
#include <tessvane/core/ImageDescriptor.h>
#include <tessvane/core/MemImage.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessvane {
class SharedImage;
class SharedImageSet;

namespace Sorvantel {
namespace internal {
namespace assign {

/// What an operand must share with the target: all four dimensions, or all but the channels.
enum class Shape { Same, SameExtent };

/// One operand image of a per-image evaluation.
struct OperandImage {
  SharedImage* image = nullptr;
  const char* role = "";
  /// The pixel type of the element type the evaluation reads it as; unknown: the target's.
  PixelType elementType = PixelTypeUnknown;
  Shape shape = Shape::Same;
};

/// The images of one per-image evaluation: the target and its operands, right before left.
struct EvaluationImages {
  int index = 0;  ///< of the target image in its set
  SharedImage* target = nullptr;
  OperandImage operands[2];
  int operandCount = 0;
  const std::vector<unsigned long>* swizzleIndices = nullptr;  ///< the swizzle's list, else null
  /// Its graphics attempt is still to be made, on the calling thread, before the central
  /// processor writes.
  bool graphicsPath = false;
};

/// The checked target: the descriptor checked against and the pixel type of its element type.
struct TargetCheck {
  ImageDescriptor descriptor;
  PixelType elementType = PixelTypeUnknown;  ///< half float appears as float
  std::string where;
};

/// Message prefix for image i of an image-set assignment, and for a single image assignment.
std::string setWhere(int i);
std::string imageWhere();

/// The pixel type of the element type that `type` selects (half float gives float); unknown when none.
PixelType elementPixelType(PixelType type);

/// The pixel type of the elements a CPU copy really holds, whatever its descriptor says; unknown
/// when it is none of the eight typed images.
PixelType heldElementType(const MemImage& memory);

/// The operand set must hold one image or at least `targetCount`.
void checkOperandSetSize(const SharedImageSet& set, const char* role, int targetCount, const std::string& where);

/// What the descriptors tell, without touching any CPU copy: a target pixel type with an element
/// type, operand shapes, the swizzle's list against the operand's channels.
void checkDescriptors(const EvaluationImages& images, const std::string& where);

/// The target's CPU copy must exist and hold the elements of its pixel type.
TargetCheck checkTargetMemory(const MemImage* memory, const std::string& where);

/// The target's and the operands' CPU copies as they stand (`mem()`, which copies nothing back),
/// checked as the central processor's evaluation checks what it is given: the element types a
/// copy holds do not change when a newer GPU copy is copied back into it, so a refusal can come
/// before anything is made current.
void checkCpuCopies(const EvaluationImages& images, const std::string& where);

/// The operands' CPU copies that retyping found, one per operand of `images`, null where it found
/// none of the element type it reads (that image is then asked once more, to say why). Each must
/// have the target's shape, and a swizzle's list must fit the copy it reads.
void checkOperandMemories(const EvaluationImages& images, const MemImage* const (&found)[2], const TargetCheck& target);

/// Every index a target channel uses must name a channel of the operand.
void checkSwizzleIndices(const std::vector<unsigned long>& indices, const ImageDescriptor& operand,
                         const ImageDescriptor& target, const std::string& where);

/// Runs the test hook, if one is set, for target image i.
void runTaskHook(int i);

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
