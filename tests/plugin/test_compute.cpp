// compute() of the arithmetic algorithm: its flow (status, progress, signal, output), every mode
// against the intensity formulas, the right operand of every pixel type, and the data it refuses.
#include "SharedImageArithmeticAlgorithm.h"

#include <tessvane/core/Progress.h>
#include <tessvane/core/Properties.h>
#include <tessvane/core/Threading.h>

#include "fixtures/ImageFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tessvane {
namespace {

using Alg = SharedImageArithmeticAlgorithm;
using Fixtures::makeImage;
using Fixtures::makeSet;
using Fixtures::pixelsAsDouble;

// The message compute() is expected to throw when a right-hand image names a pixel type that has
// no element type (see UnsupportedRightType).
const char kBadPixelType[] = "SharedImage does not have a valid MemImage type!";

// The inverse of encode: intensity = stored / scale − shift. For example, a float stored 3 with
// shift 0.5 and scale 2 is intensity 1.
double decode(double stored, const ImageDescriptor& d) { return stored / d.scale - d.shift; }

/// Stored value of an intensity in an image described by d (rounded for integer pixel types).
double encode(double intensity, const ImageDescriptor& d) {
  // For example, intensity 2.5 with shift 10 and scale 2 is stored as (2.5 + 10) × 2 = 25.
  const double stored = (intensity + d.shift) * d.scale;
  const bool real = d.pixelType == Float || d.pixelType == Double || d.pixelType == HalfFloat;
  // Integer pixel types hold whole numbers, so the expectation is rounded with std::round, which
  // rounds halves away from zero.
  return real ? stored : std::round(stored);
}

void expectStored(const SharedImage& image, const std::vector<double>& expected) {
  const std::vector<double> actual = pixelsAsDouble(image);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    // Infinities are compared exactly, because inf − inf is NaN and would fail any tolerance
    // check; other values get a relative tolerance of 1e-5 with a floor of 1e-5.
    if (std::isinf(expected[i]))
      EXPECT_EQ(actual[i], expected[i]) << "element " << i;
    else
      EXPECT_NEAR(actual[i], expected[i], 1e-5 * (1.0 + std::fabs(expected[i]))) << "element " << i;
  }
}

// An omitted scalar or channel list leaves that parameter unset, so the algorithm's own default
// applies; the default-list ChannelLists cases rely on this.
void configure(Alg& algorithm, int mode, bool inPlace = false, std::optional<float> scalar = {},
               std::optional<std::vector<unsigned long>> channels = {}) {
  Properties p;
  p.setParam("mode", mode);
  p.setParam("inPlace", inPlace);
  if (scalar) p.setParam("rightHandSide", *scalar);
  if (channels) p.setParam("channelIndices", *channels);
  algorithm.configure(&p);
}

/// The set an out-of-place compute() left behind, or null.
std::unique_ptr<SharedImageSet> takeSet(Alg& algorithm) {
  OwningDataList list = algorithm.takeOutput();
  // Both a taken output and an in-place run must still give exactly one entry.
  EXPECT_EQ(list.size(), 1);
  std::unique_ptr<Data> data = list.take(0);
  auto* set = dynamic_cast<SharedImageSet*>(data.get());
  // A null entry, or one that is not a set, gives null; `data` still owns anything else and frees
  // it.
  if (set == nullptr) return nullptr;
  // Ownership is released only after the cast succeeds, and passes to the returned pointer.
  data.release();
  return std::unique_ptr<SharedImageSet>(set);
}

/// Records the algorithm's status when its progress task opens.
class StatusProgress : public Progress {
 public:
  explicit StatusProgress(const Algorithm& algorithm) : m_algorithm(algorithm) {}
  int beginTask(int steps, const std::string& text) override {
    // The status is read before the base class opens the task, so the test sees the status
    // compute() has while its task opens.
    statusAtBegin = m_algorithm.status();
    return Progress::beginTask(steps, text);
  }
  // −100 stands for "beginTask never called".
  int statusAtBegin = -100;

 private:
  const Algorithm& m_algorithm;
};

// ---------------------------------------------------------------- image right operand, every type

/// Right operand element type T stored under pixel type P (half float is held as float).
template <typename T, PixelType P>
struct Right {
  using Element = T;
  // The pixel type named in the right-hand image's descriptor; for HalfFloat the test elements are
  // given as float.
  static constexpr PixelType type = P;
};

template <typename R>
class ImageOperand : public ::testing::Test {};

using RightTypes = ::testing::Types<Right<char, Byte>, Right<unsigned char, UnsignedByte>, Right<short, Short>,
                                    Right<unsigned short, UnsignedShort>, Right<int, Int>,
                                    Right<unsigned int, UnsignedInt>, Right<float, Float>, Right<double, Double>,
                                    Right<float, HalfFloat>>;
