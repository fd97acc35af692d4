#pragma once
// The set leaf of run-time type combined with a number: set leaf OP scalar, leaf always on the
// left. Division is plain (no zero guard); pow raises the leaf to the scalar.
#include "expression/Array.h"
#include "expression/Nodes.h"
#include "expression/Scalar.h"

namespace Tessvane {
namespace Sorvantel {
namespace internal {

template <typename Op, typename S>
BinaryOpTpl<Op, Array<SharedImageSet, void, false>, Scalar<float>> scalarNode(
    const ExprBaseTpl<Array<SharedImageSet, void, false>>& leaf, S s) {
  const Scalar<float> scalar(static_cast<float>(s));
  return BinaryOpTpl<Op, Array<SharedImageSet, void, false>, Scalar<float>>(
      static_cast<const Array<SharedImageSet, void, false>&>(leaf), scalar, Op());
}

}  // namespace internal

template <typename S, typename>
internal::BinaryOpTpl<ImgOps::add, Array<SharedImageSet, void, false>, Scalar<float>>
ExprBaseTpl<Array<SharedImageSet, void, false>>::operator+(S s) const {
  return internal::scalarNode<ImgOps::add>(*this, s);
}

template <typename S, typename>
internal::BinaryOpTpl<ImgOps::minus, Array<SharedImageSet, void, false>, Scalar<float>>
ExprBaseTpl<Array<SharedImageSet, void, false>>::operator-(S s) const {
  return internal::scalarNode<ImgOps::minus>(*this, s);
}

template <typename S, typename>
internal::BinaryOpTpl<ImgOps::mult, Array<SharedImageSet, void, false>, Scalar<float>>
ExprBaseTpl<Array<SharedImageSet, void, false>>::operator*(S s) const {
  return internal::scalarNode<ImgOps::mult>(*this, s);
}

template <typename S, typename>
internal::BinaryOpTpl<ImgOps::divide, Array<SharedImageSet, void, false>, Scalar<float>>
ExprBaseTpl<Array<SharedImageSet, void, false>>::operator/(S s) const {
  return internal::scalarNode<ImgOps::divide>(*this, s);
}

template <typename S>
internal::BinaryOpTpl<ImgOps::pow, Array<SharedImageSet, void, false>, Scalar<float>>
ExprBaseTpl<Array<SharedImageSet, void, false>>::pow(S s, std::enable_if_t<std::is_arithmetic_v<S>>*) const {
  return internal::scalarNode<ImgOps::pow>(*this, s);
}

}  // namespace Sorvantel
}  // namespace Tessvane
