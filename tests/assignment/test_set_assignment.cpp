// The image-set assignment: selection and broadcast, sets with nothing to do, the device choice,
// pixel-type routing into the kernels, and tasks that are slow or throw.
#include "AssignmentTestSupport.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Tessvane {
namespace Sorvantel {
namespace AssignmentTests {
namespace {

using AddFloat = internal::BinaryOpTpl<ImgOps::add, Array<SharedImageSet, void, false>, Array<SharedImageSet, float, false>>;

AddFloat addFloat(SharedImageSet& left, SharedImageSet& right) {
  return AddFloat(leafOver(left), leafOver<float>(right), ImgOps::add());
}

std::shared_ptr<SharedImage> floats(std::vector<float> values, int channels = 1) {
  const int width = static_cast<int>(values.size()) / channels;
  return makeImage<float>(width, 1, 1, channels, std::move(values));
}

using SetAssignment = AssignmentTest;

// Selection {0, 2} limits the work to images 0 and 2, and the right set's only image serves both:
// 1 + 0.5 = 1.5 and 2 + 0.25 = 2.25. Image 1 keeps its values and is neither marked dirty nor made
// current.
TEST_F(SetAssignment, SelectedImagesTakeTheOneRightImage) {
  auto targets = makeSet({floats({1, 2}), floats({10, 20}), floats({100, 200})});
  targets->setSelection(Selection({0, 2}));
  auto right = makeSet({floats({0.5f, 0.25f})});
  auto target = leafOver(*targets);
  target = addFloat(*targets, *right);  // in place, right image 0 for every target image

  EXPECT_EQ(pixels<float>(*targets->get(0)), (std::vector<float>{1.5f, 2.25f}));
  EXPECT_EQ(pixels<float>(*targets->get(1)), (std::vector<float>{10, 20}));
  EXPECT_EQ(pixels<float>(*targets->get(2)), (std::vector<float>{100.5f, 200.25f}));
  EXPECT_EQ(targets->get(1)->dirtyCount(), 0);
  EXPECT_EQ(targets->get(1)->syncCount(), 0);
}

// The right set has three images but the target set has one. The result 1 + 5, 2 + 6 = 6, 8 shows
// that operand image 0 is used, not 50 or 500.
TEST_F(SetAssignment, OneTargetImageUsesOperandImageZero) {
  auto targets = makeSet({floats({1, 2})});
  auto right = makeSet({floats({5, 6}), floats({50, 60}), floats({500, 600})});
  auto target = leafOver(*targets);
  target = addFloat(*targets, *right);
  EXPECT_EQ(pixels<float>(*targets->get(0)), (std::vector<float>{6, 8}));
}

// Each case gives the assignment nothing to do. One is an empty set; the other selects index 7 in
// a set of two. The operator must still return the target leaf, create no pool, leave every value
// as it was and mark nothing dirty.
TEST_F(SetAssignment, NothingToAssignMakesNoPool) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<SharedImage>> images;
    Selection selection;
  };
  const Case cases[] = {
      {"empty target set", {}, Selection()},
      {"no image selected", {floats({1, 2}), floats({3, 4})}, Selection({7})},
  };
  for (const Case& c : cases) {
    auto targets = makeSet(c.images);
    targets->setSelection(c.selection);
    auto right = makeSet({floats({1, 1})});
    const auto before = snapshot(*targets);
    const int pools = Threading::ThreadPool::poolsCreated();
    auto target = leafOver(*targets);
    auto& result = (target = addFloat(*targets, *right));
    EXPECT_EQ(&result, &target) << c.name;
    EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools) << c.name;
    EXPECT_EQ(snapshot(*targets), before) << c.name;
    EXPECT_EQ(dirtyMarks(*targets), 0) << c.name;
  }
}

