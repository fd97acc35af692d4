#pragma once
// Shared helpers of the kernel tests: the eight element types, an independent reference of
// the store rule, bit-exact comparison and deterministic random values.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <type_traits>
#include <vector>
#include <cstdio>

namespace kernel_test {

using ElementTypes = std::tuple<char, unsigned char, short, unsigned short, int, unsigned int, float, double>;

template <typename T>
const char* typeName() {
  if constexpr (std::is_same_v<T, char>) return "char";
  else if constexpr (std::is_same_v<T, unsigned char>) return "uchar";
  else if constexpr (std::is_same_v<T, short>) return "short";
  else if constexpr (std::is_same_v<T, unsigned short>) return "ushort";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, unsigned int>) return "uint";
  else if constexpr (std::is_same_v<T, float>) return "float";
  else return "double";
}

/// Calls f.template operator()<T>() for each of the eight element types.
template <typename F>
void forEachType(F&& f) {
  std::apply([&](auto... tag) { (f(tag), ...); }, ElementTypes{});
}

/// Stored element of T for an encoded value, written straight from the rule: std::round,
/// then the 32-bit (unsigned int: 64-bit) integer, whose low bits are kept; NaN,
/// infinities and values outside the integer's range give its most negative value.
template <typename T>
T referenceStore(double s) {
  if constexpr (std::is_same_v<T, double>) {
    return s;
  } else if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(s);
  } else {
    const double r = std::round(s);
    if constexpr (std::is_same_v<T, unsigned int>) {
      std::int64_t v = std::numeric_limits<std::int64_t>::min();
      if (r >= -9223372036854775808.0 && r < 9223372036854775808.0) v = static_cast<std::int64_t>(r);
      return static_cast<unsigned int>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFull);
    } else {
      std::int32_t v = std::numeric_limits<std::int32_t>::min();
      if (r >= -2147483648.0 && r <= 2147483647.0) v = static_cast<std::int32_t>(r);
      const std::uint32_t bits = static_cast<std::uint32_t>(v);
      if constexpr (sizeof(T) == 1) {
        const unsigned char low = static_cast<unsigned char>(bits & 0xFFu);
        T out;
        std::memcpy(&out, &low, 1);
        return out;
      } else if constexpr (sizeof(T) == 2) {
        const std::uint16_t low = static_cast<std::uint16_t>(bits & 0xFFFFu);
        T out;
        std::memcpy(&out, &low, 2);
        return out;
      } else {
        return static_cast<T>(v);
      }
    }
  }
}

template <typename T>
double readValue(T x) {
  if constexpr (std::is_same_v<T, char>) return static_cast<signed char>(x);
  else return static_cast<double>(x);
}

/// Same bits, or both NaN (NaN payloads are not fixed).
template <typename T>
bool sameElement(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else {
    return a == b;
  }
}

template <typename T>
std::string show(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(v));
    return buf;
  } else {
    return std::to_string(static_cast<long long>(readValue(v)));
  }
}

/// Every pair of `lefts` x `rights`, as two operand arrays of the same length.
template <typename T, typename U>
std::pair<std::vector<T>, std::vector<U>> allPairs(const std::vector<T>& lefts, const std::vector<U>& rights) {
  std::pair<std::vector<T>, std::vector<U>> pairs;
  for (T x : lefts)
    for (U y : rights) {
      pairs.first.push_back(x);
      pairs.second.push_back(y);
    }
  return pairs;
}

/// Doubles for differential tests: raw bit patterns, values near halves and near the
/// integer conversion limits, and the specials.
inline std::vector<double> probeValues(std::size_t randomCount, unsigned seed) {
  std::vector<double> v = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                           127.5, -128.5, 255.5, 32767.5, -32768.5, 65535.5, 2147483646.5, 2147483647.4,
                           2147483647.5, -2147483648.4, -2147483648.5, -2147483649.0, 4294967295.0, 4294967295.5,
                           4294967296.0, 4294967297.0, 1e19, -1e19, 9223372036854775807.0, -9223372036854775808.0,
                           4503599627370495.5, 4503599627370497.0, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                           3.4028235677973366e38, 3.4028235677973362e38, 1e-46, 0x1p-150, 0x1.0000000000001p-150,
                           0x1p51, -0x1p51, 0x1p51 - 0.5, -0x1p51 + 0.5, 0x1p52 + 1.0, -4294967296.5, 4294967296.5};
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> wide(-5e9, 5e9);
  std::uniform_int_distribution<int> small(-70000, 70000);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (std::size_t i = 0; i < randomCount; ++i) {
    switch (i % 4) {
      case 0: v.push_back(wide(rng)); break;
      case 1: v.push_back(small(rng) + 0.5); break;
      case 2: v.push_back(std::nextafter(small(rng) + 0.5, (i & 8) ? 1e300 : -1e300)); break;
      default: {
        const std::uint64_t b = bits(rng);
        double d;
        std::memcpy(&d, &b, sizeof d);
        v.push_back(d);
      }
    }
  }
  return v;
}

}  // namespace kernel_test
