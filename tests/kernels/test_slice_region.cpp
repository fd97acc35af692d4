// The slice partition and the parallel frame: who writes which slices, and that every
// element is visited exactly once whatever the team.
#include "kernels/SliceRegion.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <vector>

namespace {

using namespace Tessvane::Sorvantel::internal::kernels;

// One partition case: `slices` slices shared by `members` members, with each member's expected
// first slice and slice count.
struct PartitionCase {
  int slices, members;
  std::vector<std::pair<int, int>> blocks;  // first, count per member
};

// Blocks are contiguous in member order, and the first slices % members members get one slice
// more: 10 on 4 gives 3, 3, 2, 2 from slices 0, 3, 6, 8. Members past the slice count get empty
// blocks.
TEST(SlicePartition, BlocksPerMember) {
  const PartitionCase cases[] = {
      {10, 4, {{0, 3}, {3, 3}, {6, 2}, {8, 2}}},
      {9, 4, {{0, 3}, {3, 2}, {5, 2}, {7, 2}}},
      {17, 8, {{0, 3}, {3, 2}, {5, 2}, {7, 2}, {9, 2}, {11, 2}, {13, 2}, {15, 2}}},
      {10, 12, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 0}, {10, 0}}},
      {8, 1, {{0, 8}}},
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {-3, 1, {{0, -3}}},
  };
  for (const PartitionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slices << " slices on " << c.members);
    for (int t = 0; t < c.members; ++t) {
      const SliceBlock b = sliceBlockOf(c.slices, c.members, t);
      // For an expected empty block only a non-positive count is required and `first` goes
      // unchecked, as for members 10 and 11 of 10 slices on 12.
      if (c.blocks[t].second <= 0) {
        EXPECT_LE(b.count, 0) << "member " << t;
      } else {
        EXPECT_EQ(b.first, c.blocks[t].first) << "member " << t;
        EXPECT_EQ(b.count, c.blocks[t].second) << "member " << t;
      }
    }
  }
}

TEST(SliceRegion, EveryElementWrittenOnceForAnyTeam) {
  const int savedThreads = omp_get_max_threads();
  for (int team : {1, 3, 8}) {
    omp_set_num_threads(team);
    for (int slices : {1, 8, 9, 17}) {
      for (int channels : {1, 3, 4, 16, 17}) {
        SCOPED_TRACE(testing::Message() << team << " threads, " << slices << " slices, " << channels << " channels");
        const TargetShape shape{slices, 3, 5, channels};
        const std::int64_t stride = shape.sliceStride();
        // Atomic counters, since blocks may run on several threads at once; a slice left out or
        // covered twice shows as 0 or 2.
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(stride * slices));
        std::atomic<int> bodies{0};
        std::vector<int> sliceOwner(static_cast<std::size_t>(slices), -1);
        forEachSliceBlock(shape, [&](int first, int count) {
          ++bodies;
          for (int z = first; z < first + count; ++z) {
            sliceOwner[static_cast<std::size_t>(z)] = omp_get_thread_num();
            for (std::int64_t i = z * stride; i < (z + 1) * stride; ++i) ++hits[static_cast<std::size_t>(i)];
          }
        });
        for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
        // Up to 8 slices one body runs on thread 0; beyond that one body per member, min(team,
        // slices), so 9 slices on 3 threads give 3.
        if (slices <= 8) {
          EXPECT_EQ(bodies.load(), 1) << "8 slices or fewer run on the calling thread alone";
          for (int owner : sliceOwner) EXPECT_EQ(owner, 0);
        } else {
          EXPECT_EQ(bodies.load(), std::min(team, slices));
          // Owners that never decrease mean lower thread numbers hold lower slices, matching the
          // member order of sliceBlockOf.
          for (int z = 0; z + 1 < slices; ++z) EXPECT_LE(sliceOwner[z], sliceOwner[z + 1]) << "blocks in member order";
        }
      }
    }
  }
  omp_set_num_threads(savedThreads);
}

TEST(SliceRegion, DegenerateShapesRunNoBody) {
  const TargetShape shapes[] = {{0, 2, 2, 1}, {9, 0, 2, 1}, {9, 2, 0, 1}, {9, 2, 2, 0}, {9, -2, -3, 1}, {-4, 2, 2, 1}};
  for (const TargetShape& s : shapes) {
    std::atomic<int> bodies{0};
    forEachSliceBlock(s, [&](int, int) { ++bodies; });
    EXPECT_EQ(bodies.load(), 0) << s.slices << "x" << s.height << "x" << s.width << "x" << s.channels;
  }
}

TEST(SliceRegion, SliceStrideIsSixtyFourBit) {
  EXPECT_EQ((TargetShape{2, 4, 5, 3}).sliceStride(), 60);
  // 65536 * 65536 * 4 is 2^34, which needs 64 bits.
  EXPECT_EQ((TargetShape{2, 65536, 65536, 4}).sliceStride(), 17179869184LL);
}

}  // namespace