// Each typed test runs once for each of the nine Right types.
TYPED_TEST_SUITE(ImageOperand, RightTypes);

TYPED_TEST(ImageOperand, BinaryModesFollowTheFormulas) {
  using T = typename TypeParam::Element;
  // Input intensities 1 .. 3.5 (float, shift 0.5, scale 2); right-hand intensities 0 .. 2.5
  // (shift 1, scale 2), so the first pair divides by zero.
  const std::vector<float> inputStored{3, 4, 5, 6, 7, 8};
  // The first element decodes to 2 / 2 − 1 = 0, so the divide mode's expectation relies on
  // division by a zero image element giving 0.
  const std::vector<T> rightStored{2, 3, 4, 5, 6, 7};
  // Reversed, so the second right-hand image pairs differently with the input, and its zero
  // divisor sits at the last element.
  const std::vector<T> rightStored2{7, 6, 5, 4, 3, 2};
  // The formula index equals the mode, 0 to 4: add, minus, mult, divide (0 for a zero divisor) and
  // pow.
  const std::vector<std::function<double(double, double)>> formulas{
      [](double a, double b) { return a + b; }, [](double a, double b) { return a - b; },
      [](double a, double b) { return a * b; }, [](double a, double b) { return b == 0.0 ? 0.0 : a / b; },
      [](double a, double b) { return std::pow(a, b); }};

  for (int mode = 0; mode <= 4; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    auto input = makeSet({makeImage<float>(3, 2, 1, 1, inputStored, 0.5, 2.0),
                          makeImage<float>(3, 2, 1, 1, inputStored, 0.5, 2.0)});
    auto right = makeSet({makeImage<T>(TypeParam::type, 3, 2, 1, 1, rightStored, 1.0, 2.0),
                          makeImage<T>(TypeParam::type, 3, 2, 1, 1, rightStored2, 1.0, 2.0)});
    // Two right-hand images for two inputs, so each input image is paired with its own right-hand
    // image.
    Alg algorithm(*input, right.get());
    configure(algorithm, mode);
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), 0);
    auto output = takeSet(algorithm);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->size(), 2);
    for (int image = 0; image < 2; ++image) {
      const ImageDescriptor& in = input->get(image)->descriptor();
      const ImageDescriptor& rd = right->get(image)->descriptor();
      const std::vector<T>& rs = image == 0 ? rightStored : rightStored2;
      std::vector<double> expected;
      for (size_t i = 0; i < inputStored.size(); ++i)
        expected.push_back(encode(formulas[mode](decode(inputStored[i], in), decode(rs[i], rd)), in));
      expectStored(*output->get(image), expected);
      // Out of place, the input set must keep its stored values.
      expectStored(*input->get(image), {3, 4, 5, 6, 7, 8});  // the input is only read
    }
  }
}

TYPED_TEST(ImageOperand, UnaryAndUnknownModesComputeNothing) {
  using T = typename TypeParam::Element;
  // Modes 5 to 8 and −1, given a right-hand image, must leave the copy equal to the input.
  for (int mode : {5, 6, 7, 8, -1}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    auto input = makeSet({makeImage<float>(2, 1, 1, 1, {1.f, 2.f})});
    auto right = makeSet({makeImage<T>(TypeParam::type, 2, 1, 1, 1, {T(3), T(4)})});
    Alg algorithm(*input, right.get());
    int computed = 0;
    algorithm.computedSignal.connect([&] { ++computed; });
    configure(algorithm, mode);
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), 0);
    // The computed signal fires once even when no voxel changes.
    EXPECT_EQ(computed, 1);
    auto output = takeSet(algorithm);
    ASSERT_NE(output, nullptr);
    expectStored(*output->get(0), {1, 2});
  }
}

// ---------------------------------------------------------------- scalar, unary and swizzle modes

struct ScalarCase {
  const char* label;
  int mode;
  float scalar;
  std::function<double(double, double)> formula;  ///< (intensity, scalar) -> intensity
};

// gtest uses PrintTo to name the parameter in failure messages.
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.label; }

