#pragma once
// The typed assignment: evaluates a typed expression into one TypedImage<T> on the CPU, in one
// parallel region over the target's slices. Include this header to call it; the 384 instances
// are compiled once in the Kernels*.cpp files.
#include "expression/Array.h"
#include "expression/ImgOps.h"
#include "expression/Nodes.h"
#include "expression/Scalar.h"
#include "expression/TypeLists.h"
#include "kernels/FamilyLoops.h"
#include "kernels/SliceRegion.h"
#include "kernels/Swizzle.h"

#include <tessvane/core/MemImage.h>

namespace Tessvane {
namespace Sorvantel {
namespace internal {
namespace kernels {

template <typename T>
using TypedLeaf = Array<TypedImage<T>, T, false>;

/// The kernel operation behind each operation object.
template <typename ImgOp>
struct KernelOpOf;
template <> struct KernelOpOf<ImgOps::add> { using type = OpAdd; };
template <> struct KernelOpOf<ImgOps::minus> { using type = OpMinus; };
template <> struct KernelOpOf<ImgOps::mult> { using type = OpMult; };
template <> struct KernelOpOf<ImgOps::divide> { using type = OpDivide; };
template <> struct KernelOpOf<ImgOps::divideIfNotZero> { using type = OpDivideIfNotZero; };
template <> struct KernelOpOf<ImgOps::pow> { using type = OpPow; };
template <> struct KernelOpOf<ImgOps::unaryMinus> { using type = OpNegate; };
template <> struct KernelOpOf<ImgOps::abs> { using type = OpAbs; };

/// What the assignment takes from the target before the region, on the calling thread.
template <typename T>
struct TargetFrame {
  TargetShape shape;
  T* buffer = nullptr;
  const ImageDescriptor* descriptor = nullptr;  ///< the image's own, read for shift and scale
  bool ignoreShiftAndScale = false;
};

template <typename T>
TargetFrame<T> captureTarget(const TypedLeaf<T>& target) {
  TargetFrame<T> f;
  TypedImage<T>& image = *target.container;
  const ImageDescriptor& d = image.descriptor();
  f.shape = TargetShape{d.slices, d.height, d.width, d.channels};
  f.buffer = image.pointer();
  f.descriptor = &d;
  f.ignoreShiftAndScale = target.ignoreShiftAndScale;
  return f;
}

template <typename T>
bool hasBuffer(const TypedLeaf<T>& leaf) {
  return leaf.container != nullptr && leaf.dataPointer != nullptr;
}

// Image (op) image.
template <typename T, typename Op, typename U>
void assignTyped(const TypedLeaf<T>& target, const BinaryOpTpl<Op, TypedLeaf<T>, TypedLeaf<U>>& expr) {
  // A leaf whose retyping found no image of its type has no buffer: nothing can be computed.
  if (target.container == nullptr || !hasBuffer(expr.lhsNode) || !hasBuffer(expr.rhsNode)) return;
  const TargetFrame<T> f = captureTarget(target);
  forEachSliceBlock(f.shape, [&](int first, int count) {
    const TypedLeaf<T>& l = expr.lhsNode;
    const TypedLeaf<U>& r = expr.rhsNode;
    BinaryArgs<T, U> args;
    args.dst = f.buffer;
    args.lhs = l.dataPointer;
    args.rhs = r.dataPointer;
    args.lhsDecoding = Decoding::of(l.container->descriptor(), l.ignoreShiftAndScale);
    args.rhsDecoding = Decoding::of(r.container->descriptor(), r.ignoreShiftAndScale);
    args.encoding = Encoding::of(*f.descriptor, f.ignoreShiftAndScale);
    const std::int64_t stride = f.shape.sliceStride();
    binaryRange<typename KernelOpOf<Op>::type>(args, first * stride, (first + static_cast<std::int64_t>(count)) * stride);
  });
}

template <typename T, typename F>
void assignOneOperand(const TypedLeaf<T>& target, const TypedLeaf<T>& operand, const F& fn) {
  if (target.container == nullptr || !hasBuffer(operand)) return;
  const TargetFrame<T> f = captureTarget(target);
  forEachSliceBlock(f.shape, [&](int first, int count) {
    const Decoding d = Decoding::of(operand.container->descriptor(), operand.ignoreShiftAndScale);
    const Encoding e = Encoding::of(*f.descriptor, f.ignoreShiftAndScale);
    const std::int64_t stride = f.shape.sliceStride();
    oneOperandRange(f.buffer, operand.dataPointer, d, fn, e, first * stride,
                    (first + static_cast<std::int64_t>(count)) * stride);
  });
}

// Image (op) scalar: the scalar is an intensity, widened exactly and never decoded.
template <typename T, typename Op>
void assignTyped(const TypedLeaf<T>& target, const BinaryOpTpl<Op, TypedLeaf<T>, Scalar<float>>& expr) {
  assignOneOperand(target, expr.lhsNode,
                   ScalarFn<typename KernelOpOf<Op>::type>{static_cast<double>(expr.rhsNode.value)});
}

template <typename T, typename Op>
void assignTyped(const TypedLeaf<T>& target, const UnaryOpTpl<Op, TypedLeaf<T>>& expr) {
  assignOneOperand(target, expr.operandNode, UnaryFn<typename KernelOpOf<Op>::type>{});
}

// Channel swizzle: the operand is addressed with its own layout; limits that would read
// outside the operand or the index list leave the target untouched.
template <typename T>
void assignTyped(const TypedLeaf<T>& target, const ChannelSwizzleViewTpl<TypedLeaf<T>>& expr) {
  if (target.container == nullptr || !hasBuffer(expr.operandNode)) return;
  const TargetFrame<T> f = captureTarget(target);
  if (checkSwizzleLimits(expr.indices, expr.operandDesc, *f.descriptor) != SwizzleLimit::Ok) return;
  forEachSliceBlock(f.shape, [&](int first, int count) {
    const TypedLeaf<T>& o = expr.operandNode;
    SwizzleArgs<T> args;
    args.dst = f.buffer;
    args.src = o.dataPointer;
    args.decoding = Decoding::of(o.container->descriptor(), o.ignoreShiftAndScale);
    args.encoding = Encoding::of(*f.descriptor, f.ignoreShiftAndScale);
    args.indices = expr.indices.data();
    args.operandHeight = expr.operandDesc.height;
    args.operandWidth = expr.operandDesc.width;
    args.operandChannels = expr.operandDesc.channels;
    swizzleSlices(args, f.shape, first, count);
  });
}

}  // namespace kernels
}  // namespace internal

template <typename T>
template <typename E>
Array<TypedImage<T>, T, false>& Array<TypedImage<T>, T, false>::operator=(const ExprBaseTpl<E>& expr) {
  internal::kernels::assignTyped(*this, static_cast<const E&>(expr));
  return *this;
}

}  // namespace Sorvantel
}  // namespace Tessvane

