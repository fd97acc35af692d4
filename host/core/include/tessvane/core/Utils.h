#pragma once
// Compile-time element type -> pixel type.
#include <tessvane/core/ImageDescriptor.h>

#include <type_traits>

namespace Tessvane {
namespace Utils {

template <typename T>
constexpr PixelType pixelTypeId() {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char>) return Byte;
  else if constexpr (std::is_same_v<T, unsigned char>) return UnsignedByte;
  else if constexpr (std::is_same_v<T, short>) return Short;
  else if constexpr (std::is_same_v<T, unsigned short>) return UnsignedShort;
  else if constexpr (std::is_same_v<T, int>) return Int;
  else if constexpr (std::is_same_v<T, unsigned int>) return UnsignedInt;
  else if constexpr (std::is_same_v<T, float>) return Float;
  else if constexpr (std::is_same_v<T, double>) return Double;
  else static_assert(sizeof(T) == 0, "no pixel type for this element type");
}

/// The image type of an element type; images are typed by their pixel type.
template <typename T>
constexpr PixelType imageTypeId() { return pixelTypeId<T>(); }

}  // namespace Utils
}  // namespace Tessvane
