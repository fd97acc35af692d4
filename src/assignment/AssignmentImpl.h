#pragma once
// Definitions of the image-set and image assignments, included only by the instance sources.
// Everything is checked on the calling thread before the first write that can be foreseen; pool
// tasks run the central-processor evaluation only, and no task outlives the assignment.
#include "assignment/Assignment.h"
#include "assignment/OperandChecks.h"
#include "assignment/SharingPlan.h"
#include "kernels/TypedAssignment.h"

#include <tessvane/core/Threading.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Tessvane {
namespace Sorvantel {
namespace internal {
namespace assign {

using ImageLeaf = Array<SharedImage, void, false>;

/// One-image rule: a set of exactly one image serves every target index.
inline int operandIndex(const SharedImageSet& set, int i) { return set.size() == 1 ? 0 : i; }

/// Operand images to read instead of those of the sets, per operand (right before left); null: the set's.
using OperandCopies = SharedImage* const*;
inline SharedImage* const kNoCopies[2] = {nullptr, nullptr};

/// Leaf over the image of `setLeaf`'s set that serves target index i (or over `copy`), with
/// the set leaf's settings.
template <typename U>
Array<SharedImage, U, false> imageLeafOf(const Array<SharedImageSet, U, false>& setLeaf, int i, SharedImage* copy) {
  SharedImageSet& set = *setLeaf.container;
  SharedImage& image = copy != nullptr ? *copy : *set.get(operandIndex(set, i));
  return Array<SharedImage, U, false>(image, setLeaf.ignoreShiftAndScale, setLeaf.magFilter, setLeaf.wrap,
                                      setLeaf.borderColor);
}

// ---- per-image expressions (images fetched right before left) ----

template <typename Op, typename U>
BinaryOpTpl<Op, ImageLeaf, Array<SharedImage, U, false>> perImageExpression(
    const BinaryOpTpl<Op, Array<SharedImageSet, void, false>, Array<SharedImageSet, U, false>>& expr, int i,
    OperandCopies copies) {
  const Array<SharedImage, U, false> right = imageLeafOf(expr.rhsNode, i, copies[0]);
  const ImageLeaf left = imageLeafOf(expr.lhsNode, i, copies[1]);
  return {left, right, Op()};
}

template <typename Op>
BinaryOpTpl<Op, ImageLeaf, Scalar<float>> perImageExpression(
    const BinaryOpTpl<Op, Array<SharedImageSet, void, false>, Scalar<float>>& expr, int i, OperandCopies copies) {
  const Scalar<float> scalar = expr.rhsNode;
  const ImageLeaf left = imageLeafOf(expr.lhsNode, i, copies[0]);
  return {left, scalar, Op()};
}

template <typename Op>
UnaryOpTpl<Op, ImageLeaf> perImageExpression(const UnaryOpTpl<Op, Array<SharedImageSet, void, false>>& expr, int i,
                                             OperandCopies copies) {
  const ImageLeaf operand = imageLeafOf(expr.operandNode, i, copies[0]);
  return UnaryOpTpl<Op, ImageLeaf>(operand);
}

inline ChannelSwizzleViewTpl<ImageLeaf> perImageExpression(
    const ChannelSwizzleViewTpl<Array<SharedImageSet, void, false>>& expr, int i, OperandCopies copies) {
  const ImageLeaf operand = imageLeafOf(expr.operandNode, i, copies[0]);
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

// ---- operand images of a per-image expression, and the CPU copies its retyped form reads ----

template <typename Op, typename U>
void describeOperands(const BinaryOpTpl<Op, ImageLeaf, Array<SharedImage, U, false>>& expr, EvaluationImages& out) {
  // Right before left, the order in which retyping reads them.
  out.operands[0] = {expr.rhsNode.container, "right operand", Utils::pixelTypeId<U>(), Shape::Same};
  out.operands[1] = {expr.lhsNode.container, "left operand", PixelTypeUnknown, Shape::Same};
  out.operandCount = 2;
}

template <typename Op>
void describeOperands(const BinaryOpTpl<Op, ImageLeaf, Scalar<float>>& expr, EvaluationImages& out) {
  out.operands[0] = {expr.lhsNode.container, "operand", PixelTypeUnknown, Shape::Same};
  out.operandCount = 1;
}

template <typename Op>
void describeOperands(const UnaryOpTpl<Op, ImageLeaf>& expr, EvaluationImages& out) {
  out.operands[0] = {expr.operandNode.container, "operand", PixelTypeUnknown, Shape::Same};
  out.operandCount = 1;
}

inline void describeOperands(const ChannelSwizzleViewTpl<ImageLeaf>& expr, EvaluationImages& out) {
  out.operands[0] = {expr.operandNode.container, "operand", PixelTypeUnknown, Shape::SameExtent};
  out.operandCount = 1;
  out.swizzleIndices = &expr.indices;
}

/// The images of `expr` evaluated into `target`; refers to `expr`, which must outlive it.
template <typename P>
EvaluationImages describe(const P& expr, SharedImage& target, int index) {
  EvaluationImages out;
  out.index = index;
  out.target = &target;
  describeOperands(expr, out);
  return out;
}

template <typename Op, typename T, typename U>
void typedOperands(const BinaryOpTpl<Op, kernels::TypedLeaf<T>, kernels::TypedLeaf<U>>& typed,
                   const MemImage* (&out)[2]) {
  out[0] = typed.rhsNode.container;
  out[1] = typed.lhsNode.container;
}

template <typename Op, typename T>
void typedOperands(const BinaryOpTpl<Op, kernels::TypedLeaf<T>, Scalar<float>>& typed, const MemImage* (&out)[2]) {
  out[0] = typed.lhsNode.container;
}

template <typename Op, typename T>
void typedOperands(const UnaryOpTpl<Op, kernels::TypedLeaf<T>>& typed, const MemImage* (&out)[2]) {
  out[0] = typed.operandNode.container;
}

template <typename T>
void typedOperands(const ChannelSwizzleViewTpl<kernels::TypedLeaf<T>>& typed, const MemImage* (&out)[2]) {
  out[0] = typed.operandNode.container;
}

/// Checks the CPU copies the retyping of `expr` found: it asked each operand image once, and
/// what it got is reused here.
template <typename Typed>
void checkRetypedOperands(const EvaluationImages& images, const Typed& typed, const TargetCheck& target) {
  const MemImage* found[2] = {nullptr, nullptr};
  typedOperands(typed, found);
  checkOperandMemories(images, found, target);
}

// ---- evaluation ----

/// The central-processor evaluation into `target`, whose CPU copy `memory` was obtained by the
/// caller: check, retyping (checked before anything is written), the kernel, the marks. Runs on
/// whichever thread calls it; never attempts the graphics processor.
template <typename P>
void evaluateOnCpu(const ImageLeaf& target, const P& expr, const std::shared_ptr<MemImage>& memory,
                   const std::string& where, const std::vector<SharedImage*>* alsoMarked) {
  const TargetCheck checked = checkTargetMemory(memory.get(), where);
  const EvaluationImages images = describe(expr, *target.container, 0);
  withElementType(checked.elementType, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const auto typedExpr = expr.template convertToMemImgExpr<T>();
    checkRetypedOperands(images, typedExpr, checked);
    auto typedTarget = target.template convertToMemImgExpr<T>();
    typedTarget = typedExpr;
  });
  target.container->setDirtyMem();
  if (alsoMarked != nullptr)
    for (SharedImage* image : *alsoMarked) image->setDirtyMem();
}

/// The image assignment: the graphics attempt, else the CPU evaluation on this thread.
template <typename P>
void assignImage(const ImageLeaf& target, const P& expr, const std::string& where,
                 const std::vector<SharedImage*>* alsoMarked) {
  if (target.assignGl(static_cast<const GlExprInterface&>(expr))) return;
  evaluateOnCpu(target, expr, target.container->sharedMem(), where, alsoMarked);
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

  /// Waits for every task queued so far; rethrows the first task exception.
  void wait() {
    if (m_pool) m_pool->waitUntilFinished(std::chrono::milliseconds(0));
  }

  void finish() {
    if (!m_pool) return;
    std::unique_ptr<Threading::ThreadPool> pool = std::move(m_pool);
    pool->waitUntilFinished(std::chrono::milliseconds(0));  // rethrows the first task exception
  }

 private:
  std::unique_ptr<Threading::ThreadPool> m_pool;
};

/// Where one selected image of a set assignment is evaluated.
enum class Path {
  Graphics,       ///< its graphics attempt is still to be made, on the calling thread
  CallingThread,  ///< its attempt declined: the central processor, on the calling thread
  Task,           ///< the central processor, in a pool task
};

/// One selected image of a set assignment: its target leaf, its expression and where it runs.
template <typename P>
struct SetUnit {
  SetUnit(int index_, const ImageLeaf& leaf_, const P& expr_, bool gpu)
      : index(index_), leaf(leaf_), expr(expr_), path(gpu ? Path::Graphics : Path::Task) {}
  /// The expression evaluated: over the copies the plans give, else over the sets' images.
  const P& evaluated() const { return withCopies ? *withCopies : expr; }