// Each row gives the target strategy, the expression strategy, whether a GPU copy is attached, the
// expected decision and the expected number of GPU-copy queries. A Cpu target never goes to
// graphics and asks nothing; every other row asks once. A Cpu expression then stays on the CPU, a
// Gpu expression goes to graphics even without a copy, and Auto follows the copy.
TEST(DeviceChoice, FollowsTheStrategiesAndTheGpuCopy) {
  struct Case {
    DeviceStrategy target;
    DeviceStrategy expr;
    bool gpuCopy;
    bool graphics;
    int gpuQueries;
  };
  const Case cases[] = {
      {Cpu, Cpu, true, false, 0},  {Cpu, Gpu, true, false, 0},    {Cpu, Auto, true, false, 0},
      {Auto, Cpu, true, false, 1}, {Gpu, Cpu, false, false, 1},  {Auto, Gpu, false, true, 1},
      {Gpu, Gpu, false, true, 1},  {Auto, Auto, true, true, 1},  {Gpu, Auto, true, true, 1},
      {Auto, Auto, false, false, 1}, {Gpu, Auto, false, false, 1},
  };
  for (const Case& c : cases) {
    auto image = floats({1});
    if (c.gpuCopy) image->attachGl(std::make_shared<GlImage>());
    EXPECT_EQ(internal::evaluateOnGPU(*image, c.target, c.expr), c.graphics)
        << "target " << c.target << ", expression " << c.expr << ", GPU copy " << c.gpuCopy;
    EXPECT_EQ(image->hasGlCount(), c.gpuQueries) << "target " << c.target;
  }
}

// A graphics choice is seen as one attempt and no pool; a CPU choice is seen as no attempt and one
// new pool. Because the attempts decline, the values are always computed on the CPU, so every case
// can check the same result.
TEST_F(SetAssignment, DeviceIsChosenPerImage) {
  struct Case {
    const char* name;
    bool targetLeafCpu;  ///< the set leaf's strategy overwritten with Cpu
    bool gpuCopy;
    int channels;
    bool rightDouble;
    std::vector<unsigned long> swizzle;  ///< empty: image add image
    bool graphics;
  };
  const Case cases[] = {
      {"eligible with GPU copy", false, true, 4, false, {}, true},
      {"no GPU copy", false, false, 4, false, {}, false},
      {"target leaf Cpu", true, true, 4, false, {}, false},
      {"five channels", false, true, 5, false, {}, false},
      {"double right operand", false, true, 4, true, {}, false},
      {"swizzle of four", false, true, 4, false, {3, 2, 1, 0}, true},
      {"swizzle of five", false, true, 4, false, {3, 2, 1, 0, 0}, false},
      {"swizzle of two", false, true, 2, false, {1, 0}, true},
      // The CPU reads only the first three entries; the graphics text has no form for the fourth.
      {"swizzle of four with an entry past the channels", false, true, 3, false, {0, 1, 2, 7}, false},
  };
  for (const Case& c : cases) {
    // One voxel with c.channels channels, each holding 1, so an add gives 3 in every channel and a
    // swizzle leaves 1.
    auto targets = makeSet({floats(std::vector<float>(static_cast<size_t>(c.channels), 1.f), c.channels)});
    auto right = makeSet({makeImageAs(c.rightDouble ? Double : Float, 1, 1, 1, c.channels,
                                      std::vector<double>(static_cast<size_t>(c.channels), 2.0))});
    if (c.gpuCopy) targets->get(0)->attachGl(std::make_shared<GlImage>());
    GL::Testing::resetAssignGl();
    // Only an image with a GPU copy can be attempted, so it is told to decline. The others get no
    // answer set.
    answerGraphicsAttempts(c.gpuCopy ? Attempt::Declines : Attempt::None);
    const int pools = Threading::ThreadPool::poolsCreated();
    auto target = leafOver(*targets);
    // The strategy is overwritten after leafOver built the leaf. The check below expects the
    // target's GPU copy never to be queried in that case.
    if (c.targetLeafCpu) target.strategy = Cpu;
    if (!c.swizzle.empty())
      target = internal::ChannelSwizzleViewTpl<Array<SharedImageSet, void, false>>(leafOver(*targets), c.swizzle);
    else if (c.rightDouble)
      target = internal::BinaryOpTpl<ImgOps::add, Array<SharedImageSet, void, false>, Array<SharedImageSet, double, false>>(
          leafOver(*targets), leafOver<double>(*right), ImgOps::add());
    else
      target = addFloat(*targets, *right);
    EXPECT_EQ(GL::Testing::assignGlCalls(), c.graphics ? 1 : 0) << c.name;
    EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools + (c.graphics ? 0 : 1)) << c.name;
    if (c.targetLeafCpu) {
      EXPECT_EQ(targets->get(0)->hasGlCount(), 0) << c.name;
    }
    // Add: 1 + 2 = 3 per channel. Swizzle: the channels are all 1, so any order still reads 1.
    const std::vector<float> expected(static_cast<size_t>(c.channels), c.swizzle.empty() ? 3.f : 1.f);
    EXPECT_EQ(pixels<float>(*targets->get(0)), expected) << c.name;
  }
}

