#pragma once
// Definitions of the image-set and image assignments, included only by the instance sources.
// Every operand is checked on the calling thread before anything is written; pool tasks run the
// central-processor evaluation only, and no task outlives the assignment.
#include "assignment/Assignment.h"
#include "assignment/OperandChecks.h"
#include "kernels/TypedAssignment.h"

#include <tessvane/core/Threading.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace Tessvane {
namespace Sorvantel {
namespace internal {
namespace assign {

/// One-image rule: a set of exactly one image serves every target index.
inline int operandIndex(const SharedImageSet& set, int i) { return set.size() == 1 ? 0 : i; }

/// Leaf over the image of `setLeaf`'s set that serves target index i, with the set leaf's settings.
template <typename U>
Array<SharedImage, U, false> imageLeafOf(const Array<SharedImageSet, U, false>& setLeaf, int i) {
  SharedImageSet& set = *setLeaf.container;
  return Array<SharedImage, U, false>(*set.get(operandIndex(set, i)), setLeaf.ignoreShiftAndScale, setLeaf.magFilter,
                                      setLeaf.wrap, setLeaf.borderColor);
}

// ---- per-image expressions (images fetched right before left) ----

template <typename Op, typename U>
BinaryOpTpl<Op, Array<SharedImage, void, false>, Array<SharedImage, U, false>> perImageExpression(
    const BinaryOpTpl<Op, Array<SharedImageSet, void, false>, Array<SharedImageSet, U, false>>& expr, int i) {
  const Array<SharedImage, U, false> right = imageLeafOf(expr.rhsNode, i);
  const Array<SharedImage, void, false> left = imageLeafOf(expr.lhsNode, i);
  return {left, right, Op()};
}

template <typename Op>
BinaryOpTpl<Op, Array<SharedImage, void, false>, Scalar<float>> perImageExpression(
    const BinaryOpTpl<Op, Array<SharedImageSet, void, false>, Scalar<float>>& expr, int i) {
  const Scalar<float> scalar = expr.rhsNode;
  const Array<SharedImage, void, false> left = imageLeafOf(expr.lhsNode, i);
  return {left, scalar, Op()};
}

template <typename Op>
UnaryOpTpl<Op, Array<SharedImage, void, false>> perImageExpression(
    const UnaryOpTpl<Op, Array<SharedImageSet, void, false>>& expr, int i) {
  const Array<SharedImage, void, false> operand = imageLeafOf(expr.operandNode, i);
  return UnaryOpTpl<Op, Array<SharedImage, void, false>>(operand);
}

inline ChannelSwizzleViewTpl<Array<SharedImage, void, false>> perImageExpression(
    const ChannelSwizzleViewTpl<Array<SharedImageSet, void, false>>& expr, int i) {
  const Array<SharedImage, void, false> operand = imageLeafOf(expr.operandNode, i);
  return {operand, expr.indices};
}

// ---- operand sets of a set-level expression, with their role in messages ----

template <typename Op, typename U, typename F>
void forEachOperandSet(const BinaryOpTpl<Op, Array<SharedImageSet, void, false>, Array<SharedImageSet, U, false>>& expr,
                       F&& f) {
  f(*expr.rhsNode.container, "right operand");
  f(*expr.lhsNode.container, "left operand");
}

template <typename Op, typename F>
void forEachOperandSet(const BinaryOpTpl<Op, Array<SharedImageSet, void, false>, Scalar<float>>& expr, F&& f) {
  f(*expr.lhsNode.container, "operand");
}

template <typename Op, typename F>
void forEachOperandSet(const UnaryOpTpl<Op, Array<SharedImageSet, void, false>>& expr, F&& f) {
  f(*expr.operandNode.container, "operand");
}

template <typename F>
void forEachOperandSet(const ChannelSwizzleViewTpl<Array<SharedImageSet, void, false>>& expr, F&& f) {
  f(*expr.operandNode.container, "operand");
}

// ---- operand images of a per-image expression: what the retyping will cast each one to ----

template <typename Op, typename U>
void checkOperands(const BinaryOpTpl<Op, Array<SharedImage, void, false>, Array<SharedImage, U, false>>& expr,
                   const TargetCheck& target) {
  // Right before left, the order in which retyping reads them.
  checkOperandImage(*expr.rhsNode.container, "right operand", Utils::pixelTypeId<U>(), Shape::Same, target);
  checkOperandImage(*expr.lhsNode.container, "left operand", target.elementType, Shape::Same, target);
}

template <typename Op>
void checkOperands(const BinaryOpTpl<Op, Array<SharedImage, void, false>, Scalar<float>>& expr,
                   const TargetCheck& target) {
  checkOperandImage(*expr.lhsNode.container, "operand", target.elementType, Shape::Same, target);
}

template <typename Op>
void checkOperands(const UnaryOpTpl<Op, Array<SharedImage, void, false>>& expr, const TargetCheck& target) {
  checkOperandImage(*expr.operandNode.container, "operand", target.elementType, Shape::Same, target);
}

inline void checkOperands(const ChannelSwizzleViewTpl<Array<SharedImage, void, false>>& expr,
                          const TargetCheck& target) {
  const ImageDescriptor operand =
      checkOperandImage(*expr.operandNode.container, "operand", target.elementType, Shape::SameExtent, target);
  checkSwizzleIndices(expr.indices, operand, target);
}

/// Syncs and checks the target image and every operand image of `expr`; throws
/// std::invalid_argument naming `where` and the problem. Returns the target's CPU copy.
template <typename P>
std::shared_ptr<MemImage> checkImageAssignment(SharedImage& targetImage, const P& expr, const std::string& where,
                                               Sync sync) {
  TargetCheck target = checkTargetImage(targetImage, where, sync);
  checkOperands(expr, target);
  return std::move(target.memory);
}

/// The central-processor evaluation: typed views of the checked images, the kernel, the mark.
/// Runs on whichever thread calls it; never attempts the graphics processor.
template <typename P>
void evaluateOnCpu(const Array<SharedImage, void, false>& target, const P& expr, const std::string& where, Sync sync) {
  SharedImage& image = *target.container;
  const std::shared_ptr<MemImage> memory = checkImageAssignment(image, expr, where, sync);
  withElementType(memory->descriptor().pixelType, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const auto typedExpr = expr.template convertToMemImgExpr<T>();
    auto typedTarget = target.template convertToMemImgExpr<T>();
    typedTarget = typedExpr;
  });
  image.setDirtyMem();
}

/// Waits for the pool and destroys it on every way out of the image loop, so that no task
/// outlives the assignment; the normal end waits once and lets a task's exception through.
class PoolScope {
 public:
  PoolScope() = default;
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;
  ~PoolScope() {
    if (!m_pool) return;
    try {
      m_pool->waitUntilFinished(std::chrono::milliseconds(0));
    } catch (...) {
      // An exception is already on its way out; a task's own is dropped.
    }
    m_pool.reset();
  }

