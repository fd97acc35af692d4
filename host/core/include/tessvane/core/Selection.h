#pragma once
// Which images of a set an operation applies to.
#include <tessvane/core/StandardLibraryMode.h>

#include <vector>

namespace Tessvane {

class Selection {
 public:
  /// What an empty selection means.
  enum NonePolicy : int {
    NoneSelectsNothing = 0,
    NoneSelectsCurrent = 1,
    NoneSelectsAll = 2,
  };

  Selection() = default;
  explicit Selection(std::vector<int> indices) : m_indices(std::move(indices)) {}

  bool isSelected(int index, NonePolicy policy) const;
  bool empty() const { return m_indices.empty(); }
  const std::vector<int>& indices() const { return m_indices; }

 private:
  std::vector<int> m_indices;
};

}  // namespace Tessvane
