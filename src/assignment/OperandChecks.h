#pragma once
// Checks an assignment makes before it writes anything: every operand set large enough, every
// image with a CPU copy of the element type its typed view will read, equal shapes, swizzle
// indices inside the operand. Failures throw std::invalid_argument naming the image and problem.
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

/// Whether a check first makes the images' CPU copies current (only on the calling thread).
enum class Sync { No, Yes };
/// What an operand must share with the target: all four dimensions, or all but the channels.
enum class Shape { Same, SameExtent };

/// The checked target: its CPU copy, that copy's descriptor and the pixel type of its element type.
struct TargetCheck {
  std::shared_ptr<MemImage> memory;
  ImageDescriptor descriptor;
  PixelType elementType = PixelTypeUnknown;  ///< half float appears as float
  std::string where;
  Sync sync = Sync::No;
};

/// Message prefix for image i of an image-set assignment, and for a single image assignment.
std::string setWhere(int i);
std::string imageWhere();

/// The pixel type of the element type that `type` selects (half float gives float); unknown when none.
PixelType elementPixelType(PixelType type);

/// The operand set must hold one image or at least `targetCount`.
void checkOperandSetSize(const SharedImageSet& set, const char* role, int targetCount, const std::string& where);

/// The target must have a CPU copy of a pixel type with an element type, holding that type.
TargetCheck checkTargetImage(SharedImage& image, const std::string& where, Sync sync);

/// The operand must have a CPU copy holding elements of `elementType` and the target's shape.
/// Returns the descriptor of the operand's CPU copy.
ImageDescriptor checkOperandImage(SharedImage& operand, const char* role, PixelType elementType, Shape shape,
                                  const TargetCheck& target);

/// Every index a target channel uses must name a channel of the operand.
void checkSwizzleIndices(const std::vector<unsigned long>& indices, const ImageDescriptor& operand,
                         const TargetCheck& target);

/// Runs the test hook, if one is set, for target image i.
void runTaskHook(int i);

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
