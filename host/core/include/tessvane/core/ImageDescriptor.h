#pragma once
// Pixel types and the record that describes one image: dimensions, channels and the
// shift/scale pair that maps stored values to intensities.

#include <tessvane/core/StandardLibraryMode.h>

namespace Tessvane {

/// Element type of an image, valued with the OpenGL data-type constants.
enum PixelType : int {
  PixelTypeUnknown = 0,
  Byte = 5120,           // GL_BYTE: char
  UnsignedByte = 5121,   // GL_UNSIGNED_BYTE
  Short = 5122,          // GL_SHORT
  UnsignedShort = 5123,  // GL_UNSIGNED_SHORT
  Int = 5124,            // GL_INT
  UnsignedInt = 5125,    // GL_UNSIGNED_INT
  Float = 5126,          // GL_FLOAT
  TwoBytes = 5127,       // GL_2_BYTES (no element type)
  ThreeBytes = 5128,     // GL_3_BYTES (no element type)
  FourBytes = 5129,      // GL_4_BYTES (no element type)
  Double = 5130,         // GL_DOUBLE
  HalfFloat = 5131,      // GL_HALF_FLOAT: held in memory as float
};

struct ImageDescriptor {
  PixelType pixelType = PixelTypeUnknown;
  int width = 0;
  int height = 0;
  int slices = 0;
  int channels = 0;
  double spacing[3] = {1.0, 1.0, 1.0};
  bool extraFlag = false;
  double shift = 0.0;  ///< intensity = stored / scale - shift
  double scale = 1.0;

  ImageDescriptor() = default;
  ImageDescriptor(PixelType type, int w, int h, int s, int c, double shift_ = 0.0, double scale_ = 1.0)
      : pixelType(type), width(w), height(h), slices(s), channels(c), shift(shift_), scale(scale_) {}

  /// Number of elements (voxels x channels), 64-bit; 0 for any non-positive dimension.
  /// Throws std::length_error when the count does not fit 64 bits.
  long long elementCount() const;
};

bool operator==(const ImageDescriptor& a, const ImageDescriptor& b);
inline bool operator!=(const ImageDescriptor& a, const ImageDescriptor& b) { return !(a == b); }

}  // namespace Tessvane