// Images 1 and 3 have GPU copies that decline; images 0 and 2 have none. That gives two attempts,
// yet all CPU work shares one pool. The results are 1..4 plus 10, which is 11..14.
TEST_F(SetAssignment, BothPathsInOneSetShareOnePool) {
  auto targets = makeSet({floats({1}), floats({2}), floats({3}), floats({4})});
  targets->get(1)->attachGl(std::make_shared<GlImage>());
  targets->get(3)->attachGl(std::make_shared<GlImage>());
  answerGraphicsAttempts(Attempt::Declines);
  auto right = makeSet({floats({10})});
  const int pools = Threading::ThreadPool::poolsCreated();
  auto target = leafOver(*targets);
  target = addFloat(*targets, *right);
  EXPECT_EQ(GL::Testing::assignGlCalls(), 2);
  EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools + 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pixels<float>(*targets->get(i)), (std::vector<float>{11.f + i}));
}

/// Counts the calls that ask one image for its CPU copy, on every thread.
class CpuCopyRequests {
 public:
  // The watched image and the count live in statics, because the hook is a plain function pointer.
  // Only one instance can be meaningful at a time, and copying is deleted. Calls made before
  // construction are not counted, since the count is reset here.
  explicit CpuCopyRequests(const SharedImage& image) {
    s_image.store(&image);
    s_count.store(0);
    SharedImage::observeCopyCalls(&observe);
  }
  // Unregisters the hook so later tests are not counted into stale statics.
  ~CpuCopyRequests() { SharedImage::observeCopyCalls(nullptr); }
  CpuCopyRequests(const CpuCopyRequests&) = delete;
  CpuCopyRequests& operator=(const CpuCopyRequests&) = delete;
  int count() const { return s_count.load(); }

 private:
  // Runs on whatever thread asks, including pool tasks, hence the atomics. Only Mem and SharedMem
  // requests on the watched image are counted.
  static void observe(const SharedImage* image, SharedImage::CopyCall call) {
    const bool asks = call == SharedImage::CopyCall::Mem || call == SharedImage::CopyCall::SharedMem;
    if (asks && image == s_image.load()) ++s_count;
  }
  static inline std::atomic<const SharedImage*> s_image{nullptr};
  static inline std::atomic<int> s_count{0};
};

TEST_F(SetAssignment, DeclinedAttemptsArePlannedAgainTogetherWhateverTheSetSize) {
  // Every attempt declines: the first image is asked for its CPU copy as often in a set of 64
  // images as in a set of 2, not once more for each later attempt that declines.
  answerGraphicsAttempts(Attempt::Declines);
  auto right = makeSet({floats({0.5f, 0.25f})});
  std::vector<int> requests;
  // The same set-up at 2 and at 64 images. If each declined attempt re-planned on its own, image
  // 0's count would grow with the set size.
  for (int size : {2, 64}) {
    std::vector<std::shared_ptr<SharedImage>> images;
    for (int i = 0; i < size; ++i) {
      images.push_back(floats({1, 2}));
      images.back()->attachGl(std::make_shared<GlImage>());
    }
    auto targets = makeSet(images);
    // Created after the set is built, so only the assignment's requests on image 0 are counted.
    const CpuCopyRequests first(*images[0]);
    auto target = leafOver(*targets);
    target = addFloat(*targets, *right);
    requests.push_back(first.count());
    for (int i = 0; i < size; ++i)
      EXPECT_EQ(pixels<float>(*targets->get(i)), (std::vector<float>{1.5f, 2.25f})) << size << " images, image " << i;
  }
  EXPECT_EQ(requests[1], requests[0]) << "requests for image 0's CPU copy in a set of 64, and of 2";
}

