#include <tessvane/core/Data.h>
#include <tessvane/core/SharedImageSet.h>

namespace Tessvane {

// This host has a single kind of image data, so only a non-zero modality narrows the list.
std::vector<SharedImageSet*> DataList::getImages(int /*kind*/, int modality) const {
  std::vector<SharedImageSet*> sets;
  for (Data* item : m_items) {
    auto* set = dynamic_cast<SharedImageSet*>(item);
    if (set && (modality == 0 || set->modality() == modality)) sets.push_back(set);
  }
  return sets;
}

}  // namespace Tessvane
