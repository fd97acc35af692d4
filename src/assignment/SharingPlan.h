#pragma once
// Order of the per-image evaluations of an image-set assignment when the sets share images, so
// that computing in place gives the result of computing into a copy of the target set.
#include "assignment/OperandChecks.h"

#include <memory>
#include <vector>

namespace Tessvane {
class SharedImage;

namespace Sorvantel {
namespace internal {
namespace assign {

/// An image of the target set at an index outside the selection: it keeps its contents.
struct UnselectedImage {
  int index = 0;
  SharedImage* image = nullptr;
};

/// The images of an assignment's sets that share a CPU buffer with another of them, found once,
/// before the first plan, from the buffers' addresses (`mem()`, which copies nothing back, so a
/// GPU copy newer than its CPU copy is seen like any other). Every image of the sets counts, also
/// one at an index no evaluation uses: the images a compute leaves behind must agree on both
/// devices. Two images over one buffer hold one set of values only once the GPU copies among them
/// have been made current: makeCurrent() does that, so that the plans, the copies and the
/// graphics attempts all see what a copy of the target set would hold.
class SharedBuffers {
 public:
  /// `targetSet`, every image of the target set in index order; `operandSets`, every image of the
  /// operand sets; `evaluations` in ascending index order, before any copies, their targets among
  /// `targetSet`. Asks every image for its CPU copy (`mem()`), and the images over a graphics-path
  /// target's buffer outside the target set whether they have a GPU copy (`hasGl()`).
  SharedBuffers(const std::vector<SharedImage*>& targetSet, const std::vector<SharedImage*>& operandSets,
                const std::vector<EvaluationImages>& evaluations);

  /// The graphics-path evaluations whose target shares its CPU buffer with another image of the
  /// target set, or with an image of the operand sets that has a GPU copy of its own. An accepted
  /// attempt would write only that target's GPU copy: the other image would not see the result
  /// (and a copy back of it would later overwrite the result), or its GPU copy would keep the old
  /// values while the buffer changes. On the central processor the plan sees the buffer, refuses
  /// or writes it once, as into a copy, and the write marks the other images.
  const std::vector<size_t>& graphicsTargets() const { return m_graphicsTargets; }

  /// The other images of the sets over evaluation k's target buffer: when the central processor
  /// writes that buffer, their CPU copies change too, and they are marked changed with it.
  const std::vector<SharedImage*>& sharersOfTarget(size_t k) const { return m_sharersOfTarget[k]; }

  /// Makes current (`syncMem`) each image with a GPU copy (`hasGl`) over a shared buffer: the
  /// target set's in index order, then the operands'. Where two of them over one buffer have GPU
  /// copies, each is then marked changed (`setDirtyMem`): the buffer now holds what was made
  /// current last, and a GPU copy that held other values is refreshed from it before it is read.
  /// Call it once, after every refusal and before anything reads or copies an image. With
  /// `targetSetBuffersOnly`, only the target set's images and the images over their buffers are
  /// made current and marked, and every other image is left as it is: what a copy of the target
  /// set needs, for a compute that copies it and then refuses.
  void makeCurrent(bool targetSetBuffersOnly = false) const;

 private:
  std::vector<size_t> m_graphicsTargets;
  std::vector<std::vector<SharedImage*>> m_sharersOfTarget;
  /// Every image of the sets once, in the order makeCurrent() takes them, and per image the
  /// indices of the others whose buffers it overlaps; both empty when no buffer is shared.
  std::vector<SharedImage*> m_images;
  std::vector<std::vector<size_t>> m_overlaps;
  size_t m_inTargetSet = 0;  ///< the target set's images, first in m_images
};

/// What one evaluation of the plan does.
struct PlannedEvaluation {
  /// Its target and operands are those of an earlier index: that evaluation writes the image.
  bool skip = false;
  /// The evaluation that writes its target: itself, unless it is skipped.
  size_t writer = 0;
  /// Its target is an operand of other evaluations: it runs once all those without this mark
  /// have finished.
  bool second = false;
  /// Per operand: a copy to read instead, set by takeCopies(); null: the operand.
  SharedImage* operandCopy[2] = {nullptr, nullptr};
};

/// Images are told apart by their CPU buffers (an image without one by itself), so two images
/// over one buffer count as one; SharedBuffers::makeCurrent() has given them one set of values.
/// The plan keeps an order that the assignment relies on (assignment/AssignmentImpl.h): every
/// graphics attempt, on the calling thread and group by group, before any evaluation on the
/// central processor writes. An accepted attempt writes only its target's GPU copy, which no
/// other image of the target set shares, nor an image with a GPU copy of its own
/// (SharedBuffers::graphicsTargets() went to the central processor), so every attempt reads what
/// the CPU buffers held before; a declined one has written nothing, and the evaluations not yet
/// done are planned again before the central processor writes (and before any attempt writes an
/// image a declined one uses). Each new plan has fewer graphics-path evaluations than the one
/// before, so they end. The plan:
///  - an image at several selected indices of the target set is written once, by the first,
///    when every such index has the same operands; otherwise the assignment is refused;
///  - a target image that the target set also holds at an index outside the selection (the same
///    image, or another over its buffer) is refused: that index keeps its contents, so the image
///    cannot also take the result. Into a copy of the set, whose images are distinct, the same
///    assignment writes the selected index and leaves the other as it was;
///  - an evaluation whose target no other evaluation reads runs in the first group; the others
///    run after the first group has finished, so their readers see the old contents;
///  - an evaluation of the second group that reads another target of the second group reads a
///    copy of it (two evaluations that read each other's targets), and so does an evaluation on
///    the central processor that reads the target of a graphics-path evaluation, which has
///    been attempted by then.
/// Without shared images every evaluation is in the first group and nothing is copied.
class SharingPlan {
 public:
  /// `evaluations` in ascending index order; `unselected`, the target set's images at the
  /// indices outside the selection. Asks images for their CPU copies (`mem()`) and nothing
  /// else. Throws std::invalid_argument, before anything is copied or written, for one target
  /// image with different operands at two indices, and for a target image also held at an
  /// index outside the selection.
  explicit SharingPlan(const std::vector<EvaluationImages>& evaluations,
                       const std::vector<UnselectedImage>& unselected = {});

  SharingPlan(const SharingPlan&) = delete;
  SharingPlan& operator=(const SharingPlan&) = delete;
  ~SharingPlan();

  /// Takes the copies `operandCopy` names, one per image, of what the images hold now: call it
  /// once, after the targets the central processor writes have been made current (`syncMem`),
  /// so that a copy of a target holds its current contents, and before any evaluation writes.
  /// (A graphics-path target is not synced: its copy is what the host's clone gives of it before
  /// its attempt.)
  void takeCopies();

  const PlannedEvaluation& operator[](size_t k) const { return m_plan[k]; }
  bool hasSecondGroup() const { return m_hasSecondGroup; }

 private:
  /// Operand `operand` of evaluation `evaluation` reads a copy of `image`.
  struct PendingCopy {
    size_t evaluation;
    int operand;
    SharedImage* image;
  };

  std::vector<PlannedEvaluation> m_plan;
  std::vector<PendingCopy> m_pendingCopies;
  std::vector<std::unique_ptr<SharedImage>> m_copies;
  bool m_hasSecondGroup = false;
};

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