  std::unique_ptr<Threading::ThreadPool>& holder() { return m_pool; }

  void finish() {
    if (!m_pool) return;
    std::unique_ptr<Threading::ThreadPool> pool = std::move(m_pool);
    pool->waitUntilFinished(std::chrono::milliseconds(0));  // rethrows the first task exception
  }

 private:
  std::unique_ptr<Threading::ThreadPool> m_pool;
};

/// Checks every selected image of the target set before any of them is written.
template <typename E>
void checkSetAssignment(SharedImageSet& targetSet, const E& expr, const Selection& selection, int n) {
  for (int i = 0; i < n; ++i) {
    if (!selection.isSelected(i, static_cast<Selection::NonePolicy>(2))) continue;
    const std::string where = setWhere(i);
    forEachOperandSet(expr, [&](const SharedImageSet& set, const char* role) { checkOperandSetSize(set, role, n, where); });
    SharedImage* targetImage = targetSet.get(operandIndex(targetSet, i));
    checkImageAssignment(*targetImage, perImageExpression(expr, i), where, Sync::Yes);
  }
}

}  // namespace assign
}  // namespace internal

template <typename U>
template <typename E>
Array<SharedImageSet, U, false>& Array<SharedImageSet, U, false>::operator=(const ExprBaseTpl<E>& base) {
  static_assert(std::is_void_v<U>, "only the set leaf of run-time type is assigned to");
  namespace assign = internal::assign;
  const E& expr = static_cast<const E&>(base);
  SharedImageSet& targetSet = *container;
  const int n = targetSet.size();
  const Selection selection = targetSet.selection();
  if (n <= 0) return *this;

  assign::checkSetAssignment(targetSet, expr, selection, n);

  assign::PoolScope pool;
  for (int i = 0; i < n; ++i) {
    if (!selection.isSelected(i, static_cast<Selection::NonePolicy>(2))) continue;
    Array<SharedImage, void, false> targetLeaf(*targetSet.get(assign::operandIndex(targetSet, i)), ignoreShiftAndScale,
                                               magFilter, wrap, borderColor);
    targetLeaf.strategy = strategy;
    const auto perImage = assign::perImageExpression(expr, i);
    SharedImage& targetImage = *targetLeaf.container;

    if (internal::evaluateOnGPU(targetImage, targetLeaf.strategy, perImage.deviceStrategy())) {
      targetLeaf = perImage;  // at once, on this thread: graphics attempt, else the CPU here
      continue;
    }

    // Retyped once here and dropped: the typed views are taken on this thread before the task.
    withElementType(targetImage.descriptor().pixelType, [&](auto tag) {
      using T = typename decltype(tag)::type;
      (void)perImage.template convertToMemImgExpr<T>();
    });
    targetImage.syncMem();
    {
      // The task holds its own copies; it runs only the central-processor evaluation.
      std::function<void()> task = [leaf = targetLeaf, e = perImage, i]() {
        assign::runTaskHook(i);
        assign::evaluateOnCpu(leaf, e, assign::setWhere(i), assign::Sync::No);
      };
      Tessvane::internal::dispatchThread(task, pool.holder());
    }
  }
  pool.finish();
  return *this;
}

template <typename U>
template <typename E>
Array<SharedImage, U, false>& Array<SharedImage, U, false>::operator=(const ExprBaseTpl<E>& base) {
  static_assert(std::is_void_v<U>, "only the image leaf of run-time type is assigned to");
  const E& expr = static_cast<const E&>(base);
  if (this->assignGl(static_cast<const internal::GlExprInterface&>(expr))) return *this;
  internal::assign::evaluateOnCpu(*this, expr, internal::assign::imageWhere(), internal::assign::Sync::Yes);
  return *this;
}

}  // namespace Sorvantel
}  // namespace Tessvane