TEST_F(SetAssignment, DeclinedAttemptAsksTheHostAsTheImageAssignmentDoes) {
  // The calls on the CPU copies of image 0's target and operands, into a copy whose images have
  // GPU copies that decline; mem(), which the leaves and the plans ask for buffer addresses, left out.
  struct Case {
    const char* name;
    int images;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"set of one: the image assignment's calls, nothing made current", 1,
       {"target.sharedMem", "right.sharedMem", "left.sharedMem", "target.sharedMem", "target.setDirtyMem"}},
      {"set of two: the copies checked first as they stand (mem()), so that a refusal comes before either image "
       "is written; then the image assignment's calls",
       2, {"target.sharedMem", "right.sharedMem", "left.sharedMem", "target.sharedMem", "target.setDirtyMem"}},
  };
  answerGraphicsAttempts(Attempt::Declines);
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<SharedImage>> lefts, rights;
    for (int i = 0; i < c.images; ++i) {
      lefts.push_back(floats({1.f + static_cast<float>(i), 2}));
      rights.push_back(floats({0.5f, 0.25f}));
    }
    auto left = makeSet(lefts);
    auto right = makeSet(rights);
    // Targets are a clone of left, so this assignment writes into a copy. GPU copies are attached
    // only to the targets.
    auto targets = left->clone();
    for (int i = 0; i < c.images; ++i) targets->get(i)->attachGl(std::make_shared<GlImage>());
    std::vector<std::string> calls;
    {
      Testing::ImageCallRecord record;
      auto target = leafOver(*targets);
      target = addFloat(*left, *right);
      for (const std::string& call :
           namedCalls(record, {{targets->get(0), "target"}, {left->get(0), "left"}, {right->get(0), "right"}}))
        if (call.compare(0, 6, "other.") != 0 && call.find(".mem") == std::string::npos) calls.push_back(call);
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    // 1 + 0.5 and 2 + 0.25 for image 0 in both cases.
    EXPECT_EQ(pixels<float>(*targets->get(0)), (std::vector<float>{1.5f, 2.25f})) << c.name;
  }
}

TEST_F(SetAssignment, EveryPixelTypeReachesItsKernel) {
  // 100 + 100.25, 0 - 1.25, 0 + 40000, 7 + 0.1f, 50 + 2.5: wrap, sign, width and float rounding differ.
  const std::vector<double> left = {100, 0, 0, 7, 50};
  const std::vector<float> right = {100.25f, -1.25f, 40000.f, 0.1f, 2.5f};
  // 0.1f widened to double. Double keeps this sum exactly, while Float and HalfFloat are expected
  // to hold it rounded back to float.
  const double sevenPointOne = 7.0 + static_cast<double>(0.1f);
  struct Case {
    PixelType type;
    std::vector<double> stored;
  };
  // Expected values by type. 200 wraps to -56 in Byte. -1.25 becomes -1 in signed types and the
  // all-ones maximum in unsigned ones (255, 65535, 4294967295). 40000 keeps its low bits, 40000 -
  // 156 * 256 = 64 in bytes and 40000 - 65536 = -25536 in Short. 52.5 is stored as 53 in the
  // integer types.
  const Case cases[] = {
      {Byte, {-56, -1, 64, 7, 53}},
      {UnsignedByte, {200, 255, 64, 7, 53}},
      {Short, {200, -1, -25536, 7, 53}},
      {UnsignedShort, {200, 65535, 40000, 7, 53}},
      {Int, {200, -1, 40000, 7, 53}},
      {UnsignedInt, {200, 4294967295.0, 40000, 7, 53}},
      {Float, {200.25, -1.25, 40000, static_cast<double>(static_cast<float>(sevenPointOne)), 52.5}},
      {HalfFloat, {200.25, -1.25, 40000, static_cast<double>(static_cast<float>(sevenPointOne)), 52.5}},
      {Double, {200.25, -1.25, 40000, sevenPointOne, 52.5}},
  };
  for (const Case& c : cases) {
    auto targets = makeSet({makeImageAs(c.type, 5, 1, 1, 1, left)});
    auto rights = makeSet({makeImage<float>(5, 1, 1, 1, right)});
    auto target = leafOver(*targets);
    target = addFloat(*targets, *rights);
    expectValues(c.stored, pixelsAsDouble(*targets->get(0)), "pixel type " + std::to_string(c.type));
  }
}

