#pragma once
// The exact set of node types and retyping functions the system uses, written once as macros:
// with `extern` here (no implicit instantiation in users), empty in the Instances*.cpp files.
#include "expression/Array.h"
#include "expression/Nodes.h"
#include "expression/Retyping.h"
#include "expression/Scalar.h"
#include "expression/TypeLists.h"

// Leaves over T (typed, image, set) with their GL faces, the typed swizzle view, and the
// retyping of the run-time-typed image leaf and swizzle view to T.
#define SORVANTEL_LEAF_INSTANCES_T(EXT, T)                                                               \
  EXT template class internal::ArrayGl<Array<TypedImage<T>, T, false>>;                                 \
  EXT template class Array<TypedImage<T>, T, false>;                                                     \
  EXT template class internal::ArrayGl<Array<SharedImage, T, false>>;                                   \
  EXT template class Array<SharedImage, T, false>;                                                       \
  EXT template class internal::ArrayGl<Array<SharedImageSet, T, false>>;                                \
  EXT template class Array<SharedImageSet, T, false>;                                                    \
  EXT template class internal::ChannelSwizzleViewTpl<Array<TypedImage<T>, T, false>>;                   \
  EXT template Array<TypedImage<T>, T, false> Array<SharedImage, void, false>::convertToMemImgExpr<T>() \
      const noexcept;                                                                                    \
  EXT template internal::ChannelSwizzleViewTpl<Array<TypedImage<T>, T, false>>                          \
  internal::ChannelSwizzleViewTpl<Array<SharedImage, void, false>>::convertToMemImgExpr<T>() const noexcept;

// Unary nodes over the typed leaf of T and their retyping from the image level.
#define SORVANTEL_UNARY_INSTANCES_T(EXT, Op, T)                                      \
  EXT template class internal::UnaryOpTpl<ImgOps::Op, Array<TypedImage<T>, T, false>>; \
  EXT template internal::UnaryOpTpl<ImgOps::Op, Array<TypedImage<T>, T, false>>        \
  internal::UnaryOpTpl<ImgOps::Op, Array<SharedImage, void, false>>::convertToMemImgExpr<T>() const noexcept;

#define SORVANTEL_UNARY_INSTANCES(EXT, Op)                                                  \
  EXT template class internal::UnaryOpTpl<ImgOps::Op, Array<SharedImage, void, false>>;    \
  EXT template class internal::UnaryOpTpl<ImgOps::Op, Array<SharedImageSet, void, false>>; \
  SORVANTEL_FOR_EACH_ELEMENT_TYPE_2(SORVANTEL_UNARY_INSTANCES_T, EXT, Op)

// 26 leaves, the scalar, 20 unary nodes, 10 swizzle views; 8 + 16 + 8 retypings.
#define SORVANTEL_LEAF_INSTANCES(EXT)                                                   \
  EXT template class internal::ArrayGl<Array<SharedImage, void, false>>;               \
  EXT template class Array<SharedImage, void, false>;                                   \
  EXT template class internal::ArrayGl<Array<SharedImageSet, void, false>>;            \
  EXT template class Array<SharedImageSet, void, false>;                                \
  EXT template class internal::ScalarGl<Scalar<float>>;                                 \
  EXT template class Scalar<float>;                                                     \
  EXT template class internal::ChannelSwizzleViewTpl<Array<SharedImage, void, false>>; \
  EXT template class internal::ChannelSwizzleViewTpl<Array<SharedImageSet, void, false>>; \
  SORVANTEL_FOR_EACH_ELEMENT_TYPE(SORVANTEL_LEAF_INSTANCES_T, EXT)                      \
  SORVANTEL_FOR_EACH_UNARY_OP(SORVANTEL_UNARY_INSTANCES, EXT)

// Typed binary node (T, U) with an image right operand, and its retyping from the image level.
#define SORVANTEL_IMAGE_OP_INSTANCES_U_T(EXT, Op, U, T)                                                          \
  EXT template class internal::BinaryOpTpl<ImgOps::Op, Array<TypedImage<T>, T, false>, Array<TypedImage<U>, U, false>>; \
  EXT template internal::BinaryOpTpl<ImgOps::Op, Array<TypedImage<T>, T, false>, Array<TypedImage<U>, U, false>>        \
  internal::BinaryOpTpl<ImgOps::Op, Array<SharedImage, void, false>, Array<SharedImage, U, false>>::convertToMemImgExpr<T>() \
      const noexcept;

#define SORVANTEL_IMAGE_OP_INSTANCES_U(EXT, Op, U)                                                           \
  EXT template class internal::BinaryOpTpl<ImgOps::Op, Array<SharedImage, void, false>, Array<SharedImage, U, false>>; \
  EXT template class internal::BinaryOpTpl<ImgOps::Op, Array<SharedImageSet, void, false>,                         \
                                           Array<SharedImageSet, U, false>>;                                       \
  SORVANTEL_FOR_EACH_ELEMENT_TYPE_2(SORVANTEL_IMAGE_OP_INSTANCES_U_T, EXT, Op, U)

// One image operation: 64 typed + 8 image-level + 9 set-level nodes, 64 retypings.
#define SORVANTEL_IMAGE_OP_INSTANCES(EXT, Op)                                                                  \
  EXT template class internal::BinaryOpTpl<ImgOps::Op, Array<SharedImageSet, void, false>,                     \
                                           Array<SharedImageSet, void, false>>;                                \
  SORVANTEL_FOR_EACH_ELEMENT_TYPE(SORVANTEL_IMAGE_OP_INSTANCES_U, EXT, Op)

#define SORVANTEL_SCALAR_OP_INSTANCES_T(EXT, Op, T)                                                  \
  EXT template class internal::BinaryOpTpl<ImgOps::Op, Array<TypedImage<T>, T, false>, Scalar<float>>; \
  EXT template internal::BinaryOpTpl<ImgOps::Op, Array<TypedImage<T>, T, false>, Scalar<float>>        \
  internal::BinaryOpTpl<ImgOps::Op, Array<SharedImage, void, false>, Scalar<float>>::convertToMemImgExpr<T>() const noexcept;

// One scalar operation: 8 typed + 1 image-level + 1 set-level nodes, 8 retypings.
#define SORVANTEL_SCALAR_OP_INSTANCES(EXT, Op)                                                          \
  EXT template class internal::BinaryOpTpl<ImgOps::Op, Array<SharedImage, void, false>, Scalar<float>>;    \
  EXT template class internal::BinaryOpTpl<ImgOps::Op, Array<SharedImageSet, void, false>, Scalar<float>>; \
  SORVANTEL_FOR_EACH_ELEMENT_TYPE(SORVANTEL_SCALAR_OP_INSTANCES_T, EXT, Op)

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_LEAF_INSTANCES(extern)
SORVANTEL_FOR_EACH_IMAGE_OP(SORVANTEL_IMAGE_OP_INSTANCES, extern)
SORVANTEL_FOR_EACH_SCALAR_OP(SORVANTEL_SCALAR_OP_INSTANCES, extern)
}  // namespace Sorvantel
}  // namespace Tessvane
