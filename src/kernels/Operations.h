#pragma once
// Operations on decoded intensities, in double precision, and the one-operand function objects
// (unary, constant right operand, identity) that the one-operand loops apply.
#include "kernels/Codec.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace Tessvane::Sorvantel::internal::kernels {

// Operations on intensities. `vectorisable` marks the ones whose loop the compiler can
// turn into SIMD code; pow is evaluated a block at a time by kernels/Power.h.

struct OpAdd {
  static constexpr bool vectorisable = true;
  static double apply(double a, double b) { return a + b; }
};
struct OpMinus {
  static constexpr bool vectorisable = true;
  static double apply(double a, double b) { return a - b; }
};
struct OpMult {
  static constexpr bool vectorisable = true;
  static double apply(double a, double b) { return a * b; }
};
struct OpDivide {
  static constexpr bool vectorisable = true;
  static double apply(double a, double b) { return a / b; }
};
struct OpDivideIfNotZero {
  static constexpr bool vectorisable = true;
  // b == 0.0 holds exactly for +0.0 and -0.0, the patterns whose bits other than the sign
  // are all clear. There the quotient is formed with the divisor 1.0 and masked to +0.0;
  // elsewhere it is exactly a / b. Integer masks keep the loop free of branches.
  static double apply(double a, double b) {
    std::uint64_t bBits;
    std::memcpy(&bBits, &b, sizeof bBits);
    const std::uint64_t nonZero = 0u - static_cast<std::uint64_t>((bBits << 1) != 0u);
    const std::uint64_t oneBits = 0x3FF0000000000000ull;
    const std::uint64_t divisorBits = (bBits & nonZero) | (oneBits & ~nonZero);
    double divisor;
    std::memcpy(&divisor, &divisorBits, sizeof divisor);
    const double q = a / divisor;
    std::uint64_t qBits;
    std::memcpy(&qBits, &q, sizeof qBits);
    qBits &= nonZero;
    double r;
    std::memcpy(&r, &qBits, sizeof r);
    return r;
  }
};
struct OpPow {
  static constexpr bool vectorisable = false;
  static double apply(double a, double b) { return std::pow(a, b); }
};
struct OpNegate {
  static constexpr bool vectorisable = true;
  static double apply(double a) { return -a; }
};
// Ordered a < 0.0: -0.0 and NaN come out unchanged (not fabs).
struct OpAbs {
  static constexpr bool vectorisable = true;
  static double apply(double a) { return a < 0.0 ? -a : a; }
};

/// One-operand function of a decoded value: a unary operation, or a binary one whose right
/// operand is the same constant for every element.
template <typename Op>
struct UnaryFn {
  static constexpr bool vectorisable = Op::vectorisable;
  SV_ALWAYS_INLINE double operator()(double a) const { return Op::apply(a); }
};
template <typename Op>
struct ScalarFn {
  static constexpr bool vectorisable = Op::vectorisable;
  double s;
  SV_ALWAYS_INLINE double operator()(double a) const { return Op::apply(a, s); }
};
struct IdentityFn {
  static constexpr bool vectorisable = true;
  SV_ALWAYS_INLINE double operator()(double a) const { return a; }
};

}  // namespace Tessvane::Sorvantel::internal::kernels
