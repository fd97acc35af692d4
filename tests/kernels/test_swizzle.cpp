// The swizzle's gathers (byte shuffles for voxels of up to 16 bytes, lane permutations for 4- and
// 8-byte elements, element by element otherwise), its stores and the rows it permutes straight into
// the target, against the element-by-element definition: every element type, 1 to 17 channels,
// repeated and reordered channels, rows whose length leaves partial steps, operands larger than
// the target, separate and in place, unit and other codecs.
#include "kernels/KernelTestSupport.h"
#include "kernels/LoopChecks.h"
#include "kernels/Swizzle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kernel_test;

/// Index lists for `ct` target channels from `co` operand channels.
std::vector<std::vector<unsigned long>> indexLists(int ct, int co) {
  std::vector<unsigned long> reversed, rotated, repeated, identity;
  for (int c = 0; c < ct; ++c) {
    reversed.push_back(static_cast<unsigned long>((co - 1 - c % co + co) % co));
    rotated.push_back(static_cast<unsigned long>((c + 1) % co));
    repeated.push_back(static_cast<unsigned long>(c / 2 % co));
    identity.push_back(static_cast<unsigned long>(c % co));
  }
  return {reversed, rotated, repeated, identity};
}

std::string describe(const std::vector<unsigned long>& indices) {
  std::string s;
  for (unsigned long i : indices) s += (s.empty() ? "" : ",") + std::to_string(i);
  return "{" + s + "}";
}

/// Rows of the target and how much larger the operand is in each of its rows and columns.
struct Extent {
  int width = 37;  ///< voxels a row: 37 leaves partial steps at every row end
  int extra = 0;   ///< rows and columns of the operand beyond the target's
};

template <typename T>
void checkSwizzle(int ct, int co, const std::vector<unsigned long>& indices, bool inPlace, const Codec& codec,
                  Extent extent = {}) {
  const int wt = extent.width, ht = 3, ho = ht + extent.extra, wo = wt + extent.extra;
  const TargetShape shape{2, ht, wt, ct};
  std::vector<T> operand = sampleValues<T>(static_cast<std::size_t>(2 * ho * wo * co), 11);
  std::vector<T> expected(static_cast<std::size_t>(2 * ht * wt * ct));
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < ht; ++y)
      for (int x = 0; x < wt; ++x)
        for (int c = 0; c < ct; ++c) {
          const std::size_t from = static_cast<std::size_t>(((z * ho + y) * wo + x) * co) + indices[c];
          const double a = refDecode(readValue(operand[from]), codec);
          expected[static_cast<std::size_t>(((z * ht + y) * wt + x) * ct + c)] = referenceStore<T>(refEncode(a, codec));
        }
  std::vector<T> separate(expected.size(), T(3));
  T* out = inPlace ? operand.data() : separate.data();
  SwizzleArgs<T> args;
  args.dst = out;
  args.src = operand.data();
  args.decoding = decodingOf(codec);
  args.encoding = encodingOf(codec);
  args.indices = indices.data();
  args.operandHeight = ho;
  args.operandWidth = wo;
  args.operandChannels = co;
  const SwizzleKernel<T> kernel(args, shape);
  kernel.run(0, 1);
  kernel.run(1, 1);
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_TRUE(sameElement(out[i], expected[i]))
        << typeName<T>() << ", " << ct << " of " << co << " channels " << describe(indices)
        << (inPlace ? ", in place" : "") << ", codec " << show(codec.scale) << "/" << show(codec.shift)
        << (codec.ignore ? " ignored" : "") << ", " << wt << " voxels a row, operand larger by " << extent.extra
        << ", element " << i << ": got " << show(out[i]) << ", expected " << show(expected[i]);
}

TEST(Swizzle, GathersMatchElementByElement) {
  const Codec codecs[] = {{0.0, 1.0, false}, {0.0, 1.0, true}, {-1.5, 3.0, false}};
  forEachType([&](auto tag) {
    using T = decltype(tag);
    for (int ct = 1; ct <= 17; ++ct) {
      for (int co : {ct, ct + 1}) {
        for (const auto& indices : indexLists(ct, co)) {
          for (const Codec& codec : codecs) {
            checkSwizzle<T>(ct, co, indices, false, codec);
            if (co == ct) checkSwizzle<T>(ct, co, indices, true, codec);
          }
        }
      }
    }
  });
}

// Rows permuted straight into the target a vector at a time, with the rest of each row gathered:
// rows of 1 to 9 voxels and of 37 end before, on and after whole vectors; an operand larger than
// the target has rows that are not contiguous; -0.0 and NaN meet the zeros of unit codecs (and
// those of a codec with a -0.0 shift, and of an ignored one) that the floating types subtract and
// add; other codecs keep the gathered path.
TEST(Swizzle, DirectRowsMatchElementByElement) {
  const Codec codecs[] = {{0.0, 1.0, false}, {-0.0, 1.0, false}, {0.0, 1.0, true}, {2.0, 0.5, false}};
  const auto check = [&](auto tag) {
    using T = decltype(tag);
    for (int ct : {1, 2, 4, 8}) {
      for (int width : {1, 2, 3, 5, 8, 9, 37}) {
        for (const auto& indices : indexLists(ct, ct)) {
          for (const Codec& codec : codecs) {
            checkSwizzle<T>(ct, ct, indices, false, codec, {width, 0});
            checkSwizzle<T>(ct, ct, indices, true, codec, {width, 0});
            checkSwizzle<T>(ct, ct, indices, false, codec, {width, 2});
          }
        }
      }
    }
  };
  check(float{});
  check(double{});
  check(static_cast<unsigned short>(0));
  check(static_cast<unsigned char>(0));
  check(int{});
}

// The shuffle pattern moves whole voxels and leaves bytes past the last whole voxel of a step
// where they are.
TEST(Swizzle, ShufflePatternOfThreeByteChannels) {
  const unsigned long indices[] = {2, 0, 1};
  std::uint8_t pattern[32];
  int step = 0;
  ASSERT_TRUE(shufflePattern<unsigned char>(3, 3, indices, pattern, step));
  EXPECT_EQ(step, 15);
  const std::uint8_t expected[16] = {2, 0, 1, 5, 3, 4, 8, 6, 7, 11, 9, 10, 14, 12, 13, 15};
  for (int p = 0; p < 16; ++p) {
    EXPECT_EQ(pattern[p], expected[p]) << "byte " << p;
    EXPECT_EQ(pattern[p + 16], expected[p]) << "byte " << p + 16;
  }
  EXPECT_FALSE(shufflePattern<unsigned char>(3, 4, indices, pattern, step));  // other operand layout
  EXPECT_FALSE(shufflePattern<float>(5, 5, indices, pattern, step));          // voxel above 16 bytes
}

}  // namespace