class ScalarModes : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarModes, FollowTheFormulasForShortAndFloatImages) {
  const ScalarCase& c = GetParam();
  // Short: intensities -10 .. 25 (shift 10, scale 2); float: shift -1, scale 0.5.
  const std::vector<double> shortStored{0, 10, 20, 30, 40, 50, 60, 70};
  // Float elements decode with shift −1 and scale 0.5; for example, 0.25 decodes to 0.25 / 0.5 + 1
  // = 1.5.
  const std::vector<double> floatStored{0.25, 1, 1.5, 2, 2.75, 3, 4.5, 6};
  for (PixelType type : {Short, Float}) {
    SCOPED_TRACE(type);
    // Short elements decode with shift 10 and scale 2; for example, 0 decodes to −10 and 70
    // decodes to 25.
    const std::vector<double>& stored = type == Short ? shortStored : floatStored;
    const double shift = type == Short ? 10 : -1, scale = type == Short ? 2 : 0.5;
    // Two slices of 2 x 2 voxels.
    auto input = makeSet({Fixtures::makeImageAs(type, 2, 2, 2, 1, stored, shift, scale)});
    Alg algorithm(*input, nullptr);
    // The scalar is set even for the unary cases, whose formulas ignore it.
    configure(algorithm, c.mode, false, c.scalar);
    algorithm.compute();
    auto output = takeSet(algorithm);
    ASSERT_NE(output, nullptr);
    const ImageDescriptor& d = input->get(0)->descriptor();
    std::vector<double> expected;
    // For example, Add on Short: stored 10 decodes to −5; adding 2.5 gives −2.5, which is stored
    // as (−2.5 + 10) × 2 = 15.
    for (double s : stored) expected.push_back(encode(c.formula(decode(s, d), c.scalar), d));
    expectStored(*output->get(0), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScalarModes,
    ::testing::Values(ScalarCase{"Add", 0, 2.5f, [](double a, double s) { return a + s; }},
                      ScalarCase{"Minus", 1, 2.5f, [](double a, double s) { return a - s; }},
                      ScalarCase{"Mult", 2, -1.5f, [](double a, double s) { return a * s; }},
                      ScalarCase{"Divide", 3, 4.0f, [](double a, double s) { return a / s; }},
                      ScalarCase{"Pow", 4, 2.0f, [](double a, double s) { return std::pow(a, s); }},
                      ScalarCase{"UnaryMinus", 5, 0.0f, [](double a, double) { return -a; }},
                      ScalarCase{"UnaryAbs", 6, 0.0f, [](double a, double) { return std::fabs(a); }}),
    [](const auto& info) { return std::string(info.param.label); });

// A zero scalar divisor is not mapped to 0, unlike a zero image divisor in
// BinaryModesFollowTheFormulas: 1 / 0 gives +inf, −2 / 0 gives −inf and 0 / 0 gives NaN.
TEST(Compute, ScalarDivisionByZeroIsNotGuarded) {
  auto input = makeSet({makeImage<float>(3, 1, 1, 1, {1.f, -2.f, 0.f})});
  Alg algorithm(*input, nullptr);
  configure(algorithm, Alg::BinaryDivide, false, 0.0f);
  algorithm.compute();
  auto output = takeSet(algorithm);
  const std::vector<double> values = pixelsAsDouble(*output->get(0));
  EXPECT_EQ(values[0], INFINITY);
  EXPECT_EQ(values[1], -INFINITY);
  EXPECT_TRUE(std::isnan(values[2]));
}

// The host may give the scalar as a double: it multiplies as the float that double converts to,
// beyond the float range, below its subnormals and at a midpoint between two floats too.
TEST(Compute, ScalarGivenAsADoubleActsAsItsFloat) {
  struct Case {
    double given;
    float asFloat;
  };
  const Case cases[] = {
      {3.5e38, INFINITY}, {-3.5e38, -INFINITY}, {1e-50, 0.0f}, {0x1p-150, 0.0f}, {1.0 + 0x1p-24, 1.0f}};
  // Runs BinaryMult out of place with the given settings on four values, and gives the output's
  // values, or an empty vector when there is no output.
  const auto multiplied = [](const Properties& p) {
    auto input = makeSet({makeImage<float>(4, 1, 1, 1, {1.f, -2.f, 0.5f, 3.f})});
    Alg algorithm(*input, nullptr);
    algorithm.configure(&p);
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), 0);
    auto output = takeSet(algorithm);
    return output ? pixelsAsDouble(*output->get(0)) : std::vector<double>{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Properties asDouble, asFloat;
    for (Properties* p : {&asDouble, &asFloat}) p->setParam("mode", static_cast<int>(Alg::BinaryMult));
    asDouble.setParam("rightHandSide", c.given);
    asFloat.setParam("rightHandSide", c.asFloat);
    // Exact vector equality: the double must multiply exactly as its float conversion does.
    EXPECT_EQ(multiplied(asDouble), multiplied(asFloat));
  }
}

TEST(Compute, ChannelSwizzleTakesTheListedChannels) {
  // Three channels per voxel; output channel c takes input channel {2, 0, 1}[c].
  auto input = makeSet({makeImage<short>(2, 1, 1, 3, {1, 2, 3, 4, 5, 6}, 10, 2)});
  Alg algorithm(*input, nullptr);
  configure(algorithm, Alg::UnaryChannelSwizzle, false, {}, std::vector<unsigned long>{2, 0, 1});
  algorithm.compute();
  expectStored(*takeSet(algorithm)->get(0), {3, 1, 2, 6, 4, 5});
}

/// A channel list on an image of C channels: only its first C entries are used.
struct ChannelListCase {
  const char* label;
  int channels;
  std::optional<std::vector<unsigned long>> list;  ///< none: the default list {0, 1, 2, 3}
  std::vector<int> source;                         ///< input channel of each output channel
};

void PrintTo(const ChannelListCase& c, std::ostream* os) { *os << c.label; }

class ChannelLists : public ::testing::TestWithParam<ChannelListCase> {};

TEST_P(ChannelLists, UseTheEntriesOfTheImagesChannels) {
  const ChannelListCase& c = GetParam();
  const int voxels = 3;
  std::vector<unsigned char> stored;
  // 10 + 7k keeps every byte distinct and below 256; with four channels the largest, at k = 11, is
  // 87.
  for (int k = 0; k < voxels * c.channels; ++k) stored.push_back(static_cast<unsigned char>(10 + 7 * k));
  std::vector<double> expected;
  for (int v = 0; v < voxels; ++v)
    for (int ch = 0; ch < c.channels; ++ch) expected.push_back(stored[static_cast<size_t>(v * c.channels + c.source[ch])]);
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "out of place");
    auto input = makeSet({makeImage<unsigned char>(voxels, 1, 1, c.channels, stored)});
    Alg algorithm(*input, nullptr);
    configure(algorithm, Alg::UnaryChannelSwizzle, inPlace, {}, c.list);
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), 0);
    // In place the result is read from the input set; out of place it is read from the taken copy.
    expectStored(inPlace ? *input->get(0) : *takeSet(algorithm)->get(0), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Swizzle, ChannelLists,
    ::testing::Values(ChannelListCase{"DefaultListOneChannel", 1, std::nullopt, {0}},
                      ChannelListCase{"DefaultListTwoChannels", 2, std::nullopt, {0, 1}},
                      ChannelListCase{"DefaultListThreeChannels", 3, std::nullopt, {0, 1, 2}},
                      ChannelListCase{"DefaultListFourChannels", 4, std::nullopt, {0, 1, 2, 3}},
                      ChannelListCase{"ThreeEntriesOnTwoChannelsSwap", 2, std::vector<unsigned long>{1, 0, 2}, {1, 0}},
                      ChannelListCase{"FiveEntriesOnFourChannels", 4, std::vector<unsigned long>{3, 1, 0, 2, 9}, {3, 1, 0, 2}},
                      ChannelListCase{"UnusedEntryFarBeyond", 1, std::vector<unsigned long>{0, 1ul << 40}, {0}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Compute, OneRightHandImageIsBroadcast) {
  auto input = makeSet({makeImage<int>(2, 1, 1, 1, {1, 2}), makeImage<int>(2, 1, 1, 1, {10, 20}),
                        makeImage<int>(2, 1, 1, 1, {100, 200})});
  // One unsigned char right-hand image for three int inputs; for example, image 2 gives 100 × 5 =
  // 500 and 200 × 7 = 1400.
  auto right = makeSet({makeImage<unsigned char>(2, 1, 1, 1, {5, 7})});
  Alg algorithm(*input, right.get());
  configure(algorithm, Alg::BinaryMult, true);
  algorithm.compute();
  expectStored(*input->get(0), {5, 14});
  expectStored(*input->get(1), {50, 140});
  expectStored(*input->get(2), {500, 1400});
}

TEST(Compute, InPlaceWithTheFirstImageAsRightHandSetEqualsOutOfPlace) {
  // Subtracting the first frame from every frame: in place, the first frame is written and read.
  const auto subtractFirstFrame = [](bool inPlace) {
    std::vector<std::shared_ptr<SharedImage>> frames;
    for (int f = 0; f < 4; ++f)
      frames.push_back(makeImage<short>(8, 4, 64, 1, Fixtures::ramp<short>(8 * 4 * 64, static_cast<short>(100 * f), 3)));
    auto input = makeSet(frames);
    // In place, frame 0 is both written as output and read as the right operand for every frame;
    // equality with out of place shows the later frames still subtract frame 0's original values.
    auto first = makeSet({frames[0]});
    Alg algorithm(*input, first.get());
    configure(algorithm, Alg::BinaryMinus, inPlace);
    algorithm.compute();
    // In place the result is the input set itself, so it is moved into `result`.
    const std::unique_ptr<SharedImageSet> result = inPlace ? std::move(input) : takeSet(algorithm);
    std::vector<std::vector<short>> values;
    for (int f = 0; f < result->size(); ++f) values.push_back(Fixtures::pixels<short>(*result->get(f)));
    return values;
  };
  const auto inPlace = subtractFirstFrame(true);
  const auto outOfPlace = subtractFirstFrame(false);
  ASSERT_EQ(inPlace.size(), 4u);
  for (size_t f = 0; f < inPlace.size(); ++f) EXPECT_EQ(inPlace[f], outOfPlace[f]) << "frame " << f;
}

// ---------------------------------------------------------------- flow and output

TEST(Compute, StatusProgressAndSignal) {
  auto input = makeSet({makeImage<float>(2, 1, 1, 1, {1.f, 2.f})});
  Alg algorithm(*input, nullptr);
  StatusProgress progress(algorithm);
  algorithm.setProgress(&progress);
  int computed = 0;
  int statusAtSignal = -100;
  algorithm.computedSignal.connect([&] {
    ++computed;
    statusAtSignal = algorithm.status();
  });
  algorithm.compute();
  // The status is 1 while the task opens, and 0 both when the signal fires and after compute()
  // returns.
  EXPECT_EQ(progress.statusAtBegin, 1);
  ASSERT_EQ(progress.tasks().size(), 1u);
  EXPECT_EQ(progress.tasks()[0].text, "Performing arithmetic operation...");
  // The task is opened with 0 steps and is closed by the time compute() returns.
  EXPECT_EQ(progress.tasks()[0].steps, 0);
  EXPECT_FALSE(progress.tasks()[0].open);
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(statusAtSignal, 0);
  EXPECT_EQ(algorithm.status(), 0);
}

TEST(Compute, OutOfPlaceWritesSelectedImagesOfACopy) {
  auto input = makeSet({makeImage<float>(2, 1, 1, 1, {1.f, 2.f}), makeImage<float>(2, 1, 1, 1, {3.f, 4.f}),
                        makeImage<float>(2, 1, 1, 1, {5.f, 6.f})});
  // Only images 0 and 2 are selected; image 1 is still copied, unchanged, into the output.
  input->setSelection(Selection({0, 2}));
  input->setModality(7);
  Alg algorithm(*input, nullptr);
  configure(algorithm, Alg::BinaryAdd, false, 1.0f);
  algorithm.compute();
  auto output = takeSet(algorithm);
  ASSERT_NE(output, nullptr);
  EXPECT_NE(output.get(), input.get());
  // The modality is carried over to the copy.
  EXPECT_EQ(output->modality(), 7);
  ASSERT_EQ(output->size(), 3);
  expectStored(*output->get(0), {2, 3});
  expectStored(*output->get(1), {3, 4});  // not selected: the copied values
  expectStored(*output->get(2), {6, 7});
  // Each image of the copy is a separate object from its input image.
  for (int i = 0; i < 3; ++i) EXPECT_NE(output->get(i), input->get(i));
  expectStored(*input->get(0), {1, 2});
  // The output was handed over; a second call passes an empty entry.
  OwningDataList again = algorithm.takeOutput();
  ASSERT_EQ(again.size(), 1);
  EXPECT_EQ(again.at(0), nullptr);
}

TEST(Compute, InPlaceWritesTheInputAndHandsOverNothing) {
  auto input = makeSet({makeImage<float>(2, 1, 1, 1, {1.f, 2.f}), makeImage<float>(2, 1, 1, 1, {3.f, 4.f})});
  Alg algorithm(*input, nullptr);
  configure(algorithm, Alg::BinaryAdd, true, 1.0f);
  algorithm.compute();
  expectStored(*input->get(0), {2, 3});
  expectStored(*input->get(1), {4, 5});
  OwningDataList list = algorithm.takeOutput();
  ASSERT_EQ(list.size(), 1);
  // In place there is nothing to hand over: the list holds one null entry.
  EXPECT_EQ(list.at(0), nullptr);
}

TEST(Compute, FinishesWhileTheHostsJobsHoldEveryWorkerWaitingForItsResult) {
  // The usual background pattern: the host's jobs, as many as a pool runs at once, all started
  // and waiting for what a compute() on this thread produces. They give up after a long time,
  // so that a compute which waits for a worker fails the test instead of hanging it.
  const int jobs = Threading::ThreadPool::defaultThreadCount();
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool computed = false;
  std::atomic<int> gotTheResult{0};
  Threading::ThreadPool hostJobs(jobs);
  for (int i = 0; i < jobs; ++i)
    hostJobs.enqueue([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      changed.notify_all();
      // wait_for gives the predicate's value, so a job counts only if `computed` was set before
      // its 20 s ran out.
      if (changed.wait_for(lock, std::chrono::seconds(20), [&] { return computed; })) ++gotTheResult;
    });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // compute() starts only after every job is running and waiting.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return started == jobs; }));
  }
  auto input = makeSet({makeImage<float>(2, 1, 1, 1, {1.f, 2.f}), makeImage<float>(2, 1, 1, 1, {3.f, 4.f})});
  Alg algorithm(*input, nullptr);
  configure(algorithm, Alg::BinaryAdd, true, 1.0f);
  algorithm.compute();
  {
    std::lock_guard<std::mutex> lock(mutex);
    computed = true;
  }
  changed.notify_all();
  EXPECT_TRUE(hostJobs.waitUntilFinished(std::chrono::milliseconds(0)));
  // Every job must have seen the result, so compute() returned within the jobs' wait.
  EXPECT_EQ(gotTheResult.load(), jobs);
  expectStored(*input->get(0), {2, 3});
  expectStored(*input->get(1), {4, 5});
}

TEST(Compute, SecondOutOfPlaceRunReplacesTheOutput) {
  auto input = makeSet({makeImage<float>(1, 1, 1, 1, {1.f})});
  Alg algorithm(*input, nullptr);
  configure(algorithm, Alg::BinaryAdd, false, 1.0f);
  algorithm.compute();
  // Reconfigured with scalar 5; the second run's output, 1 + 5 = 6, replaces the first run's
  // output of 2.
  configure(algorithm, Alg::BinaryAdd, false, 5.0f);
  algorithm.compute();
  expectStored(*takeSet(algorithm)->get(0), {6});
}

// ---------------------------------------------------------------- refused data

/// Image whose descriptor names a pixel type without element type (the CPU copy is never read).
std::shared_ptr<SharedImage> imageWithoutElementType(PixelType type) {
  // The storage is unsigned char, but the descriptor names `type`; only the descriptor is expected
  // to matter.
  auto mem = std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(type, 2, 1, 1, 1));
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(mem));
}

