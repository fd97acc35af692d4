#pragma once
// Bit set over an enumeration of single-bit values.
#include <tessvane/core/StandardLibraryMode.h>

#include <type_traits>

namespace Tessvane {

template <typename E>
class Flags {
 public:
  using Bits = std::make_unsigned_t<std::underlying_type_t<E>>;

  constexpr Flags() = default;
  constexpr Flags(E flag) : m_bits(static_cast<Bits>(flag)) {}
  /// From raw bits; 0 is the empty set.
  constexpr explicit Flags(Bits bits) : m_bits(bits) {}

  constexpr bool test(E flag) const { return (m_bits & static_cast<Bits>(flag)) == static_cast<Bits>(flag); }
  constexpr Bits bits() const { return m_bits; }
  constexpr Flags operator|(Flags other) const { return Flags(static_cast<Bits>(m_bits | other.m_bits)); }
  constexpr bool operator==(Flags other) const { return m_bits == other.m_bits; }
  constexpr bool operator!=(Flags other) const { return m_bits != other.m_bits; }

 private:
  Bits m_bits = 0;
};

}  // namespace Tessvane
