#pragma once
// Operation nodes: unary, binary and channel-swizzle views, each holding its operands and its
// operation object by value; their bases reach operands only through the operands' GL faces.
#include "expression/Array.h"
#include "expression/ExprInterface.h"
#include "expression/GlFaces.h"
#include "expression/ImgOps.h"
#include "expression/Scalar.h"

#include <algorithm>
#include <vector>

namespace Tessvane {
namespace Sorvantel {
namespace internal {

class UnaryOpBase : public ExprInterface {
 public:
  /// The pixel type imgDesc reports, fixed when the node is made.
  PixelType resultPixelType;

  /// The operand's descriptor with the pixel type replaced by resultPixelType.
  ImageDescriptor imgDesc() const override;
  virtual const GlExprInterface& operand() const = 0;
  virtual GlExprInterface& operand() = 0;
  virtual const ImgOps::UnaryImgOpGl& op() const = 0;

 protected:
  explicit UnaryOpBase(PixelType type) : resultPixelType(type) {}
};

class BinaryOpBase : public ExprInterface {
 public:
  PixelType resultPixelType;

  /// Both operands' descriptors combined, with the pixel type replaced by resultPixelType.
  ImageDescriptor imgDesc() const override;
  virtual GlExprInterface& lhs() = 0;
  virtual const GlExprInterface& lhs() const = 0;
  virtual GlExprInterface& rhs() = 0;
  virtual const GlExprInterface& rhs() const = 0;
  virtual const ImgOps::BinaryImgOpGl& op() const = 0;

 protected:
  explicit BinaryOpBase(PixelType type) : resultPixelType(type) {}
};

class ChannelSwizzleViewBase : public ExprInterface {
 public:
  /// For output channel c, the operand channel it takes.
  std::vector<unsigned long> indices;

  /// The operand's descriptor with channels replaced by the number of indices.
  ImageDescriptor imgDesc() const override;
  virtual GlExprInterface& operand() = 0;
  virtual const GlExprInterface& operand() const = 0;

 protected:
  explicit ChannelSwizzleViewBase(const std::vector<unsigned long>& indices_) : indices(indices_) {}
};

template <typename Op, typename A>
class UnaryOpTpl : public ExprBaseTpl<UnaryOpTpl<Op, A>>, public UnaryOpBase, public UnaryOpGl {
 public:
  A operandNode;
  Op operation;

  explicit UnaryOpTpl(const A& operand);
  /// Keeps resultPixelType; the operand leaf is made anew.
  UnaryOpTpl(const UnaryOpTpl& other) = default;
  UnaryOpTpl& operator=(const UnaryOpTpl&) = delete;

  int numImgs() const override;
  DeviceStrategy deviceStrategy() const override;
  const GlExprInterface& operand() const override;
  GlExprInterface& operand() override;
  const ImgOps::UnaryImgOpGl& op() const override;

  /// The same operation over the operand image's CPU copy viewed as element type T.
  template <typename T>
  typename Retyped<UnaryOpTpl, T>::type convertToMemImgExpr() const noexcept;
};

template <typename Op, typename L, typename R>
class BinaryOpTpl : public ExprBaseTpl<BinaryOpTpl<Op, L, R>>, public BinaryOpBase, public BinaryOpGl {
 public:
  L lhsNode;
  R rhsNode;
  Op operation;

  BinaryOpTpl(const L& lhs, const R& rhs, const Op& op);
  /// Runs the (lhs, rhs, op) constructor again: the result pixel type is read anew.
  BinaryOpTpl(const BinaryOpTpl& other);
  BinaryOpTpl& operator=(const BinaryOpTpl&) = delete;

  int numImgs() const override;
  DeviceStrategy deviceStrategy() const override;
  GlExprInterface& lhs() override;
  const GlExprInterface& lhs() const override;
  GlExprInterface& rhs() override;
  const GlExprInterface& rhs() const override;
  const ImgOps::BinaryImgOpGl& op() const override;

