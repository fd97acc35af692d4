#pragma once
// The host's own conversions between stored elements and the intensities the GL side computes
// with: decoding for upload, and the store of a result exactly as the CPU kernels store it.
#include <tessvane/core/MemImage.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Tessvane {
namespace GL {
namespace internal {

template <typename F, typename T, typename... Rest>
bool withHeldElementTypeAmong(const MemImage& values, F& f) {
  if (dynamic_cast<const TypedImage<T>*>(&values) != nullptr) {
    f(T{});
    return true;
  }
  if constexpr (sizeof...(Rest) > 0)
    return withHeldElementTypeAmong<F, Rest...>(values, f);
  else
    return false;
}

/// Calls f(T{}) with the element type T the memory image really holds; false when none of the eight.
template <typename F>
bool withHeldElementType(const MemImage& values, F&& f) {
  return withHeldElementTypeAmong<F, char, unsigned char, short, unsigned short, int, unsigned int, float, double>(
      values, f);
}

/// The intensity of a stored element (plain char is signed): stored / scale - shift in double.
template <typename T>
double intensity(T stored, double shift, double scale) {
  const double value = std::is_same_v<T, char> ? static_cast<double>(static_cast<signed char>(stored))
                                                : static_cast<double>(stored);
  return value / scale - shift;
}

/// Rounds half away from zero into the integer type I; NaN, infinities and values whose rounded
/// form I cannot hold give I's lowest value.
template <typename I>
I roundOrLowest(double s) {
  const double r = std::round(s);
  const double lowest = static_cast<double>(std::numeric_limits<I>::min());  // -2^31 or -2^63, exact
  return r >= lowest && r < -lowest ? static_cast<I>(r) : std::numeric_limits<I>::min();
}

/// The element that stores intensity r in an image of the given shift and scale: encoded as
/// (r + shift) * scale in double, then the nearest float, or for integer types rounded half away
/// from zero and cut to the type's low bits (through 64 bits for unsigned int). Nothing is clamped.
template <typename T>
T storedElement(double r, double shift, double scale) {
  const double s = (r + shift) * scale;
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(s);
  } else if constexpr (std::is_same_v<T, unsigned int>) {
    return static_cast<unsigned int>(static_cast<std::uint64_t>(roundOrLowest<std::int64_t>(s)));
  } else {
    const std::int32_t wide = roundOrLowest<std::int32_t>(s);
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<std::uint32_t>(wide)));
  }
}

}  // namespace internal
}  // namespace GL
}  // namespace Tessvane
