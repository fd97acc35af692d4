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

/// What one evaluation of the plan does.
struct PlannedEvaluation {
  /// Its target and operands are those of an earlier index: that evaluation writes the image.
  bool skip = false;
  /// Its target is an operand of other evaluations: it runs once all those without this mark
  /// have finished.
  bool second = false;
  /// Per operand: a copy to read instead, taken before anything is written; null: the operand.
  SharedImage* operandCopy[2] = {nullptr, nullptr};
  /// Further images over the target's CPU buffer, marked changed with it (skipped duplicates).
  std::vector<SharedImage*> alsoMarked;
};

/// Images are told apart by their CPU buffers (an image without one by itself), so two images
/// over one buffer count as one. The plan:
///  - an image at several selected indices of the target set is written once, by the first,
///    when every such index has the same operands; otherwise the assignment is refused;
///  - an evaluation whose target no other evaluation reads runs in the first group; the others
///    run after the first group has finished, so their readers see the old contents;
///  - an evaluation of the second group that reads another target of the second group reads a
///    copy of it (two evaluations that read each other's targets).
/// Without shared images every evaluation is in the first group and nothing is copied.
class SharingPlan {
 public:
  /// `evaluations` in ascending index order. Throws std::invalid_argument, before anything is
  /// written, for one target image with different operands at two indices.
  explicit SharingPlan(const std::vector<EvaluationImages>& evaluations);
  SharingPlan(const SharingPlan&) = delete;
  SharingPlan& operator=(const SharingPlan&) = delete;
  ~SharingPlan();

  const PlannedEvaluation& operator[](size_t k) const { return m_plan[k]; }
  bool hasSecondGroup() const { return m_hasSecondGroup; }
  bool hasCopies() const { return !m_copies.empty(); }

 private:
  std::vector<PlannedEvaluation> m_plan;
  std::vector<std::unique_ptr<SharedImage>> m_copies;
  bool m_hasSecondGroup = false;
};

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