  /// The same operation with the left operand viewed as element type T, an image right operand
  /// as its own element type and a scalar right operand copied unchanged.
  template <typename T>
  typename Retyped<BinaryOpTpl, T>::type convertToMemImgExpr() const noexcept;
};

template <typename A>
class ChannelSwizzleViewTpl : public ExprBaseTpl<ChannelSwizzleViewTpl<A>>,
                              public ChannelSwizzleViewBase,
                              public ChannelSwizzleViewGl {
 public:
  A operandNode;
  /// The operand image's own descriptor, taken when the view is made.
  ImageDescriptor operandDesc;

  ChannelSwizzleViewTpl(const A& operand, const std::vector<unsigned long>& indices);
  /// Copies indices and operandDesc; the operand leaf is made anew.
  ChannelSwizzleViewTpl(const ChannelSwizzleViewTpl& other) = default;
  ChannelSwizzleViewTpl& operator=(const ChannelSwizzleViewTpl&) = delete;

  int numImgs() const override;
  DeviceStrategy deviceStrategy() const override;
  GlExprInterface& operand() override;
  const GlExprInterface& operand() const override;

  template <typename T>
  typename Retyped<ChannelSwizzleViewTpl, T>::type convertToMemImgExpr() const noexcept;
};

// ---- unary ----

template <typename Op, typename A>
UnaryOpTpl<Op, A>::UnaryOpTpl(const A& operand) : UnaryOpBase(leftPixelType(operand)), operandNode(operand), operation() {}

template <typename Op, typename A>
int UnaryOpTpl<Op, A>::numImgs() const {
  return operandNode.numImgs();
}

template <typename Op, typename A>
DeviceStrategy UnaryOpTpl<Op, A>::deviceStrategy() const {
  return operandNode.deviceStrategy();
}

template <typename Op, typename A>
const GlExprInterface& UnaryOpTpl<Op, A>::operand() const {
  return operandNode;
}

template <typename Op, typename A>
GlExprInterface& UnaryOpTpl<Op, A>::operand() {
  return operandNode;
}

template <typename Op, typename A>
const ImgOps::UnaryImgOpGl& UnaryOpTpl<Op, A>::op() const {
  return operation;
}

// ---- binary ----

template <typename Op, typename L, typename R>
BinaryOpTpl<Op, L, R>::BinaryOpTpl(const L& lhs_, const R& rhs_, const Op&)
    : BinaryOpBase(leftPixelType(lhs_)), lhsNode(lhs_), rhsNode(rhs_), operation() {}

template <typename Op, typename L, typename R>
BinaryOpTpl<Op, L, R>::BinaryOpTpl(const BinaryOpTpl& other)
    : BinaryOpTpl(other.lhsNode, other.rhsNode, other.operation) {}

template <typename Op, typename L, typename R>
int BinaryOpTpl<Op, L, R>::numImgs() const {
  return std::max(lhsNode.numImgs(), rhsNode.numImgs());
}

template <typename Op, typename L, typename R>
DeviceStrategy BinaryOpTpl<Op, L, R>::deviceStrategy() const {
  return minStrategy(lhsNode.deviceStrategy(), rhsNode.deviceStrategy());
}

template <typename Op, typename L, typename R>
GlExprInterface& BinaryOpTpl<Op, L, R>::lhs() {
  return lhsNode;
}

template <typename Op, typename L, typename R>
const GlExprInterface& BinaryOpTpl<Op, L, R>::lhs() const {
  return lhsNode;
}

template <typename Op, typename L, typename R>
GlExprInterface& BinaryOpTpl<Op, L, R>::rhs() {
  return rhsNode;
}

template <typename Op, typename L, typename R>
const GlExprInterface& BinaryOpTpl<Op, L, R>::rhs() const {
  return rhsNode;
}

template <typename Op, typename L, typename R>
const ImgOps::BinaryImgOpGl& BinaryOpTpl<Op, L, R>::op() const {
  return operation;
}

// ---- swizzle ----

template <typename A>
ChannelSwizzleViewTpl<A>::ChannelSwizzleViewTpl(const A& operand_, const std::vector<unsigned long>& indices_)
    : ChannelSwizzleViewBase(indices_), operandNode(operand_), operandDesc(operandNode.A::imgDesc()) {}

template <typename A>
int ChannelSwizzleViewTpl<A>::numImgs() const {
  return operandNode.numImgs();
}

/// True when a swizzle list has a GL text: 1 to 4 entries, each naming one of the four components
/// a sample has. A view without one goes to the CPU, which reads only the entries its target's
/// channels use.
inline bool swizzleHasGlText(const std::vector<unsigned long>& indices) {
  return !indices.empty() && indices.size() <= 4 &&
         std::all_of(indices.begin(), indices.end(), [](unsigned long i) { return i < 4; });
}

/// A view with more than four entries, or an entry past a sample's four components, stays on the
/// CPU: the graphics side would be offered no text and could compute anything. An empty list
/// answers the operand's strategy: the assignments take it only for a target without channels,
/// and the graphics side declines a view without text.
template <typename A>
DeviceStrategy ChannelSwizzleViewTpl<A>::deviceStrategy() const {
  return minStrategy(operandNode.deviceStrategy(), indices.empty() || swizzleHasGlText(indices) ? Auto : Cpu);
}

template <typename A>
GlExprInterface& ChannelSwizzleViewTpl<A>::operand() {
  return operandNode;
}

template <typename A>
const GlExprInterface& ChannelSwizzleViewTpl<A>::operand() const {
  return operandNode;
}

}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
