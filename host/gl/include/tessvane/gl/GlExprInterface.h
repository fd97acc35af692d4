#pragma once
// The GL face of expression nodes: what the host's GL side asks a node for (GLSL text, names,
// uniforms, arguments, children, sampler settings), plus the name-tagging key and helpers.
#include <tessvane/core/ImageDescriptor.h>
#include <tessvane/gl/GlEnums.h>
#include <tessvane/gl/Program.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Tessvane {
namespace Sorvantel {

class ExprInterface;

namespace internal {

/// Key of the name-tagging map: the address of the tagged value, and a type that tells
/// several keys at one address apart (empty for a scalar).
struct TaggingIndex {
  const void* address = nullptr;
  std::optional<std::type_index> type;
};

inline bool operator==(const TaggingIndex& a, const TaggingIndex& b) {
  return a.address == b.address && a.type == b.type;
}
inline bool operator!=(const TaggingIndex& a, const TaggingIndex& b) { return !(a == b); }

}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane

namespace std {
template <>
struct hash<Tessvane::Sorvantel::internal::TaggingIndex> {
  std::size_t operator()(const Tessvane::Sorvantel::internal::TaggingIndex& key) const noexcept {
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(key.address);
    if (!key.type) return static_cast<std::size_t>(address);
    // 64-bit hash_combine step.
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    std::uint64_t k = std::hash<std::type_index>()(*key.type);
    k *= m;
    k ^= k >> 47;
    k *= m;
    return static_cast<std::size_t>((address ^ k) * m + 0xe6546b64ULL);
  }
};
}  // namespace std

namespace Tessvane {
namespace Sorvantel {
namespace internal {

/// For each key, the address of the `name` string of the first node tagged with it.
using TagMap = std::unordered_map<TaggingIndex, const void*>;
/// For each counter type, how many names have been made for it so far.
using TypeCounterMap = std::unordered_map<std::type_index, int>;

class GlExprInterface {
 public:
  virtual ~GlExprInterface() = default;

  /// GLSL text of the node; with tag set, the tree below is named first.
  virtual std::string evalString(bool tag) const = 0;
  virtual void tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters, const std::string& prefix) const = 0;
  virtual void getUniformDefinitionList(std::string& out, const std::vector<int>& units,
                                        const std::string& prefix) const = 0;
  virtual void getVariableDefinitionList(std::string& out, const std::vector<int>& units,
                                         const std::string& prefix) const = 0;
  /// Sets the node's uniform values; true when this node set one.
  virtual bool setArguments(GL::Program& program, const std::vector<int>& units, const std::string& prefix) const = 0;
  virtual std::vector<GlExprInterface*> children() = 0;
  virtual std::vector<const GlExprInterface*> children() const = 0;
  /// Nodes without a sampler keep these: nothing changes, false.
  virtual bool setMagFilter(MagFilter filter);
  virtual bool setWrap(Wrap wrap);

  /// The expression face of the same node. Only the engine knows that face, so the engine's
  /// headers (expression/ExprInterface.h) define this; code calling it includes them.
  const ExprInterface& exprInterface() const;
};

/// Names every node below root with fresh maps: root.tagAndAssignNames is called once, and
/// each node forwards to its own children, so every node is visited once.
void tagAndAssignNamesHelper(const GlExprInterface& root, const std::string& prefix);

/// Descriptor of a voxel-wise combination: the first descriptor with width, height, slices and
/// channels raised to the largest over the list, and the pixel type replaced when one is given.
/// The flag is not used by this host. An empty list gives a default descriptor.
ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool flag,
                                        std::optional<PixelType> pixelType);

}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
