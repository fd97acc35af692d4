/*
 * Computes how many elements an image descriptor covers and compares two descriptors field by
 * field; the count is what buffer sizes are later derived from, so it either fits a long long or
 * throws.
 */
#include <tessvane/core/ImageDescriptor.h>

#include <stdexcept>
#include <string>

namespace Tessvane {

long long ImageDescriptor::elementCount() const {
  // A zero or negative dimension yields 0 instead of a negative or wrapped product; for example, 4
  // x 0 x 3 x 1 gives 0.
  if (width <= 0 || height <= 0 || slices <= 0 || channels <= 0) return 0;
  long long count = width;
  // A wrapped count would give a buffer smaller than the dimensions that index it.
  if (__builtin_mul_overflow(count, static_cast<long long>(height), &count) ||
      __builtin_mul_overflow(count, static_cast<long long>(slices), &count) ||
      __builtin_mul_overflow(count, static_cast<long long>(channels), &count))
    throw std::length_error("image of " + std::to_string(width) + " x " + std::to_string(height) + " x " +
                            std::to_string(slices) + " x " + std::to_string(channels) + " elements is too large");
  return count;
}

bool operator==(const ImageDescriptor& a, const ImageDescriptor& b) {
  // Stricter than Image::compatible, which checks only the four dimensions: pixel type, spacing,
  // flag, shift and scale must also match exactly.
  return a.pixelType == b.pixelType && a.width == b.width && a.height == b.height && a.slices == b.slices &&
         a.channels == b.channels && a.spacing[0] == b.spacing[0] && a.spacing[1] == b.spacing[1] &&
         a.spacing[2] == b.spacing[2] && a.extraFlag == b.extraFlag && a.shift == b.shift && a.scale == b.scale;
}

}  // namespace Tessvane