class UnsupportedRightType : public ::testing::TestWithParam<PixelType> {};

TEST_P(UnsupportedRightType, ThrowsWhateverTheMode) {
  // A unary mode throws as well, so the right-hand pixel type is checked whatever the mode.
  for (int mode : {Alg::BinaryAdd, Alg::UnaryMinus}) {
    SCOPED_TRACE(mode);
    auto input = makeSet({makeImage<float>(2, 1, 1, 1, {1.f, 2.f})});
    auto right = makeSet({imageWithoutElementType(GetParam())});
    Alg algorithm(*input, right.get());
    Progress progress;
    algorithm.setProgress(&progress);
    int computed = 0;
    algorithm.computedSignal.connect([&] { ++computed; });
    configure(algorithm, mode);
    try {
      algorithm.compute();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), kBadPixelType);
    }
    // After the throw the status stays 1, the signal never fires and no progress task is left
    // open.
    EXPECT_EQ(algorithm.status(), 1);
    EXPECT_EQ(computed, 0);
    EXPECT_EQ(progress.openTaskCount(), 0);
    // Out of place the output is the fresh, unchanged copy.
    auto output = takeSet(algorithm);
    ASSERT_NE(output, nullptr);
    expectStored(*output->get(0), {1, 2});
  }
}

INSTANTIATE_TEST_SUITE_P(PixelTypes, UnsupportedRightType, ::testing::Values(TwoBytes, ThreeBytes, FourBytes));

