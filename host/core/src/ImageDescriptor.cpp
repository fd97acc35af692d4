#include <tessvane/core/ImageDescriptor.h>

namespace Tessvane {

bool operator==(const ImageDescriptor& a, const ImageDescriptor& b) {
  return a.pixelType == b.pixelType && a.width == b.width && a.height == b.height && a.slices == b.slices &&
         a.channels == b.channels && a.spacing[0] == b.spacing[0] && a.spacing[1] == b.spacing[1] &&
         a.spacing[2] == b.spacing[2] && a.extraFlag == b.extraFlag && a.shift == b.shift && a.scale == b.scale;
}

}  // namespace Tessvane
