#pragma once
// The expression face every node shares (descriptor, image count, device strategy) and the
// empty base ExprBaseTpl through which any expression is handed over.
#include "expression/Enums.h"
#include "expression/Forward.h"

#include <tessvane/core/ImageDescriptor.h>
#include <tessvane/gl/GlExprInterface.h>

#include <type_traits>

namespace Tessvane {
namespace Sorvantel {

class ExprInterface {
 public:
  virtual ~ExprInterface() = default;
  virtual ImageDescriptor imgDesc() const = 0;
  virtual int numImgs() const = 0;
  virtual DeviceStrategy deviceStrategy() const = 0;
};

namespace internal {
/// Expression-side base of every leaf; the queries stay abstract here.
class ArrayBase : public ExprInterface {};
}  // namespace internal

/// Empty base over the concrete node type; reach the node with static_cast<const E&>.
template <typename E>
class ExprBaseTpl {};

/// The set leaf of run-time type combines with a number into a scalar node (leaf on the left).
template <>
class ExprBaseTpl<Array<SharedImageSet, void, false>> {
 public:
  template <typename S, typename = std::enable_if_t<std::is_arithmetic_v<S>>>
  internal::BinaryOpTpl<ImgOps::add, Array<SharedImageSet, void, false>, Scalar<float>> operator+(S s) const;
  template <typename S, typename = std::enable_if_t<std::is_arithmetic_v<S>>>
  internal::BinaryOpTpl<ImgOps::minus, Array<SharedImageSet, void, false>, Scalar<float>> operator-(S s) const;
  template <typename S, typename = std::enable_if_t<std::is_arithmetic_v<S>>>
  internal::BinaryOpTpl<ImgOps::mult, Array<SharedImageSet, void, false>, Scalar<float>> operator*(S s) const;
  /// Plain division: no guard against a zero divisor.
  template <typename S, typename = std::enable_if_t<std::is_arithmetic_v<S>>>
  internal::BinaryOpTpl<ImgOps::divide, Array<SharedImageSet, void, false>, Scalar<float>> operator/(S s) const;
  /// The leaf raised to the power s; the pointer only restricts S to arithmetic types.
  template <typename S>
  internal::BinaryOpTpl<ImgOps::pow, Array<SharedImageSet, void, false>, Scalar<float>> pow(
      S s, std::enable_if_t<std::is_arithmetic_v<S>>* = nullptr) const;
};

}  // namespace Sorvantel
}  // namespace Tessvane

// The GL face's way back to the expression face of the same node (sibling bases).
inline const Tessvane::Sorvantel::ExprInterface& Tessvane::Sorvantel::internal::GlExprInterface::exprInterface() const {
  return dynamic_cast<const ExprInterface&>(*this);
}
