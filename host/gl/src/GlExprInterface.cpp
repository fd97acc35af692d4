// Host defaults of the GL face, name tagging entry point and descriptor combination.
#include <tessvane/gl/GlExprInterface.h>

#include <algorithm>

namespace Tessvane {
namespace Sorvantel {
namespace internal {

// Host default: these settings are not supported, and false tells the caller so.
bool GlExprInterface::setMagFilter(MagFilter) { return false; }
bool GlExprInterface::setWrap(Wrap) { return false; }

// Fresh tag and counter maps on each call, so the names assigned do not depend on earlier calls.
void tagAndAssignNamesHelper(const GlExprInterface& root, const std::string& prefix) {
  TagMap tags;
  TypeCounterMap typeCounters;
  root.tagAndAssignNames(tags, typeCounters, prefix);
}

// Width, height, slices and channels are each the largest among the descriptors, for example 4x2
// and 3x5 give 4x5; other fields come from the first descriptor. The bool is ignored, pixelType
// replaces the type when given, and an empty list gives a default descriptor.
ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool,
                                        std::optional<PixelType> pixelType) {
  if (descriptors.empty()) return ImageDescriptor();
  ImageDescriptor result = descriptors.front();
  for (const ImageDescriptor& d : descriptors) {
    result.width = std::max(result.width, d.width);
    result.height = std::max(result.height, d.height);
    result.slices = std::max(result.slices, d.slices);
    result.channels = std::max(result.channels, d.channels);
  }
  if (pixelType) result.pixelType = *pixelType;
  return result;
}

}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
