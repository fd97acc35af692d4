#pragma once
// Forward declarations of the node templates, the leaf aliases and the retyping result map.
// Include "expression/Expression.h" to use the engine; this header only names things.
#include <tessvane/core/ImageDescriptor.h>

namespace Tessvane {
class MemImage;
class SharedImage;
class SharedImageSet;
template <typename T>
class TypedImage;

namespace Sorvantel {

template <typename E>
class ExprBaseTpl;
template <typename Container, typename T, bool B>
class Array;
template <typename V>
class Scalar;

namespace ImgOps {
class BinaryImgOpGl;
class UnaryImgOpGl;
class add;
class minus;
class mult;
class divide;
class divideIfNotZero;
class pow;
class unaryMinus;
class abs;
}  // namespace ImgOps

namespace internal {
template <typename Op, typename A>
class UnaryOpTpl;
template <typename Op, typename L, typename R>
class BinaryOpTpl;
template <typename A>
class ChannelSwizzleViewTpl;
}  // namespace internal

/// Leaf over a CPU image of element type T (typed level).
template <typename T>
using TypedLeaf = Array<TypedImage<T>, T, false>;
/// Leaf over one image; U is void when the element type is decided at run time (image level).
template <typename U = void>
using ImageLeaf = Array<SharedImage, U, false>;
/// Leaf over an image set; U is void when the element type is decided at run time (set level).
template <typename U = void>
using SetLeaf = Array<SharedImageSet, U, false>;

namespace internal {

/// The typed node that retyping an image-level node to element type T gives. Only image-level
/// nodes have an entry: a run-time-typed leaf becomes a leaf over T, a leaf of fixed type U keeps
/// U, the scalar stays as it is.
template <typename Node, typename T>
struct Retyped;

template <typename U, typename T>
struct Retyped<Array<SharedImage, U, false>, T> {
  using type = TypedLeaf<U>;
};
template <typename T>
struct Retyped<Array<SharedImage, void, false>, T> {
  using type = TypedLeaf<T>;
};
template <typename T>
struct Retyped<Scalar<float>, T> {
  using type = Scalar<float>;
};
template <typename Op, typename A, typename T>
struct Retyped<UnaryOpTpl<Op, A>, T> {
  using type = UnaryOpTpl<Op, typename Retyped<A, T>::type>;
};
template <typename Op, typename L, typename R, typename T>
struct Retyped<BinaryOpTpl<Op, L, R>, T> {
  using type = BinaryOpTpl<Op, typename Retyped<L, T>::type, typename Retyped<R, T>::type>;
};
template <typename A, typename T>
struct Retyped<ChannelSwizzleViewTpl<A>, T> {
  using type = ChannelSwizzleViewTpl<typename Retyped<A, T>::type>;
};

}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