TEST_F(SetAssignment, ResultsFollowShiftAndScale) {
  // Left intensity 10 / 4 - 1 = 1.5, right 6 / 2 - 0.5 = 2.5; target encodes (4 + 1) * 4 = 20.
  auto targets = makeSet({makeImage<unsigned char>(1, 1, 1, 1, {10}, 1.0, 4.0)});
  auto rights = makeSet({makeImage<float>(1, 1, 1, 1, {6.f}, 0.5, 2.0)});
  auto target = leafOver(*targets);
  target = addFloat(*targets, *rights);
  EXPECT_EQ(pixels<unsigned char>(*targets->get(0)), (std::vector<unsigned char>{20}));
  // Checks the same 20 through the test helpers decode and store, so the helpers and the kernel
  // agree on shift and scale.
  EXPECT_EQ(store(decode(10, targets->get(0)->descriptor()) + decode(6, rights->get(0)->descriptor()),
                  targets->get(0)->descriptor()),
            20.0);
}

// Tasks that run late, on whichever thread the pool chooses, or throw: the assignment returns
// only when all are done.
TEST_F(SetAssignment, SlowTasksAreFinishedWhenTheAssignmentReturns) {
  auto targets = makeSet({floats({1}), floats({2}), floats({3})});
  auto right = makeSet({floats({1})});
  std::atomic<int> finished{0};
  // The hook receives the task index. Task 0 sleeps ten times longer than the others, so it likely
  // finishes last, yet the count must already be 3 when the assignment returns.
  internal::Testing::setTaskHook([&](int i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 50 : 5));
    ++finished;
  });
  auto target = leafOver(*targets);
  target = addFloat(*targets, *right);
  // All three tasks ran, and each image got 1 plus its own value, 2..4, with one dirty mark.
  EXPECT_EQ(finished.load(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pixels<float>(*targets->get(i)), (std::vector<float>{2.f + i}));
    EXPECT_EQ(targets->get(i)->dirtyCount(), 1);
  }
}

TEST_F(SetAssignment, TaskExceptionIsRethrownAfterEveryTaskFinished) {
  auto targets = makeSet({floats({1}), floats({2}), floats({3})});
  auto right = makeSet({floats({1})});
  std::atomic<int> finished{0};
  // Task 1 throws at once. Tasks 0 and 2 sleep first, so a premature rethrow would arrive while
  // they still run and see finished below 2.
  internal::Testing::setTaskHook([&](int i) {
    if (i == 1) throw std::runtime_error("task 1 failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
  });
  auto target = leafOver(*targets);
  EXPECT_THROW(
      {
        try {
          target = addFloat(*targets, *right);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "task 1 failed");
          EXPECT_EQ(finished.load(), 2) << "no task may still run when the exception arrives";
          // Rethrown so EXPECT_THROW sees the exception after the checks inside the catch.
          throw;
        }
      },
      std::runtime_error);
  // Image 1 keeps its 2, because the hook threw before its task wrote. Images 0 and 2 were
  // computed: 1 + 1 and 3 + 1.
  EXPECT_EQ(pixels<float>(*targets->get(0)), (std::vector<float>{2.f}));
  EXPECT_EQ(pixels<float>(*targets->get(1)), (std::vector<float>{2.f}));
  EXPECT_EQ(pixels<float>(*targets->get(2)), (std::vector<float>{4.f}));
  // The failed task's image gets no dirty mark.
  EXPECT_EQ(targets->get(1)->dirtyCount(), 0);
}

}  // namespace
}  // namespace AssignmentTests
}  // namespace Sorvantel
}  // namespace Tessvane