  int index;
  ImageLeaf leaf;
  P expr;
  Path path;
  bool done = false;  ///< written by an accepted graphics attempt
  bool checked = false;  ///< its CPU copies checked for the central processor
  bool synced = false;  ///< its CPU copy made current for the central processor
  SharedImage* copies[2] = {nullptr, nullptr};  ///< per operand, as perImageExpression takes them
  std::optional<P> withCopies;
  /// Other images of the sets over the target's CPU buffer, marked changed with it.
  const std::vector<SharedImage*>* sharers = nullptr;
  /// The target's CPU copy, once checked and made current for the central processor; an image
  /// whose attempt declined may be left to take it when it is evaluated.
  std::shared_ptr<MemImage> memory;
};

/// Per index of the set `setLeaf` assigns to, ascending: for a selected index i, checks the
/// operand sets' sizes and what the descriptors tell, then calls selected(i, target leaf,
/// per-image expression); for an index outside the selection, calls unselected(i).
template <typename E, typename Selected, typename Unselected>
void forEachIndex(const Array<SharedImageSet, void, false>& setLeaf, const E& expr, Selected&& selected,
                  Unselected&& unselected) {
  const SharedImageSet& targetSet = *setLeaf.container;
  const int n = targetSet.size();
  const Selection selection = targetSet.selection();
  for (int i = 0; i < n; ++i) {
    if (!selection.isSelected(i, static_cast<Selection::NonePolicy>(2))) {
      unselected(i);
      continue;
    }
    const std::string where = setWhere(i);
    forEachOperandSet(expr,
                      [&](const SharedImageSet& set, const char* role) { checkOperandSetSize(set, role, n, where); });
    ImageLeaf targetLeaf(*targetSet.get(operandIndex(targetSet, i)), setLeaf.ignoreShiftAndScale, setLeaf.magFilter,
                         setLeaf.wrap, setLeaf.borderColor);
    targetLeaf.strategy = setLeaf.strategy;
    const auto perImage = perImageExpression(expr, i, kNoCopies);
    checkDescriptors(describe(perImage, *targetLeaf.container, i), where);
    selected(i, targetLeaf, perImage);
  }
}

}  // namespace assign

template <typename E>
void checkAssignmentIntoACopy(const Array<SharedImageSet, void, false>& set, const ExprBaseTpl<E>& base) {
  namespace assign = internal::assign;
  assign::forEachIndex(
      set, static_cast<const E&>(base),
      [&](int i, const assign::ImageLeaf& leaf, const auto& perImage) {
        assign::checkCpuCopies(assign::describe(perImage, *leaf.container, i), assign::setWhere(i));
      },
      [](int) {});
}

}  // namespace internal

template <typename U>
template <typename E>
Array<SharedImageSet, U, false>& Array<SharedImageSet, U, false>::operator=(const ExprBaseTpl<E>& base) {
  static_assert(std::is_void_v<U>, "only the set leaf of run-time type is assigned to");
  namespace assign = internal::assign;
  const E& expr = static_cast<const E&>(base);
  SharedImageSet& targetSet = *container;
  const int n = targetSet.size();
  if (n <= 0) return *this;

  // Per selected image: leaves, expression, what the descriptors tell, the device.
  using P = decltype(assign::perImageExpression(expr, 0, assign::kNoCopies));
  std::vector<assign::SetUnit<P>> units;
  std::vector<int> unselectedIndices;
  units.reserve(static_cast<size_t>(n));
  assign::forEachIndex(
      *this, expr,
      [&](int i, const assign::ImageLeaf& targetLeaf, const P& perImage) {
        const bool gpu =
            internal::evaluateOnGPU(*targetLeaf.container, targetLeaf.strategy, perImage.deviceStrategy());
        units.emplace_back(i, targetLeaf, perImage, gpu);
        units.back().leaf.strategy = strategy;  // the copy's constructor computed the image's own
      },
      [&](int i) { unselectedIndices.push_back(i); });

  // Images shared between the sets, found from their buffers' addresses: every image of the target
  // set (the indices outside the selection keep their contents) and of the operand sets, also
  // where nothing is selected. A graphics-path target whose CPU buffer another image of the
  // target set shares, or an operand image with a GPU copy of its own, goes to the central
  // processor before anything else, where the plans see that buffer and its write marks the other
  // images. The first plan, and the check of the CPU copies the central processor is to read and
  // write as they stand, come before anything is written or made current; after them, the GPU
  // copies of images over shared buffers are made current, so that every image over a buffer shows
  // what a copy of it would hold. The graphics attempts are made first, on this thread; one that
  // declines has written nothing, and the evaluations not yet done are planned again, the declined
  // one now on the central processor, with its buffer. Each plan makes the targets that tasks
  // write current, takes the copies it reads instead of shared images (kept, with the plan, until
  // the assignment ends: an evaluation that reads a copy keeps reading it) and checks the CPU
  // copies of the images the central processor evaluates, before its attempts; the central
  // processor writes only after the last plan. An image whose attempt declined is evaluated as the
  // image assignment does it, on this thread: it is made current first only when another
  // evaluation reads it, and checked early only when the central processor evaluates other images
  // too (a refusal then comes before any of them writes).
  std::vector<assign::UnselectedImage> unselected;
  if (!units.empty())
    for (int i : unselectedIndices) unselected.push_back({i, targetSet.get(i)});
  std::optional<assign::SharedBuffers> shared;
  {
    std::vector<SharedImage*> targetSetImages;
    for (int i = 0; i < n; ++i) targetSetImages.push_back(targetSet.get(i));
    std::vector<SharedImage*> operandSetImages;
    assign::forEachOperandSet(expr, [&](const SharedImageSet& set, const char*) {
      for (int i = 0; i < set.size(); ++i) operandSetImages.push_back(set.get(i));
    });
    std::vector<assign::EvaluationImages> images;
    for (const assign::SetUnit<P>& unit : units) {
      images.push_back(assign::describe(unit.expr, *unit.leaf.container, unit.index));
      images.back().graphicsPath = unit.path == assign::Path::Graphics;
    }
    shared.emplace(targetSetImages, operandSetImages, images);
  }
  for (size_t k : shared->graphicsTargets()) units[k].path = assign::Path::Task;
  for (size_t k = 0; k < units.size(); ++k)
    if (!shared->sharersOfTarget(k).empty()) units[k].sharers = &shared->sharersOfTarget(k);
  std::vector<std::unique_ptr<assign::SharingPlan>> plans;
  assign::PoolScope pool;  // after the plans: no task outlives the copies it reads
  for (;;) {
    std::vector<size_t> planned;  // the unit of each evaluation of the plan
    std::vector<assign::EvaluationImages> images;  // refer to the expressions as they are now
    for (size_t u = 0; u < units.size(); ++u) {
      if (units[u].done) continue;
      planned.push_back(u);
      images.push_back(assign::describe(units[u].evaluated(), *units[u].leaf.container, units[u].index));
      images.back().graphicsPath = units[u].path == assign::Path::Graphics;
    }
    plans.push_back(std::make_unique<assign::SharingPlan>(images, unselected));
    assign::SharingPlan& plan = *plans.back();
    const auto unitOf = [&](size_t k) -> assign::SetUnit<P>& { return units[planned[k]]; };
    const auto onCpu = [&](size_t k) { return !plan[k].skip && unitOf(k).path != assign::Path::Graphics; };
    size_t cpuEvaluations = 0;
    for (size_t k = 0; k < planned.size(); ++k) cpuEvaluations += onCpu(k) ? 1 : 0;
    // A task's target is checked and made current here. So is an image whose attempt declined,
    // made current when another evaluation reads it (perhaps through a second image over its
    // buffer), checked when other images are evaluated on the central processor beside it. The
    // CPU copies are checked as they stand: their element types do not change when a newer GPU
    // copy is copied back, and the first plan's refusals come before anything is made current.
    const auto needsSync = [&](size_t k) { return unitOf(k).path == assign::Path::Task || plan[k].second; };
    const auto needsCheck = [&](size_t k) { return unitOf(k).path == assign::Path::Task || cpuEvaluations > 1; };
    for (size_t k = 0; k < planned.size(); ++k) {
      assign::SetUnit<P>& unit = unitOf(k);
      if (!onCpu(k) || unit.checked || !needsCheck(k)) continue;
      assign::checkCpuCopies(images[k], assign::setWhere(unit.index));
      unit.checked = true;
    }
    if (plans.size() == 1) shared->makeCurrent();

    for (size_t k = 0; k < planned.size(); ++k) {
      assign::SetUnit<P>& unit = unitOf(k);
      if (!onCpu(k) || unit.synced || !needsSync(k)) continue;
      unit.leaf.container->syncMem();
      unit.synced = true;
    }
    plan.takeCopies();
    for (size_t k = 0; k < planned.size(); ++k) {
      // A skipped evaluation reads what its writer (an earlier one) reads, so that a later plan
      // finds them the same again.
      assign::SetUnit<P>& unit = unitOf(k);
      SharedImage* const* found = plan[k].skip ? unitOf(plan[k].writer).copies : plan[k].operandCopy;
      bool changed = false;
      for (int r = 0; r < 2; ++r) {
        if (found[r] == nullptr || unit.copies[r] != nullptr) continue;
        unit.copies[r] = found[r];
        changed = true;
      }
      if (changed) unit.withCopies.emplace(assign::perImageExpression(expr, unit.index, unit.copies));
    }
    for (size_t k = 0; k < planned.size(); ++k) {
      assign::SetUnit<P>& unit = unitOf(k);
      if (onCpu(k) && !unit.memory && needsCheck(k)) unit.memory = unit.leaf.container->sharedMem();
    }

    // The graphics attempts, group by group. A declined attempt has written nothing, so the
    // attempts after it go on under this plan and one new plan takes in every declined one at the
    // end, except that an attempt writing an image a declined one uses waits for that new plan,
    // which first gives the declined one a copy of what the image holds.
    std::unordered_set<const SharedImage*> declinedUse;  // targets and operands of declined attempts
    bool anyDeclined = false;
    bool replanFirst = false;
    for (bool secondGroup : {false, true}) {
      for (size_t k = 0; k < planned.size() && !replanFirst; ++k) {
        assign::SetUnit<P>& unit = unitOf(k);
        if (plan[k].skip || plan[k].second != secondGroup || unit.path != assign::Path::Graphics) continue;
        replanFirst = declinedUse.count(unit.leaf.container) != 0;
        if (replanFirst) break;
        if (unit.leaf.assignGl(static_cast<const internal::GlExprInterface&>(unit.evaluated()))) {
          unit.done = true;
          continue;
        }
        unit.path = assign::Path::CallingThread;
        anyDeclined = true;
        const assign::EvaluationImages used = assign::describe(unit.evaluated(), *unit.leaf.container, unit.index);
        declinedUse.insert(used.target);
        for (int r = 0; r < used.operandCount; ++r) declinedUse.insert(used.operands[r].image);
      }
    }
    // An image at several indices is written by the first: done with it.
    for (size_t j = 0; j < planned.size(); ++j)
      if (plan[j].skip && unitOf(plan[j].writer).done) unitOf(j).done = true;
    if (anyDeclined) continue;

    // The central processor: per group, the tasks queued, then this thread's evaluations, then
    // one wait.
    const auto dispatch = [&](bool secondGroup) {
      for (assign::Path path : {assign::Path::Task, assign::Path::CallingThread})
        for (size_t k = 0; k < planned.size(); ++k) {
          const assign::SetUnit<P>& unit = unitOf(k);
          if (plan[k].skip || plan[k].second != secondGroup || unit.path != path) continue;
          const std::vector<SharedImage*>* alsoMarked = unit.sharers;
          if (path == assign::Path::CallingThread) {
            // Unchecked so far: the target's copy is taken and checked now, as the image assignment does.
            assign::evaluateOnCpu(unit.leaf, unit.evaluated(),
                                  unit.memory ? unit.memory : unit.leaf.container->sharedMem(),
                                  assign::setWhere(unit.index), alsoMarked);
            continue;
          }
          // The task holds its own copies; it runs only the central-processor evaluation.
          std::function<void()> task = [leaf = unit.leaf, e = unit.evaluated(), memory = unit.memory,
                                        i = unit.index, alsoMarked]() {
            assign::runTaskHook(i);
            assign::evaluateOnCpu(leaf, e, memory, assign::setWhere(i), alsoMarked);
          };
          Tessvane::internal::dispatchThread(task, pool.holder());
        }
    };
    dispatch(false);
    if (plan.hasSecondGroup()) {
      pool.wait();  // every reader of a second-group target has finished
      dispatch(true);
    }
    pool.finish();
    return *this;
  }
}

template <typename U>
template <typename E>
Array<SharedImage, U, false>& Array<SharedImage, U, false>::operator=(const ExprBaseTpl<E>& base) {
  static_assert(std::is_void_v<U>, "only the image leaf of run-time type is assigned to");
  internal::assign::assignImage(*this, static_cast<const E&>(base), internal::assign::imageWhere(), nullptr);
  return *this;
}

}  // namespace Sorvantel
}  // namespace Tessvane
