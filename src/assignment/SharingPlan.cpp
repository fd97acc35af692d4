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

/// The bytes an image's CPU buffer covers, asked of `mem()`, which gives the buffer as it stands
/// and copies nothing; an image without one covers one byte of itself, which no buffer can share.
/// An empty buffer covers nothing and meets no other image.
struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;

  bool empty() const { return begin == end; }
  bool overlaps(const Region& other) const { return begin < other.end && other.begin < end; }
  bool operator==(const Region& other) const { return begin == other.begin && end == other.end; }
};

Region ofItself(const SharedImage& image) {
  const auto self = reinterpret_cast<std::uintptr_t>(&image);
  return {self, self + 1};
}

Region ofBuffer(const SharedImage& image) {
  const MemImage* memory = image.mem();
  if (memory == nullptr) return ofItself(image);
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

SharedBuffers::SharedBuffers(const std::vector<SharedImage*>& targetSet, const std::vector<SharedImage*>& operandSets,
                             const std::vector<EvaluationImages>& evaluations)
    : m_sharersOfTarget(evaluations.size()) {
  // Every image of the sets once, where it first comes: the target set's first, in index order.
  std::vector<SharedImage*> listed(targetSet);
  listed.insert(listed.end(), operandSets.begin(), operandSets.end());
  std::vector<std::pair<const SharedImage*, size_t>> byImage;  // each image with its places, the first first
  for (size_t k = 0; k < listed.size(); ++k) byImage.emplace_back(listed[k], k);
  std::sort(byImage.begin(), byImage.end());
  std::vector<size_t> firstPlace(listed.size());
  for (size_t k = 0; k < byImage.size(); ++k)
    firstPlace[byImage[k].second] = k > 0 && byImage[k].first == byImage[k - 1].first
                                        ? firstPlace[byImage[k - 1].second]
                                        : byImage[k].second;
  std::vector<size_t> indexAt(listed.size());  // per place: the image's index in `images`
  std::vector<SharedImage*> images;
  size_t inTargetSet = 0;  // the target set's images come first
  for (size_t k = 0; k < listed.size(); ++k) {
    if (firstPlace[k] != k) {
      indexAt[k] = indexAt[firstPlace[k]];
      continue;
    }
    indexAt[k] = images.size();
    images.push_back(listed[k]);
    if (k < targetSet.size()) inTargetSet = images.size();
  }
  if (images.size() < 2) return;

  // Buffers in address order; every pair that overlaps, from the buffers still open where each
  // one starts.
  std::vector<Region> regions;
  for (SharedImage* image : images) regions.push_back(ofBuffer(*image));
  std::vector<size_t> byAddress;
  for (size_t k = 0; k < images.size(); ++k)
    if (!regions[k].empty()) byAddress.push_back(k);
  std::sort(byAddress.begin(), byAddress.end(), [&](size_t a, size_t b) {
    return regions[a].begin != regions[b].begin ? regions[a].begin < regions[b].begin : a < b;
  });
  std::vector<std::vector<size_t>> overlaps(images.size());
  std::vector<size_t> open;
  bool any = false;
  for (size_t k : byAddress) {
    open.erase(std::remove_if(open.begin(), open.end(),
                              [&](size_t j) { return regions[j].end <= regions[k].begin; }),
               open.end());
    for (size_t j : open) {
      overlaps[j].push_back(k);
      overlaps[k].push_back(j);
      any = true;
    }
    open.push_back(k);
  }
  if (!any) return;

  // An evaluation's target is the target set's image at its index (one image serves every index).
  const auto targetPlace = [&](const EvaluationImages& e) {
    return targetSet.size() == 1 ? size_t{0} : static_cast<size_t>(e.index);
  };
  for (size_t e = 0; e < evaluations.size(); ++e) {
    const std::vector<size_t>& others = overlaps[indexAt[targetPlace(evaluations[e])]];
    for (size_t j : others) m_sharersOfTarget[e].push_back(images[j]);
    if (!evaluations[e].graphicsPath) continue;
    const bool toCpu = std::any_of(others.begin(), others.end(),
                                   [&](size_t j) { return j < inTargetSet || images[j]->hasGl() != nullptr; });
    if (toCpu) m_graphicsTargets.push_back(e);
  }
  m_images = std::move(images);
  m_overlaps = std::move(overlaps);
  m_inTargetSet = inTargetSet;
}

void SharedBuffers::makeCurrent(bool targetSetBuffersOnly) const {
  const auto taken = [&](size_t k) {
    const std::vector<size_t>& others = m_overlaps[k];
    return !targetSetBuffersOnly || k < m_inTargetSet ||
           std::any_of(others.begin(), others.end(), [&](size_t j) { return j < m_inTargetSet; });
  };
  std::vector<bool> withGpuCopy(m_images.size(), false);
  for (size_t k = 0; k < m_images.size(); ++k) {
    if (m_overlaps[k].empty() || !taken(k) || m_images[k]->hasGl() == nullptr) continue;
    m_images[k]->syncMem();
    withGpuCopy[k] = true;
  }
  for (size_t k = 0; k < m_images.size(); ++k) {
    if (!withGpuCopy[k]) continue;
    const std::vector<size_t>& others = m_overlaps[k];
    if (std::any_of(others.begin(), others.end(), [&](size_t j) { return withGpuCopy[j]; }))
      m_images[k]->setDirtyMem();
  }
}

SharingPlan::SharingPlan(const std::vector<EvaluationImages>& evaluations,
                         const std::vector<UnselectedImage>& unselected)
    : m_plan(evaluations.size()) {
  const size_t n = evaluations.size();
  for (size_t k = 0; k < n; ++k) m_plan[k].writer = k;
  std::vector<Regions> regions(n);
  for (size_t k = 0; k < n; ++k) {
    regions[k].target = ofBuffer(*evaluations[k].target);
    for (int r = 0; r < evaluations[k].operandCount; ++r)
      regions[k].operands[r] = ofBuffer(*evaluations[k].operands[r].image);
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
      m_plan[k].writer = first;
      continue;
    }
    writers.push_back(k);
  }

  // Writers are disjoint and sorted by their first byte, so their last bytes ascend too: the
  // writers a region meets lie just before the first writer that starts at or after its end.
  const auto writersBefore = [&](const Region& region) {
    return std::partition_point(writers.begin(), writers.end(),
                                [&](size_t writer) { return regions[writer].target.begin < region.end; });
  };

  // An index outside the selection keeps its contents: its image is no target.
  for (const UnselectedImage& other : unselected) {
    const Region region = ofBuffer(*other.image);
    if (region.empty()) continue;
    const auto w = writersBefore(region);
    if (w == writers.begin() || regions[*(w - 1)].target.end <= region.begin) continue;
    throw std::invalid_argument(setWhere(evaluations[*(w - 1)].index) + "the target image is also image " +
                                std::to_string(other.index) +
                                " of the target set, which is not selected; an image outside the selection keeps "
                                "its contents");
  }

  // Readers of other evaluations' targets.
  std::vector<std::pair<size_t, int>> readsOthers;
  std::vector<std::pair<size_t, int>> needCopy;
  for (size_t k = 0; k < n; ++k) {
    if (m_plan[k].skip) continue;
    for (int r = 0; r < evaluations[k].operandCount; ++r) {
      const Region& read = regions[k].operands[r];
      if (read.empty()) continue;
      auto w = writersBefore(read);
      while (w != writers.begin()) {
        --w;
        if (regions[*w].target.end <= read.begin) break;
        if (*w != k) {
          m_plan[*w].second = true;
          readsOthers.emplace_back(k, r);
          // Graphics attempts come before every evaluation on the central processor.
          if (evaluations[*w].graphicsPath && !evaluations[k].graphicsPath) needCopy.emplace_back(k, r);
        } else if (!(read == regions[k].target)) {
          needCopy.emplace_back(k, r);  // reads part of its own target at other places than it writes
        }
      }
    }
  }
  for (const auto& [k, r] : readsOthers)
    if (m_plan[k].second) needCopy.emplace_back(k, r);
  std::sort(needCopy.begin(), needCopy.end());
  needCopy.erase(std::unique(needCopy.begin(), needCopy.end()), needCopy.end());
  for (const PlannedEvaluation& p : m_plan) m_hasSecondGroup |= p.second;
  for (const auto& [k, r] : needCopy) m_pendingCopies.push_back({k, r, evaluations[k].operands[r].image});
}

void SharingPlan::takeCopies() {
  std::vector<std::pair<SharedImage*, SharedImage*>> copyOf;
  for (const PendingCopy& pending : m_pendingCopies) {
    auto found = std::find_if(copyOf.begin(), copyOf.end(), [&](const auto& entry) { return entry.first == pending.image; });
    if (found == copyOf.end()) {
      m_copies.push_back(pending.image->clone());
      copyOf.emplace_back(pending.image, m_copies.back().get());
      found = copyOf.end() - 1;
    }
    m_plan[pending.evaluation].operandCopy[pending.operand] = found->second;
  }
  m_pendingCopies.clear();
}

SharingPlan::~SharingPlan() = default;

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
