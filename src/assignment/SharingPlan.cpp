// Finds the images an image-set assignment writes and reads at once and orders its evaluations.
#include "assignment/SharingPlan.h"

#include "expression/PixelTypeDispatch.h"

#include <tessvane/core/Image.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tessvane {
namespace Sorvantel {
namespace internal {
namespace assign {

namespace {

/// The bytes an image's CPU buffer covers; an image without one covers one byte of itself,
/// which no buffer can share. An empty buffer covers nothing and meets no other image.
struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;

  bool empty() const { return begin == end; }
  bool overlaps(const Region& other) const { return begin < other.end && other.begin < end; }
  bool operator==(const Region& other) const { return begin == other.begin && end == other.end; }
};

Region regionOf(const SharedImage& image) {
  const MemImage* memory = image.mem();
  if (memory == nullptr) {
    const auto self = reinterpret_cast<std::uintptr_t>(&image);
    return {self, self + 1};
  }
  std::uintptr_t elementSize = 1;
  withElementType(heldElementType(*memory), [&](auto tag) { elementSize = sizeof(typename decltype(tag)::type); });
  const long long count = std::max(memory->descriptor().elementCount(), 0LL);
  const auto begin = reinterpret_cast<std::uintptr_t>(memory->data());
  return {begin, begin + static_cast<std::uintptr_t>(count) * elementSize};
}

struct Regions {
  Region target;
  Region operands[2];
};

bool sameEvaluation(const EvaluationImages& a, const Regions& ra, const EvaluationImages& b, const Regions& rb) {
  if (!(ra.target == rb.target) || a.operandCount != b.operandCount) return false;
  for (int r = 0; r < a.operandCount; ++r)
    if (!(ra.operands[r] == rb.operands[r])) return false;
  return true;
}

}  // namespace

SharingPlan::SharingPlan(const std::vector<EvaluationImages>& evaluations) : m_plan(evaluations.size()) {
  const size_t n = evaluations.size();
  std::vector<Regions> regions(n);
  for (size_t k = 0; k < n; ++k) {
    regions[k].target = regionOf(*evaluations[k].target);
    for (int r = 0; r < evaluations[k].operandCount; ++r)
      regions[k].operands[r] = regionOf(*evaluations[k].operands[r].image);
  }

  // Writers in address order; one image at several indices is written by its first index.
  std::vector<size_t> byAddress(n);
  std::iota(byAddress.begin(), byAddress.end(), size_t{0});
  std::sort(byAddress.begin(), byAddress.end(), [&](size_t a, size_t b) {
    return regions[a].target.begin != regions[b].target.begin ? regions[a].target.begin < regions[b].target.begin
                                                               : a < b;
  });
  std::vector<size_t> writers;
  writers.reserve(n);
  for (size_t k : byAddress) {
    if (regions[k].target.empty()) continue;
    if (!writers.empty() && regions[writers.back()].target.overlaps(regions[k].target)) {
      const size_t first = writers.back();
      if (!sameEvaluation(evaluations[first], regions[first], evaluations[k], regions[k]))
        throw std::invalid_argument(setWhere(evaluations[k].index) + "the target image is also image " +
                                    std::to_string(evaluations[first].index) +
                                    " of the target set, computed from other operands; one image cannot hold both "
                                    "results");
      m_plan[k].skip = true;
      std::vector<SharedImage*>& marked = m_plan[first].alsoMarked;
      SharedImage* image = evaluations[k].target;
      if (image != evaluations[first].target && std::find(marked.begin(), marked.end(), image) == marked.end())
        marked.push_back(image);
      continue;
    }
    writers.push_back(k);
  }

  // Readers of other evaluations' targets. Writers are disjoint and sorted by their first byte,
  // so their last bytes ascend too: the writers a region meets lie just before the first writer
  // that starts at or after the region's end.
  std::vector<std::pair<size_t, int>> readsOthers;
  std::vector<std::pair<size_t, int>> needCopy;
  for (size_t k = 0; k < n; ++k) {
    if (m_plan[k].skip) continue;
    for (int r = 0; r < evaluations[k].operandCount; ++r) {
      const Region& read = regions[k].operands[r];
      if (read.empty()) continue;
      auto w = std::partition_point(writers.begin(), writers.end(),
                                    [&](size_t writer) { return regions[writer].target.begin < read.end; });
      while (w != writers.begin()) {
        --w;
        if (regions[*w].target.end <= read.begin) break;
        if (*w != k) {
          m_plan[*w].second = true;
          readsOthers.emplace_back(k, r);
        } else if (!(read == regions[k].target)) {
          needCopy.emplace_back(k, r);  // reads part of its own target at other places than it writes
        }
      }
    }
  }
  for (const auto& [k, r] : readsOthers)
    if (m_plan[k].second) needCopy.emplace_back(k, r);
  for (const PlannedEvaluation& p : m_plan) m_hasSecondGroup |= p.second;
  if (needCopy.empty()) return;

  // One copy per image, taken now, before any evaluation writes.
  std::vector<std::pair<SharedImage*, SharedImage*>> copyOf;
  for (const auto& [k, r] : needCopy) {
    SharedImage* original = evaluations[k].operands[r].image;
    auto found = std::find_if(copyOf.begin(), copyOf.end(), [&](const auto& entry) { return entry.first == original; });
    if (found == copyOf.end()) {
      m_copies.push_back(original->clone());
      copyOf.emplace_back(original, m_copies.back().get());
      found = copyOf.end() - 1;
    }
    m_plan[k].operandCopy[r] = found->second;
  }
}

SharingPlan::~SharingPlan() = default;

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