// The 384 instances, one line per expression kind and target type; `extern` here, empty in
// the Kernels*.cpp files that compile them.
#define SORVANTEL_KERNEL_IMAGE_OP_TU(EXT, Op, T, U)                                      \
  EXT template Array<TypedImage<T>, T, false>& Array<TypedImage<T>, T, false>::operator=( \
      const ExprBaseTpl<internal::BinaryOpTpl<ImgOps::Op, Array<TypedImage<T>, T, false>, Array<TypedImage<U>, U, false>>>&);
#define SORVANTEL_KERNEL_IMAGE_OP_T(EXT, Op, T) SORVANTEL_FOR_EACH_ELEMENT_TYPE_2(SORVANTEL_KERNEL_IMAGE_OP_TU, EXT, Op, T)
#define SORVANTEL_KERNEL_IMAGE_OP(EXT, Op) SORVANTEL_FOR_EACH_ELEMENT_TYPE(SORVANTEL_KERNEL_IMAGE_OP_T, EXT, Op)

#define SORVANTEL_KERNEL_SCALAR_OP_T(EXT, Op, T)                                         \
  EXT template Array<TypedImage<T>, T, false>& Array<TypedImage<T>, T, false>::operator=( \
      const ExprBaseTpl<internal::BinaryOpTpl<ImgOps::Op, Array<TypedImage<T>, T, false>, Scalar<float>>>&);
#define SORVANTEL_KERNEL_SCALAR_OP(EXT, Op) SORVANTEL_FOR_EACH_ELEMENT_TYPE(SORVANTEL_KERNEL_SCALAR_OP_T, EXT, Op)

#define SORVANTEL_KERNEL_UNARY_OP_T(EXT, Op, T)                                          \
  EXT template Array<TypedImage<T>, T, false>& Array<TypedImage<T>, T, false>::operator=( \
      const ExprBaseTpl<internal::UnaryOpTpl<ImgOps::Op, Array<TypedImage<T>, T, false>>>&);
#define SORVANTEL_KERNEL_UNARY_OP(EXT, Op) SORVANTEL_FOR_EACH_ELEMENT_TYPE(SORVANTEL_KERNEL_UNARY_OP_T, EXT, Op)

#define SORVANTEL_KERNEL_SWIZZLE_T(EXT, T)                                               \
  EXT template Array<TypedImage<T>, T, false>& Array<TypedImage<T>, T, false>::operator=( \
      const ExprBaseTpl<internal::ChannelSwizzleViewTpl<Array<TypedImage<T>, T, false>>>&);
#define SORVANTEL_KERNEL_SWIZZLE(EXT) SORVANTEL_FOR_EACH_ELEMENT_TYPE(SORVANTEL_KERNEL_SWIZZLE_T, EXT)

#define SORVANTEL_KERNEL_INSTANCES(EXT)           \
  SORVANTEL_KERNEL_IMAGE_OP(EXT, add)             \
  SORVANTEL_KERNEL_IMAGE_OP(EXT, minus)           \
  SORVANTEL_KERNEL_IMAGE_OP(EXT, mult)            \
  SORVANTEL_KERNEL_IMAGE_OP(EXT, divideIfNotZero) \
  SORVANTEL_KERNEL_IMAGE_OP(EXT, pow)             \
  SORVANTEL_KERNEL_SCALAR_OP(EXT, add)            \
  SORVANTEL_KERNEL_SCALAR_OP(EXT, minus)          \
  SORVANTEL_KERNEL_SCALAR_OP(EXT, mult)           \
  SORVANTEL_KERNEL_SCALAR_OP(EXT, divide)         \
  SORVANTEL_KERNEL_SCALAR_OP(EXT, pow)            \
  SORVANTEL_KERNEL_UNARY_OP(EXT, unaryMinus)      \
  SORVANTEL_KERNEL_UNARY_OP(EXT, abs)             \
  SORVANTEL_KERNEL_SWIZZLE(EXT)

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_KERNEL_INSTANCES(extern)
}  // namespace Sorvantel
}  // namespace Tessvane