/// Data compute() refuses before it writes any voxel: each case is run in place and out of place.
struct RefusedCase {
  const char* label;
  std::function<std::unique_ptr<SharedImageSet>()> input;
  std::function<std::unique_ptr<SharedImageSet>()> right;  ///< may give null
  int mode;
  std::optional<std::vector<unsigned long>> channels;
  const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, ThrowsBeforeAnyVoxelIsWritten) {
  const RefusedCase& c = GetParam();
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "out of place");
    // Fresh sets for each pass, so that the out-of-place pass does not depend on the in-place one.
    auto input = c.input();
    auto right = c.right ? c.right() : nullptr;
    std::vector<std::vector<double>> before;
    // A snapshot of the input's stored values before compute(), used to show that no voxel was
    // written.
    for (int i = 0; i < input->size(); ++i) before.push_back(pixelsAsDouble(*input->get(i)));
    Alg algorithm(*input, right.get());
    int computed = 0;
    algorithm.computedSignal.connect([&] { ++computed; });
    configure(algorithm, c.mode, inPlace, {}, c.channels);
    try {
      algorithm.compute();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(computed, 0);
    for (int i = 0; i < input->size(); ++i) expectStored(*input->get(i), before[static_cast<size_t>(i)]);
    auto output = takeSet(algorithm);
    // The output is checked only when a copy exists; an in-place run leaves a null entry.
    if (output)
      for (int i = 0; i < output->size(); ++i) expectStored(*output->get(i), before[static_cast<size_t>(i)]);
  }
}

