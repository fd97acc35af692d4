// Images over one CPU buffer agree on both devices: after a change of the buffer through one of
// them (a compute's write, a host's write, a newer GPU copy made current), every other image over
// it reads the new values, on the graphics side too; a compute in place gives what it gives into
// a copy. Where every image over the buffer is in the compute's sets, the plugin marks them
// itself, also against a host that keeps no count on its buffers. And refusals come before
// anything is made current, copied or marked.
#include "SharedBufferImages.h"

#include <tessvane/gl/GlAssignment.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace Tessvane {
namespace SharedBufferTests {
namespace {

using Alg = SharedImageArithmeticAlgorithm;

/// The values of the upper-case images of every row.
const std::map<char, float> kValues = {{'A', 1.f},  {'B', 2.f}, {'C', 2.5f}, {'D', 4.f},
                                       {'E', 8.f},  {'F', -1.f}, {'G', 16.f}};

/// A host's action on the images, or a compute: in place, or, for the one under test, in place
/// and into a copy in turn.
struct Step {
  std::function<void(Images&)> host;
  std::optional<Compute> compute;
  bool underTest = false;
};

Step host(std::function<void(Images&)> action) { return {std::move(action), std::nullopt, false}; }
Step inPlace(Compute c) { return {nullptr, std::move(c), false}; }
Step underTest(Compute c) { return {nullptr, std::move(c), true}; }

struct Row {
  const char* name;
  const char* seconds;  ///< second images over the upper-case ones' buffers
  const char* gpuCopies;
  std::vector<Step> steps;
  float expected;  ///< what the first image of the last compute's target holds in the end
  /// Every image over the buffers that change is in the sets of the computes that change them,
  /// so the plugin's own marks keep them right with a host that keeps no count on its buffers.
  bool byThePluginAlone;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

/// The first target image of the last compute, run with the compute under test in place or into
/// a copy.
float lastResult(const Row& row, bool underTestInPlace) {
  Images images = makeImages(kValues, row.seconds, row.gpuCopies);
  std::vector<std::vector<float>> last;
  for (const Step& step : row.steps) {
    if (step.host) step.host(images);
    if (step.compute) last = run(images, *step.compute, step.underTest ? underTestInPlace : true);
  }
  return last.at(0).at(0);
}

class ImagesOverOneBuffer : public ::testing::TestWithParam<Row> {
 protected:
  void TearDown() override {
    GL::Testing::resetAssignGl();
    SharedImage::followBufferChanges(true);
  }
};

TEST_P(ImagesOverOneBuffer, AgreeOnBothDevicesInPlaceAndIntoACopy) {
  const Row& row = GetParam();
  for (bool hostCounts : {true, false}) {
    if (!hostCounts && !row.byThePluginAlone) continue;
    SharedImage::followBufferChanges(hostCounts);
    for (bool declines : {false, true}) {
      GL::Testing::setAssignGlDeclines(declines);
      for (bool inPlaceUnderTest : {true, false}) {
        EXPECT_EQ(lastResult(row, inPlaceUnderTest), row.expected)
            << (declines ? "graphics attempts decline" : "graphics attempts accept") << ", "
            << (inPlaceUnderTest ? "in place" : "into a copy")
            << (hostCounts ? "" : ", with a host that keeps no count on its buffers");
      }
    }
  }
}

const Row kRows[] = {
    // A CPU write through c leaves C's GPU copy older than the buffer.
    {"ComputeThroughASecondImageThenTheFirstOnTheGpu", "c", "C",
     {inPlace({"c", "", Alg::BinaryAdd, 0.5f}), underTest({"C", "", Alg::BinaryAdd, 1.f})}, 4.f, false},
    {"ComputeThroughASecondImageThenTheFirstReadOnTheGpu", "c", "CF",
     {inPlace({"c", "", Alg::BinaryAdd, 0.5f}), underTest({"F", "C", Alg::BinaryAdd})}, 2.f, false},
    {"HostWriteThroughASecondImageThenTheFirstOnTheGpu", "c", "C",
     {host([](Images& i) { writeThrough(*i.at('c'), 0.5f); }), underTest({"C", "", Alg::BinaryAdd, 1.f})}, 4.f,
     false},
    // A's newer GPU copy made current changes the buffer under a's GPU copy.
    {"GpuComputeMadeCurrentThenASecondImageOnTheGpu", "a", "Aa",
     {inPlace({"A", "", Alg::BinaryAdd, 0.5f}), host([](Images& i) { i.at('A')->syncMem(); }),
      underTest({"a", "", Alg::BinaryAdd, 1.f})},
     2.5f, false},
    // d is an image of the sets at an index no evaluation uses.
    {"CpuWriteUnderAnUnusedRightHandImageWithAGpuCopy", "d", "dF",
     {inPlace({"AD", "dE", Alg::BinaryAdd, 1.f, {1}}), underTest({"F", "d", Alg::BinaryAdd})}, 11.f, true},
    // Computes that evaluate nothing: a copy of the input set makes A current.
    {"NothingComputedWithARightHandSetThenASecondImageOnTheGpu", "a", "AaF",
     {host([](Images& i) { makeGpuCopyNewer(*i.at('A'), 5.f); }), underTest({"A", "a", Alg::UnaryMinus}),
      inPlace({"F", "a", Alg::BinaryAdd})},
     4.f, true},
    {"NothingSelectedThenASecondImageOnTheGpu", "a", "AaF",
     {host([](Images& i) { makeGpuCopyNewer(*i.at('A'), 5.f); }), underTest({"Aa", "", Alg::BinaryAdd, 1.f, {7}}),
      inPlace({"F", "a", Alg::BinaryAdd})},
     4.f, true},
    // A target over the buffer of an operand with a GPU copy of its own, then the host reads A.
    {"TargetOverAnOperandsBufferThenTheOperandOnTheGpu", "a", "ABaD",
     {inPlace({"AB", "Ca", Alg::BinaryMinus}), host([](Images& i) { i.at('A')->sharedMem(); }),
      underTest({"D", "a", Alg::BinaryAdd})},
     2.5f, true},
    {"TargetOverAnOperandsBufferThenTheOperandOnTheCpu", "a", "ABa",
     {inPlace({"AB", "Ca", Alg::BinaryMinus}), host([](Images& i) { i.at('A')->sharedMem(); }),
      underTest({"G", "a", Alg::BinaryAdd})},
     14.5f, true},
    // Two images with GPU copies over one buffer in one set, the first newer: both show it.
    // An image of the input set over the buffer of a right-hand image with a newer GPU copy: made
    // current before the copy is taken, as in place before anything is computed.
    {"TargetOverTheBufferOfANewerRightHandImage", "a", "A",
     {host([](Images& i) { makeGpuCopyNewer(*i.at('A'), 5.f); }), underTest({"aB", "CA", Alg::BinaryAdd})}, 7.5f,
     true},
    {"UnselectedImageOverTheBufferOfANewerRightHandImage", "a", "A",
     {host([](Images& i) { makeGpuCopyNewer(*i.at('A'), 5.f); }), underTest({"aB", "CA", Alg::BinaryAdd, 1.f, {1}})},
     5.f, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, ImagesOverOneBuffer, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refusals

/// A compute refused for its data, on images of which some have GPU copies newer than their
/// CPU copies.
struct RefusalRow {
  const char* name;
  const char* seconds;
  const char* gpuCopies;
  const char* newer;  ///< images whose GPU copy is newer (every element 1000 more)
  std::function<void(Images&)> breakOne;  ///< makes one image of data the compute refuses
  Compute compute;
  const char* message;
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class RefusedCompute : public ::testing::TestWithParam<RefusalRow> {
 protected:
  void TearDown() override { GL::Testing::resetAssignGl(); }
};

TEST_P(RefusedCompute, ChangesNothingBeforeItThrows) {
  const RefusalRow& row = GetParam();
  for (bool declines : {false, true})
    for (bool inPlace : {true, false}) {
      const std::string what = std::string(declines ? "graphics attempts decline" : "graphics attempts accept") +
                               (inPlace ? ", in place" : ", into a copy");
      GL::Testing::setAssignGlDeclines(declines);
      Images images = makeImages(kValues, row.seconds, row.gpuCopies);
      row.breakOne(images);
      for (char name : std::string(row.newer)) makeGpuCopyNewer(*images.at(name), kValues.at(name) + 1000.f);
      std::map<char, std::vector<float>> before;
      for (const auto& [name, image] : images) before[name] = held(*image);
      try {
        run(images, row.compute, inPlace);
        ADD_FAILURE() << what << ": no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), row.message) << what;
      }
      for (const auto& [name, image] : images) {
        EXPECT_EQ(image->copyBackCount(), 0) << what << ": image " << name << " made current";
        EXPECT_EQ(image->dirtyCount(), 0) << what << ": image " << name << " marked";
        EXPECT_EQ(held(*image), before[name]) << what << ": image " << name;
      }
      EXPECT_EQ(GL::Testing::assignGlCalls(), 0) << what;
      GL::Testing::resetAssignGl();
    }
}

/// B's CPU copy holds floats while its descriptor says short.
void breakB(Images& images) {
  images['B'] = std::make_shared<SharedImage>(std::make_shared<TypedImage<float>>(ImageDescriptor(Short, 1, 1, 1, 1)));
}

/// D holds unsigned chars.
void byteD(Images& images) { images['D'] = Fixtures::makeImage<unsigned char>(1, 1, 1, 1, {4}); }

/// R's pixel type (two-byte GL type) has no element type.
void typelessR(Images& images) {
  images['R'] = std::make_shared<SharedImage>(
      std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(static_cast<PixelType>(0x1407), 1, 1, 1, 1)));
}

constexpr const char* kTypelessRight = "SharedImage does not have a valid MemImage type!";

constexpr const char* kBrokenB =
    "Image set assignment: image 2: target CPU copy holds elements of pixel type float (5126), not those of its "
    "pixel type short (5122)";

const RefusalRow kRefusals[] = {
    {"TargetWithABrokenCpuCopyBesideImagesOverOneBuffer", "a", "A", "A", breakB, {"AaB", "", Alg::BinaryAdd, 1.f},
     kBrokenB},
    {"TargetWithABrokenCpuCopyBesideImagesWithGpuCopiesOverOneBuffer", "a", "Aa", "A", breakB,
     {"AaB", "", Alg::BinaryAdd, 1.f}, kBrokenB},
    {"RightHandImageOfAnotherPixelType", "", "A", "A", byteD, {"AB", "CD", Alg::BinaryAdd},
     "right-hand image 1 has pixel type unsigned char (5121), but the set's current image has float (5126)"},
    // Out of place this refusal follows the copy of the input set, which needs nothing of the
    // right-hand images over buffers of their own.
    {"RightHandSetWithoutElementTypeBesideRightHandImagesOverOneBuffer", "c", "Cc", "C", typelessR,
     {"ABD", "RCc", Alg::UnaryChannelSwizzle}, kTypelessRight},
};

INSTANTIATE_TEST_SUITE_P(Rows, RefusedCompute, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RefusedAfterTheCopy, TheCopyShowsTheNewerGpuCopyOfARightHandImageOverAnInputBuffer) {
  // The copy that a refusal out of place leaves as the output holds what the input's images show:
  // a's buffer is A's, whose GPU copy is newer. C, over a buffer no input image uses, stays as it was.
  Images images = makeImages(kValues, "ac", "AaCc");
  typelessR(images);
  makeGpuCopyNewer(*images.at('A'), 1001.f);
  makeGpuCopyNewer(*images.at('C'), 1002.5f);
  auto input = setOf(images, "aB");
  auto right = setOf(images, "RACc");
  SharedImageArithmeticAlgorithm algorithm(*input, right.get());
  try {
    algorithm.compute();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kTypelessRight);
  }
  OwningDataList output = algorithm.takeOutput();
  const auto* copy = dynamic_cast<const SharedImageSet*>(output.at(0));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(held(*copy->get(0)), std::vector<float>{1001.f});
  EXPECT_EQ(held(*images.at('a')), std::vector<float>{1001.f});
  EXPECT_EQ(images.at('C')->copyBackCount(), 0);
  EXPECT_EQ(images.at('C')->dirtyCount() + images.at('c')->dirtyCount(), 0);
  EXPECT_EQ(held(*images.at('c')), std::vector<float>{2.5f});
}

}  // namespace
}  // namespace SharedBufferTests
}  // namespace Tessvane
