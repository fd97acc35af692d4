// A kernel whose buffer cannot be allocated reports it on the calling thread before anything is
// written: the swizzle of voxels wider than a block, with an allocator that refuses large requests.
// A program of its own, because it replaces the global allocation functions.
#include "assignment/Assignment.h"
#include "expression/Instances.h"
#include "fixtures/ImageFixtures.h"
#include "kernels/TypedAssignment.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace {

/// Requests of at least this many bytes made by this thread are refused.
thread_local std::size_t t_refuseFrom = std::numeric_limits<std::size_t>::max();
thread_local int t_refused = 0;

}  // namespace

void* operator new(std::size_t bytes) {
  if (bytes >= t_refuseFrom) {
    ++t_refused;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return ::operator new(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace Tessvane;
using namespace Tessvane::Sorvantel;
using namespace Tessvane::Fixtures;

constexpr int kChannels = 600;  // voxels of doubles wider than a block of the swizzle
constexpr int kTeam = 2;

/// While alive: a team of kTeam, and requests as large as the swizzle's buffer (one voxel of
/// doubles per member) refused on this thread. Smaller ones, such as a copy of the index list,
/// still succeed.
class RefuseWideBuffers {
 public:
  RefuseWideBuffers() : m_savedTeam(omp_get_max_threads()) {
    omp_set_num_threads(kTeam);
    t_refused = 0;
    t_refuseFrom = static_cast<std::size_t>(kTeam) * kChannels * sizeof(double);
  }
  ~RefuseWideBuffers() {
    t_refuseFrom = std::numeric_limits<std::size_t>::max();
    omp_set_num_threads(m_savedTeam);
  }

 private:
  int m_savedTeam;
};

std::vector<unsigned long> reversedChannels() {
  std::vector<unsigned long> indices(kChannels);
  for (int c = 0; c < kChannels; ++c) indices[static_cast<std::size_t>(c)] = static_cast<unsigned long>(kChannels - 1 - c);
  return indices;
}

// 9 slices: the kernel would run on a team.
std::shared_ptr<SharedImage> makeWide(double start) {
  return makeImage<double>(2, 1, 9, kChannels, ramp<double>(2 * 9 * kChannels, start));
}

TEST(FailingAllocation, WideSwizzleThrowsBeforeAnyWrite) {
  const auto indices = reversedChannels();
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "separate");
    auto operand = makeWide(0);
    auto separate = makeWide(7);
    TypedImage<double>& source = typedMem<double>(*operand);
    TypedImage<double>& target = inPlace ? source : typedMem<double>(*separate);
    const std::vector<double> before(target.pointer(), target.pointer() + target.size());
    const double lastChannel = source.pointer()[kChannels - 1];
    using Leaf = Array<TypedImage<double>, double, false>;
    Leaf dst(target, false, Nearest, ClampToEdge, BorderColor::Zero());
    const internal::ChannelSwizzleViewTpl<Leaf> swizzle(Leaf(source, false, Nearest, ClampToEdge, BorderColor::Zero()),
                                                        indices);
    {
      const RefuseWideBuffers refuse;
      EXPECT_THROW(dst = swizzle, std::bad_alloc);
      EXPECT_GT(t_refused, 0);
    }
    EXPECT_EQ(std::vector<double>(target.pointer(), target.pointer() + target.size()), before);
    dst = swizzle;  // with memory, the same call computes
    EXPECT_EQ(target.pointer()[0], lastChannel);
  }
}

TEST(FailingAllocation, ImageAssignmentLeavesTheImageUnmarked) {
  auto image = makeWide(0);
  const std::vector<double> before = pixels<double>(*image);
  const int dirtyBefore = image->dirtyCount();
  Array<SharedImage, void, false> leaf(*image, false, Nearest, ClampToEdge, BorderColor::Zero());
  const internal::ChannelSwizzleViewTpl<Array<SharedImage, void, false>> swizzle(leaf, reversedChannels());
  {
    const RefuseWideBuffers refuse;
    EXPECT_THROW(leaf = swizzle, std::bad_alloc);
    EXPECT_GT(t_refused, 0);
  }
  EXPECT_EQ(pixels<double>(*image), before);
  EXPECT_EQ(image->dirtyCount(), dirtyBefore);
}

}  // namespace
