#pragma once
// Element value codec of the CPU kernels: stored element -> double, decoding with an
// image's shift/scale, encoding for the target, exact rounding and the integer store.
#include <tessvane/core/ImageDescriptor.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__GNUC__)
#define SV_ALWAYS_INLINE inline __attribute__((always_inline))
#define SV_RESTRICT __restrict__
#else
#define SV_ALWAYS_INLINE inline
#define SV_RESTRICT
#endif

namespace Tessvane::Sorvantel::internal::kernels {

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559,
              "kernels compute in IEEE 754 binary64 and store binary32");

/// Reads a stored element exactly as a double. Plain char is read as signed whatever the
/// platform's char signedness; unsigned int is never negative.
template <typename T>
SV_ALWAYS_INLINE double readElement(T x) {
  if constexpr (std::is_same_v<T, char>)
    return static_cast<double>(static_cast<signed char>(x));
  else
    return static_cast<double>(x);
}

/// Exact round-half-away-from-zero to a 32-bit integer. NaN, infinities and every value
/// whose rounded form lies outside the int32 range give INT32_MIN, the value a truncating
/// hardware conversion yields, without the undefined behaviour of a plain out-of-range cast.
/// Written without branches so that block loops vectorise.
SV_ALWAYS_INLINE std::int32_t roundToInt32(double s) {
  const bool inRange = (s > -2147483648.5) & (s < 2147483647.5);  // false for NaN
  const double c = inRange ? s : 0.0;
  const std::int32_t t = static_cast<std::int32_t>(c);  // truncation toward zero
  const double f = c - static_cast<double>(t);           // exact fractional part
  const std::int32_t r = t + static_cast<std::int32_t>(f >= 0.5) - static_cast<std::int32_t>(f <= -0.5);
  return inRange ? r : std::numeric_limits<std::int32_t>::min();
}

/// The same through a 64-bit integer (used by unsigned int targets): values outside
/// [-2^63, 2^63), NaN and infinities give INT64_MIN.
SV_ALWAYS_INLINE std::int64_t roundToInt64(double s) {
  const bool inRange = (s >= -9223372036854775808.0) & (s < 9223372036854775808.0);
  const double c = inRange ? s : 0.0;
  const std::int64_t t = static_cast<std::int64_t>(c);
  const double f = c - static_cast<double>(t);
  const std::int64_t r = t + static_cast<std::int64_t>(f >= 0.5) - static_cast<std::int64_t>(f <= -0.5);
  return inRange ? r : std::numeric_limits<std::int64_t>::min();
}

/// Turns an encoded double into an element of T: double as is, float the nearest float,
/// integer types round() then the low bits of the 32-bit (unsigned int: 64-bit) integer.
/// No clamping anywhere: integer stores wrap.
template <typename T>
SV_ALWAYS_INLINE T convertToElement(double s) {
  if constexpr (std::is_same_v<T, double>) {
    return s;
  } else if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(s);
  } else if constexpr (std::is_same_v<T, unsigned int>) {
    return static_cast<unsigned int>(static_cast<std::uint64_t>(roundToInt64(s)));
  } else if constexpr (std::is_same_v<T, int>) {
    return roundToInt32(s);
  } else {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 2, "unsupported element type");
    using UT = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<UT>(static_cast<std::uint32_t>(roundToInt32(s))));
  }
}

/// Decoding of one operand: v = x / scale - shift, or v = x when the leaf ignores its
/// shift and scale (folded into scale 1 and shift +0.0, which give back every x bit for bit).
/// When scale is +-2^k with an exactly representable reciprocal, x * (1/scale) is the same
/// correctly rounded value as x / scale, so the division becomes a multiplication.
struct Decoding {
  double scale = 1.0;
  double shift = 0.0;
  double factor = 1.0;  ///< exact reciprocal of scale when `linear`
  bool linear = true;   ///< true: x * factor - shift gives the bits of x / scale - shift

  static Decoding of(const ImageDescriptor& d, bool ignoreShiftAndScale) {
    if (ignoreShiftAndScale) return Decoding{};
    return make(d.scale, d.shift);
  }
  static Decoding make(double scale, double shift) {
    Decoding p;
    p.scale = scale;
    p.shift = shift;
    p.linear = false;
    p.factor = 1.0;
    if (std::isfinite(scale) && scale != 0.0) {
      int e = 0;
      const double m = std::frexp(scale, &e);
      const double inv = 1.0 / scale;
      if ((m == 0.5 || m == -0.5) && std::isfinite(inv) && inv != 0.0) {
        p.factor = inv;
        p.linear = true;
      }
    }
    return p;
  }
  SV_ALWAYS_INLINE double operator()(double x) const { return x / scale - shift; }
  /// x * 1 - (+0.0) gives back every x bit for bit (-0.0 included); a shift of -0.0 does not.
  bool isIdentity() const { return linear && factor == 1.0 && shift == 0.0 && !std::signbit(shift); }
};

/// Encoding of a result for the target: s = (r + shift) * scale, or s = r when the target
/// leaf ignores shift and scale (folded into shift -0.0 and scale 1, an exact identity).
struct Encoding {
  double shift = -0.0;
  double scale = 1.0;

  static Encoding of(const ImageDescriptor& d, bool ignoreShiftAndScale) {
    if (ignoreShiftAndScale) return Encoding{};
    return Encoding{d.shift, d.scale};
  }
  SV_ALWAYS_INLINE double operator()(double r) const { return (r + shift) * scale; }
};

}  // namespace Tessvane::Sorvantel::internal::kernels