std::unique_ptr<SharedImageSet> channelsSet(int channels) {
  // One image of 2 voxels with `channels` channels, filled by Fixtures::ramp.
  return makeSet({makeImage<float>(2, 1, 1, channels, Fixtures::ramp<float>(static_cast<size_t>(2 * channels)))});
}

INSTANTIATE_TEST_SUITE_P(
    Data, Refused,
    ::testing::Values(
        RefusedCase{"ListShorterThanChannels", [] { return channelsSet(3); }, nullptr, 7,
                    std::vector<unsigned long>{0, 1}, "channelIndices holds 2 entries, but image 0 has 3 channels"},
        RefusedCase{"EmptyList", [] { return channelsSet(1); }, nullptr, 7, std::vector<unsigned long>{},
                    "channelIndices holds 0 entries, but image 0 has 1 channels"},
        RefusedCase{"UsedEntryBeyondChannels", [] { return channelsSet(2); }, nullptr, 7,
                    std::vector<unsigned long>{0, 5},
                    "channelIndices entry 5 for channel 1 is not a channel of image 0, which has 2 channels"},
        RefusedCase{"UsedEntryBeyondChannelsBeforeUnusedOnes", [] { return channelsSet(3); }, nullptr, 7,
                    std::vector<unsigned long>{3, 0, 1, 2},
                    "channelIndices entry 3 for channel 0 is not a channel of image 0, which has 3 channels"},
        RefusedCase{"SecondImageHasFewerChannels",
                    [] {
                      // Image 0, with 2 channels, accepts {1, 0}; image 1 has 1 channel, so entry
                      // 1 for channel 0 is refused at image 1.
                      return makeSet({makeImage<float>(1, 1, 1, 2, {1.f, 2.f}), makeImage<float>(1, 1, 1, 1, {3.f})});
                    },
                    nullptr, 7, std::vector<unsigned long>{1, 0},
                    "channelIndices entry 1 for channel 0 is not a channel of image 1, which has 1 channels"},
        RefusedCase{"RightHandImagesOfAnotherPixelType",
                    [] {
                      return makeSet({makeImage<float>(2, 1, 1, 1, {1.f, 2.f}), makeImage<float>(2, 1, 1, 1, {3.f, 4.f}),
                                      makeImage<float>(2, 1, 1, 1, {5.f, 6.f})});
                    },
                    [] {
                      // The third right-hand image is unsigned char against float inputs; the
                      // message gives its index and both pixel types.
                      return makeSet({makeImage<float>(2, 1, 1, 1, {1.f, 1.f}), makeImage<float>(2, 1, 1, 1, {1.f, 1.f}),
                                      makeImage<unsigned char>(2, 1, 1, 1, {1, 1})});
                    },
                    Alg::BinaryAdd, std::nullopt,
                    "right-hand image 2 has pixel type unsigned char (5121), but the set's current image has float "
                    "(5126)"},
        RefusedCase{"EmptyInputSet", [] { return std::make_unique<SharedImageSet>(); }, nullptr, 0, std::nullopt,
                    "the input image set holds no images"},
        RefusedCase{"EmptyRightHandSet", [] { return channelsSet(1); },
                    [] { return std::make_unique<SharedImageSet>(); }, 0, std::nullopt,
                    "the right-hand image set holds no images"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- long narrow images

// A long 16-bit or 8-bit image is evaluated through a table of every possible result that the
// kernel's team fills together; a short image of the same values is evaluated element by
// element. The long image repeats every value (or every pair of byte values) of the short one,
// so each of its elements must equal the short image's element at the same position modulo 65536.
struct LongImageCase {
  const char* label;
  PixelType type;
  int mode;
  std::optional<float> scalar;  ///< none: a right-hand image
};

void PrintTo(const LongImageCase& c, std::ostream* os) { *os << c.label; }

class LongNarrowImage : public ::testing::TestWithParam<LongImageCase> {};

/// Stored values of a 256 x 256 x `slices` image: left operand every 16-bit value (i mod 65536,
/// shifted into range for signed elements) or i mod 256 for bytes, right operand (i / 256) mod
/// 256, so that the byte pairs of 256 x 256 elements cover all 65536 pairs.
std::shared_ptr<SharedImage> longImageOperand(PixelType type, int slices, bool right) {
  // 65536 elements per 256 × 256 slice. For example, i = 300 gives left 300 (Short: 300 − 32768 =
  // −32468), byte left 300 & 255 = 44, and right (300 >> 8) & 255 = 1.
  std::vector<double> values(static_cast<size_t>(slices) * 65536);
  for (size_t i = 0; i < values.size(); ++i) {
    if (right) values[i] = static_cast<double>((i >> 8) & 255);
    else if (type == UnsignedByte) values[i] = static_cast<double>(i & 255);
    else values[i] = static_cast<double>(i & 65535) - (type == Short ? 32768.0 : 0.0);
  }
  // Every operand gets shift 0.5 and scale 2, so the results depend on the intensities and not
  // only on the stored values.
  return Fixtures::makeImageAs(type, 256, 256, slices, 1, values, 0.5, 2.0);
}

std::vector<double> computeLongImageCase(const LongImageCase& c, int slices) {
  auto input = makeSet({longImageOperand(c.type, slices, false)});
  std::unique_ptr<SharedImageSet> right;
  // With no scalar, the right operand is an image of the same type.
  if (!c.scalar) right = makeSet({longImageOperand(c.type, slices, true)});
  Alg algorithm(*input, right.get());
  // In place, so the result is read back from the input set.
  configure(algorithm, c.mode, true, c.scalar);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  return pixelsAsDouble(*input->get(0));
}

TEST_P(LongNarrowImage, GivesTheBitsOfTheShortImage) {
  const LongImageCase& c = GetParam();
  const std::vector<double> shortResult = computeLongImageCase(c, 1);
  // 16 slices against 1 slice: each long element must equal the short element at i mod 65536.
  const std::vector<double> longResult = computeLongImageCase(c, 16);
  ASSERT_EQ(longResult.size(), 16 * shortResult.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < longResult.size(); ++i)
    if (longResult[i] != shortResult[i % shortResult.size()] && ++mismatches <= 5)
      ADD_FAILURE() << "element " << i << ": " << longResult[i] << " instead of " << shortResult[i % shortResult.size()];
  EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongNarrowImage,
    ::testing::Values(LongImageCase{"UnsignedShortScalarMult", UnsignedShort, Alg::BinaryMult, 1.1f},
                      LongImageCase{"UnsignedShortScalarPow", UnsignedShort, Alg::BinaryPow, 1.5f},
                      LongImageCase{"ShortScalarDivide", Short, Alg::BinaryDivide, 3.3f},
                      LongImageCase{"UnsignedByteImagePow", UnsignedByte, Alg::BinaryPow, std::nullopt},
                      LongImageCase{"UnsignedByteImageDivide", UnsignedByte, Alg::BinaryDivide, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Compute, RightHandImagesOfAnotherPixelTypeAreFineForModesThatUseNone) {
  auto input = makeSet({makeImage<float>(1, 1, 1, 1, {1.f}), makeImage<float>(1, 1, 1, 1, {2.f})});
  // The second right-hand image is short against float inputs, unlike
  // RightHandImagesOfAnotherPixelType; UnaryAbs uses no right operand, so nothing is thrown.
  auto right = makeSet({makeImage<float>(1, 1, 1, 1, {1.f}), makeImage<short>(1, 1, 1, 1, {1})});
  Alg algorithm(*input, right.get());
  configure(algorithm, Alg::UnaryAbs, true);
  EXPECT_NO_THROW(algorithm.compute());
  EXPECT_EQ(algorithm.status(), 0);
}

TEST(Compute, HalfFloatAndFloatRightHandImagesMix) {
  auto input = makeSet({makeImage<float>(1, 1, 1, 1, {1.f}), makeImage<float>(1, 1, 1, 1, {2.f})});
  // A HalfFloat right-hand image next to a float one, against float inputs, is accepted: 1 + 10 =
  // 11 and 2 + 20 = 22.
  auto right = makeSet({makeImage<float>(1, 1, 1, 1, {10.f}), makeImage<float>(HalfFloat, 1, 1, 1, 1, {20.f})});
  Alg algorithm(*input, right.get());
  configure(algorithm, Alg::BinaryAdd, true);
  algorithm.compute();
  expectStored(*input->get(0), {11});
  expectStored(*input->get(1), {22});
}

}  // namespace
}  // namespace Tessvane
