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

/// The bytes an image's CPU buffer covers; an image without one, or told apart by itself,
/// covers one byte of itself, which no buffer can share. An empty buffer covers nothing and
/// meets no other image.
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

/// The region of each image: its buffer, except for images only graphics-path evaluations use,
/// which are not asked for their CPU copies.
class ImageRegions {
 public:
  explicit ImageRegions(const std::vector<EvaluationImages>& evaluations) {
    const auto graphics = [](const EvaluationImages& e) { return e.graphicsPath; };
    m_anyCpu = !std::all_of(evaluations.begin(), evaluations.end(), graphics);
    if (!std::any_of(evaluations.begin(), evaluations.end(), graphics)) return;
    for (const EvaluationImages& e : evaluations) {
      std::vector<const SharedImage*>& users = e.graphicsPath ? m_graphicsUsed : m_cpuUsed;
      users.push_back(e.target);
      for (int r = 0; r < e.operandCount; ++r) users.push_back(e.operands[r].image);
    }
    for (auto* users : {&m_graphicsUsed, &m_cpuUsed}) {
      std::sort(users->begin(), users->end());
      users->erase(std::unique(users->begin(), users->end()), users->end());
    }
  }

  Region of(const SharedImage& image) const { return graphicsOnly(image) ? ofItself(image) : ofBuffer(image); }

  /// An image no evaluation needs to use: its buffer matters only when the central processor
  /// writes a target.
  Region ofUnselected(const SharedImage& image) const { return m_anyCpu ? of(image) : ofItself(image); }

 private:
  bool graphicsOnly(const SharedImage& image) const {
    return std::binary_search(m_graphicsUsed.begin(), m_graphicsUsed.end(), &image) &&
           !std::binary_search(m_cpuUsed.begin(), m_cpuUsed.end(), &image);
  }

  bool m_anyCpu = false;
  std::vector<const SharedImage*> m_graphicsUsed;  ///< empty when no evaluation takes the graphics path
  std::vector<const SharedImage*> m_cpuUsed;
};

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

SharingPlan::SharingPlan(const std::vector<EvaluationImages>& evaluations,
                         const std::vector<UnselectedImage>& unselected)
    : m_plan(evaluations.size()) {
  const size_t n = evaluations.size();
  for (size_t k = 0; k < n; ++k) m_plan[k].writer = k;
  const ImageRegions regionOf(evaluations);
  std::vector<Regions> regions(n);
  for (size_t k = 0; k < n; ++k) {
    regions[k].target = regionOf.of(*evaluations[k].target);
    for (int r = 0; r < evaluations[k].operandCount; ++r)
      regions[k].operands[r] = regionOf.of(*evaluations[k].operands[r].image);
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
      std::vector<SharedImage*>& marked = m_plan[first].alsoMarked;
      SharedImage* image = evaluations[k].target;
      if (image != evaluations[first].target && std::find(marked.begin(), marked.end(), image) == marked.end())
        marked.push_back(image);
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
    const Region region = regionOf.ofUnselected(*other.image);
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

std::vector<size_t> SharingPlan::graphicsTargetsOverSharedBuffers(const std::vector<EvaluationImages>& evaluations,
                                                                   const std::vector<UnselectedImage>& unselected) {
  std::vector<size_t> out;
  const auto graphics = [](const EvaluationImages& e) { return e.graphicsPath; };
  if (!std::any_of(evaluations.begin(), evaluations.end(), graphics)) return out;

  // The target set's images, each once; an image at several indices shares nothing with itself.
  std::vector<const SharedImage*> cpuTargets;
  std::vector<const SharedImage*> images;
  for (const EvaluationImages& e : evaluations) {
    images.push_back(e.target);
    if (!e.graphicsPath) cpuTargets.push_back(e.target);
  }
  for (const UnselectedImage& other : unselected) images.push_back(other.image);
  for (auto* list : {&images, &cpuTargets}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  if (images.size() < 2) return out;

  // Buffers in address order. An image whose GPU copy is newer and that the central processor
  // does not write is told apart by itself: asking for its buffer would copy the GPU copy back
  // for nothing but the address.
  std::vector<std::pair<Region, const SharedImage*>> buffers;
  for (const SharedImage* image : images) {
    const bool cpuTarget = std::binary_search(cpuTargets.begin(), cpuTargets.end(), image);
    if (!cpuTarget && image->copyState() == SharedImage::CopyState::GpuNewer) continue;
    const Region region = ofBuffer(*image);
    if (!region.empty()) buffers.emplace_back(region, image);
  }
  std::sort(buffers.begin(), buffers.end(),
            [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });

  // Every image whose buffer meets another's: the buffers still open where each one starts.
  std::vector<const SharedImage*> shared;
  std::vector<size_t> open;
  for (size_t k = 0; k < buffers.size(); ++k) {
    const Region& region = buffers[k].first;
    open.erase(std::remove_if(open.begin(), open.end(),
                              [&](size_t j) { return buffers[j].first.end <= region.begin; }),
               open.end());
    for (size_t j : open) {
      shared.push_back(buffers[j].second);
      shared.push_back(buffers[k].second);
    }
    open.push_back(k);
  }
  if (shared.empty()) return out;
  std::sort(shared.begin(), shared.end());
  for (size_t k = 0; k < evaluations.size(); ++k)
    if (evaluations[k].graphicsPath && std::binary_search(shared.begin(), shared.end(), evaluations[k].target))
      out.push_back(k);
  return out;
}

SharingPlan::~SharingPlan() = default;

}  // namespace assign
}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
