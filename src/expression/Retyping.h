#pragma once
// Retyping: an image-level expression becomes the same expression over CPU images of one element
// type, for the kernels. No pixel is copied; the typed nodes borrow the images' CPU copies.
#include "expression/Array.h"
#include "expression/Nodes.h"
#include "expression/Scalar.h"

#include <memory>

namespace Tessvane {
namespace Sorvantel {
namespace internal {

/// The typed leaf over the image's CPU copy viewed as X, with the source leaf's settings and
/// strategy. An image without a CPU copy of element type X gives null container and dataPointer;
/// callers validate operands before retyping, so that leaf is never evaluated.
template <typename X, typename U>
TypedLeaf<X> retypeLeaf(const Array<SharedImage, U, false>& leaf) noexcept {
  std::shared_ptr<MemImage> mem = leaf.container ? leaf.container->sharedMem() : nullptr;
  std::shared_ptr<TypedImage<X>> typed = std::dynamic_pointer_cast<TypedImage<X>>(mem);
  TypedLeaf<X> result(typed.get(), leaf.ignoreShiftAndScale, leaf.magFilter, leaf.wrap, leaf.borderColor);
  result.strategy = leaf.strategy;
  return result;
}

/// An operand of a retyped node: a run-time-typed leaf takes T, a leaf of fixed type U keeps U.
template <typename T, typename U>
typename Retyped<Array<SharedImage, U, false>, T>::type retypeOperand(const Array<SharedImage, U, false>& leaf) noexcept {
  if constexpr (std::is_void_v<U>)
    return retypeLeaf<T>(leaf);
  else
    return retypeLeaf<U>(leaf);
}

/// The scalar is carried over whole: value, name, prefix and uniform role.
template <typename T>
Scalar<float> retypeOperand(const Scalar<float>& scalar) noexcept {
  return scalar;
}

}  // namespace internal

template <typename U>
template <typename T>
typename internal::Retyped<Array<SharedImage, U, false>, T>::type Array<SharedImage, U, false>::convertToMemImgExpr()
    const noexcept {
  return internal::retypeOperand<T>(*this);
}

namespace internal {

// Operand leaves of the typed nodes are copies of the retyped leaves, so they start again with
// a fresh name and strategy Cpu, and take the element buffer once more.

template <typename Op, typename A>
template <typename T>
typename Retyped<UnaryOpTpl<Op, A>, T>::type UnaryOpTpl<Op, A>::convertToMemImgExpr() const noexcept {
  using Result = typename Retyped<UnaryOpTpl, T>::type;
  const auto o = retypeOperand<T>(operandNode);
  return Result(o);
}

template <typename Op, typename L, typename R>
template <typename T>
typename Retyped<BinaryOpTpl<Op, L, R>, T>::type BinaryOpTpl<Op, L, R>::convertToMemImgExpr() const noexcept {
  using Result = typename Retyped<BinaryOpTpl, T>::type;
  const auto r = retypeOperand<T>(rhsNode);  // right operand first
  const auto l = retypeOperand<T>(lhsNode);
  return Result(l, r, operation);
}

template <typename A>
template <typename T>
typename Retyped<ChannelSwizzleViewTpl<A>, T>::type ChannelSwizzleViewTpl<A>::convertToMemImgExpr() const noexcept {
  using Result = typename Retyped<ChannelSwizzleViewTpl, T>::type;
  const auto o = retypeOperand<T>(operandNode);
  // The typed view's operandDesc is the CPU copy's own descriptor, taken by its constructor.
  return Result(o, indices);
}

}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
