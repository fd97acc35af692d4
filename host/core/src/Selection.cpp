#include <tessvane/core/Selection.h>

#include <algorithm>

namespace Tessvane {

// An empty selection only selects something under NoneSelectsAll. NoneSelectsCurrent
// cannot see the set's current image from here, so it selects nothing extra.
bool Selection::isSelected(int index, NonePolicy policy) const {
  if (m_indices.empty()) return policy == NoneSelectsAll && index >= 0;
  return std::find(m_indices.begin(), m_indices.end(), index) != m_indices.end();
}

}  // namespace Tessvane
