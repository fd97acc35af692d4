#pragma once
// Evaluation of an expression into an image set (per selected image, graphics or central processor)
// and into one image. Include this header to assign; the instances live in the assignment sources.
#include "expression/Expression.h"

#include <functional>
#include <vector>

namespace Tessvane {
namespace Sorvantel {
namespace internal {

/// Device choice for one image: true for the graphics processor. A target strategy of Cpu decides
/// without asking the image; otherwise the image is asked once for its GPU copy, which matters
/// only when the expression's strategy is Auto.
bool evaluateOnGPU(const SharedImage& image, DeviceStrategy targetStrategy, DeviceStrategy exprStrategy);

/// Makes what an assignment of `expr` into a copy of `set` would refuse refused before the copy
/// is taken: the copy holds `set`'s selection, descriptors and element types, so `set`'s images
/// stand for their copies. Looks at the CPU copies as they stand (`mem()`); writes and makes current
/// nothing. Throws std::invalid_argument with the assignment's own messages.
template <typename E>
void checkAssignmentIntoACopy(const Array<SharedImageSet, void, false>& set, const ExprBaseTpl<E>& expr);

/// What an assignment does with the images of its sets before it reads any, for a compute that
/// copies a set or evaluates nothing: each image with a GPU copy over a CPU buffer that another
/// image of `sets` shares is made current, and where two of them over one buffer have GPU copies,
/// each is marked changed. Null entries are skipped. With `firstSetBuffersOnly`, only the first
/// set's images and the images over their buffers are taken, and the others are left as they are.
void makeSharedBuffersCurrent(const std::vector<const SharedImageSet*>& sets, bool firstSetBuffersOnly = false);

namespace Testing {
/// Called at the start of every central-processor task of an image-set assignment, on the pool
/// thread, with the index of the target image. Tests use it to delay tasks or make them throw;
/// an empty function removes it. Set it only while no assignment runs.
void setTaskHook(std::function<void(int)> hook);
}  // namespace Testing

}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane

// The image-set and image assignments of each expression kind: the set-level expression and the
// per-image expression built from it.
//
// Bad input (operand sets too small, shapes, CPU copies missing or of another element type, a
// swizzle list that does not fit) throws std::invalid_argument; for an image set, every selected
// image is checked before anything is written, made current or marked (the CPU copies as they
// stand), except what only the CPU copy of an image whose graphics attempt declines can tell: that
// refusal comes after the attempts accepted before it have written their GPU copies, and before
// anything else is written. An image-set assignment in place gives what it gives into a copy of
// the target set, whatever images the sets share and on either device (assignment/SharingPlan.h):
// the graphics attempts come first, on the calling thread; a declined one is planned again on the
// central processor, with its CPU buffer, before that writes. One image at several selected
// target indices is written once when every such index has the same operands, and the assignment
// is refused before any write when they differ. Images outside the selection keep their
// contents: a selected target image that the target set also holds at an index outside the
// selection (the same image, or another over its CPU buffer) is refused before any write, where
// into a copy, whose images are distinct, only the selected index changes. A target with a GPU
// copy whose CPU buffer another image of the target set shares (at another index, or outside the
// selection), or an image of the operand sets with a GPU copy of its own, is evaluated on the
// central processor, without an attempt: an accepted one would leave the other image without the
// result (its copy back would later overwrite it), or with a GPU copy of the old values marked
// current; the central processor's write marks every other image of the sets over the buffer.
// Every image of the sets, at every index, is asked for its buffer's address, which copies nothing
// back, so a GPU copy newer than its CPU copy is seen too; such a copy over a shared buffer is made
// current before anything is read (assignment/SharingPlan.h). EXT is `extern` here and empty in
// the instance sources.
#define SORVANTEL_ASSIGN_SET(EXT, ...)                                                                        \
  EXT template Array<SharedImageSet, void, false>& Array<SharedImageSet, void, false>::operator=(             \
      const ExprBaseTpl<__VA_ARGS__>&);                                                                     \
  EXT template void internal::checkAssignmentIntoACopy(const Array<SharedImageSet, void, false>&,           \
                                                       const ExprBaseTpl<__VA_ARGS__>&);
#define SORVANTEL_ASSIGN_IMAGE(EXT, ...) \
  EXT template Array<SharedImage, void, false>& Array<SharedImage, void, false>::operator=(const ExprBaseTpl<__VA_ARGS__>&);

// Binary operation Op with an image right operand of element type U (40 kinds).
#define SORVANTEL_ASSIGNMENT_IMAGE_OP_U(EXT, Op, U)                                                                   \
  SORVANTEL_ASSIGN_SET(EXT, internal::BinaryOpTpl<ImgOps::Op, Array<SharedImageSet, void, false>, Array<SharedImageSet, U, false>>) \
  SORVANTEL_ASSIGN_IMAGE(EXT, internal::BinaryOpTpl<ImgOps::Op, Array<SharedImage, void, false>, Array<SharedImage, U, false>>)
#define SORVANTEL_ASSIGNMENT_IMAGE_OP(EXT, Op) SORVANTEL_FOR_EACH_ELEMENT_TYPE_2(SORVANTEL_ASSIGNMENT_IMAGE_OP_U, EXT, Op)

// Binary operation Op with the scalar right operand (5 kinds).
#define SORVANTEL_ASSIGNMENT_SCALAR_OP(EXT, Op)                                                         \
  SORVANTEL_ASSIGN_SET(EXT, internal::BinaryOpTpl<ImgOps::Op, Array<SharedImageSet, void, false>, Scalar<float>>) \
  SORVANTEL_ASSIGN_IMAGE(EXT, internal::BinaryOpTpl<ImgOps::Op, Array<SharedImage, void, false>, Scalar<float>>)

// Unary operation Op (2 kinds).
#define SORVANTEL_ASSIGNMENT_UNARY_OP(EXT, Op)                                                   \
  SORVANTEL_ASSIGN_SET(EXT, internal::UnaryOpTpl<ImgOps::Op, Array<SharedImageSet, void, false>>) \
  SORVANTEL_ASSIGN_IMAGE(EXT, internal::UnaryOpTpl<ImgOps::Op, Array<SharedImage, void, false>>)

// Channel swizzle (1 kind).
#define SORVANTEL_ASSIGNMENT_SWIZZLE(EXT)                                                          \
  SORVANTEL_ASSIGN_SET(EXT, internal::ChannelSwizzleViewTpl<Array<SharedImageSet, void, false>>) \
  SORVANTEL_ASSIGN_IMAGE(EXT, internal::ChannelSwizzleViewTpl<Array<SharedImage, void, false>>)

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_FOR_EACH_IMAGE_OP(SORVANTEL_ASSIGNMENT_IMAGE_OP, extern)
SORVANTEL_FOR_EACH_SCALAR_OP(SORVANTEL_ASSIGNMENT_SCALAR_OP, extern)
SORVANTEL_FOR_EACH_UNARY_OP(SORVANTEL_ASSIGNMENT_UNARY_OP, extern)
SORVANTEL_ASSIGNMENT_SWIZZLE(extern)
}  // namespace Sorvantel
}  // namespace Tessvane
