// The host's GL assignment itself: results of any width, the store into every element type,
// operands read from their newest copy, what it declines (writing nothing), several threads.
#include "GlTestSupport.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace Tessvane {
namespace Sorvantel {
namespace GlTests {
namespace {

/// A GL face with a fixed text and nothing to name, declare or bind.
class TextOnly : public internal::GlExprInterface {
 public:
  explicit TextOnly(std::string text) : m_text(std::move(text)) {}
  std::string evalString(bool) const override { return m_text; }
  // The naming, declaring and binding hooks do nothing, and both children lists are empty, so the
  // assignment sees an expression with no operands whose whole result is the fixed text.
  void tagAndAssignNames(internal::TagMap&, internal::TypeCounterMap&, const std::string&) const override {}
  void getUniformDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
  void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
  bool setArguments(GL::Program&, const std::vector<int>&, const std::string&) const override { return false; }
  std::vector<internal::GlExprInterface*> children() override { return {}; }
  std::vector<const internal::GlExprInterface*> children() const override { return {}; }

 private:
  std::string m_text;
};

using GlAssignment = GlTest;

// The text's width need not match the target's channels. Missing channels come out as zeros, and
// extra components are dropped: "0.25" into 2 channels gives {0.25, 0} per voxel, while the vec4
// into 1 channel keeps only 1.
TEST_F(GlAssignment, TakesResultsOfEveryWidthPaddedWithZeros) {
  struct Case {
    const char* text;
    int channels;  ///< of the target
    std::vector<float> voxel;
  };
  const Case cases[] = {
      {"0.25", 1, {0.25f}},
      {"0.25", 2, {0.25f, 0.f}},
      {"vec2(1.0, 2.0)", 2, {1.f, 2.f}},
      {"vec2(1.0, 2.0)", 3, {1.f, 2.f, 0.f}},
      {"vec3(1.0, 2.0, 3.0)", 3, {1.f, 2.f, 3.f}},
      {"vec3(1.0, 2.0, 3.0)", 4, {1.f, 2.f, 3.f, 0.f}},
      {"vec4(1.0, 2.0, 3.0, 4.0)", 4, {1.f, 2.f, 3.f, 4.f}},
      {"vec4(1.0, 2.0, 3.0, 4.0)", 1, {1.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.channels) + " channels");
    // The 2x2x2 image holds 8 voxels, and every element starts at 9, so a channel the store
    // skipped would show as 9 rather than 0.
    auto image = makeImage<float>(2, 2, 2, c.channels, std::vector<float>(8 * static_cast<size_t>(c.channels), 9.f));
    image->attachGl(std::make_shared<GlImage>());
    // On failure, the decline reason and the compiler's log are printed, since either can explain
    // why no program ran.
    ASSERT_TRUE(internal::assignExpressionGl(imageLeaf(*image), TextOnly(c.text)))
        << GL::Testing::lastDeclineReason() << '\n'
        << GL::Testing::lastProgramLog();
    std::vector<float> expected;
    // The expected image is the case's one voxel repeated over all 8 voxels.
    for (int v = 0; v < 8; ++v) expected.insert(expected.end(), c.voxel.begin(), c.voxel.end());
    EXPECT_EQ(pixels<float>(*image), expected);
  }
}

TEST_F(GlAssignment, StoresIntoEveryElementTypeAsTheCpuKernelsStore) {
  // Intensities at the edges of the store's rules: halves of both signs and the floats just
  // inside them, values past an 8-, 16- and 32-bit range, infinities, NaN and a subnormal; into
  // every element type, with and without shift and scale.
  const std::vector<std::string> texts = {
      "vec4(-2.5, -0.5, 0.5, 2.5)",        "vec4(127.5, 128.0, 255.5, 256.0)",
      "vec4(-129.5, 32767.5, 65535.5, 65536.0)", "vec4(2147483520.0, 4294967040.0, -3e9, 1e10)",
      "vec4(1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0, -0.0)", "vec4(intBitsToFloat(0x3effffff), intBitsToFloat(-1090519041), 3e38, 1e-40)",
  };
  // 9 element types, 3 shift and scale pairs and 6 texts make 162 stores, each checked on all 4
  // channels.
  const PixelType types[] = {Byte, UnsignedByte, Short, UnsignedShort, Int, UnsignedInt, Float, Double, HalfFloat};
  for (PixelType type : types)
    for (const auto& [shift, scale] : {std::pair<double, double>{0.0, 1.0}, {0.5, 4.0}, {-3.0, 0.25}}) {
      // One voxel of 4 channels takes the 4 components of each text at once.
      const ImageDescriptor d(type, 1, 1, 1, 4, shift, scale);
      for (const std::string& text : texts) {
        SCOPED_TRACE(text + " into pixel type " + std::to_string(type) + ", shift " + std::to_string(shift) +
                     ", scale " + std::to_string(scale));
        auto image = std::make_shared<SharedImage>(d);
        image->attachGl(std::make_shared<GlImage>());
        ASSERT_TRUE(internal::assignExpressionGl(imageLeaf(*image), TextOnly(text)))
            << GL::Testing::lastDeclineReason();
        // What the text gave, read back as floats through a float image of the same text.
        auto drawn = makeImage<float>(1, 1, 1, 4, {0.f, 0.f, 0.f, 0.f});
        drawn->attachGl(std::make_shared<GlImage>());
        ASSERT_TRUE(internal::assignExpressionGl(imageLeaf(*drawn), TextOnly(text)));
        const std::vector<float> intensities = pixels<float>(*drawn);
        const std::vector<double> stored = pixelsAsDouble(*image);
        for (int c = 0; c < 4; ++c) {
          // store applies the CPU's rule for this descriptor's type, shift and scale to that float
          // intensity.
          const double expected = store(intensities[static_cast<size_t>(c)], d);
          EXPECT_TRUE(sameValue(stored[static_cast<size_t>(c)], expected))
              << "channel " << c << ": intensity " << intensities[static_cast<size_t>(c)] << " stored as "
              << stored[static_cast<size_t>(c)] << ", the CPU stores " << expected;
        }
      }
    }
}

TEST_F(GlAssignment, ReadsEachOperandFromItsNewestCopy) {
  auto a = makeImage<float>(2, 1, 1, 1, {1.f, 2.f});
  auto b = makeImage<float>(2, 1, 1, 1, {0.f, 0.f});
  auto c = makeImage<float>(2, 1, 1, 1, {0.f, 0.f});
  b->attachGl(std::make_shared<GlImage>());
  c->attachGl(std::make_shared<GlImage>());
  using Add = internal::BinaryOpTpl<ImgOps::add, Array<SharedImage, void, false>, Scalar<float>>;
  using Mult = internal::BinaryOpTpl<ImgOps::mult, Array<SharedImage, void, false>, Scalar<float>>;

  // a has no GPU copy: read from its CPU copy. b's result stays in its GPU copy...
  ASSERT_TRUE(imageLeaf(*b).assignGl(Add(imageLeaf(*a), Scalar<float>(1.f), {})));
  // Writing b on the graphics path leaves its GPU copy newer; its CPU copy is not updated yet.
  EXPECT_EQ(b->copyState(), SharedImage::CopyState::GpuNewer);
  // ...where the next evaluation reads it.
  ASSERT_TRUE(imageLeaf(*c).assignGl(Mult(imageLeaf(*b), Scalar<float>(2.f), {})));
  // Reading b as an operand leaves its state as it was.
  EXPECT_EQ(b->copyState(), SharedImage::CopyState::GpuNewer);
  // c = (a + 1) * 2 = {2, 3} * 2 = {4, 6}, which shows that b's GPU result was read.
  EXPECT_EQ(pixels<float>(*c), (std::vector<float>{4.f, 6.f}));
  // A CPU copy written since (made current first) is read in its place.
  static_cast<float*>(b->sharedMem()->data())[0] = 10.f;
  // After the CPU write, b's CPU copy is marked newer, so the next evaluation uploads it.
  b->setDirtyMem();
  ASSERT_TRUE(imageLeaf(*c).assignGl(Mult(imageLeaf(*b), Scalar<float>(2.f), {})));
  // Element 0 now reads 10 * 2 = 20. Element 1 still reads 3 * 2 = 6, so the CPU copy held the
  // GPU's {2, 3} before the write.
  EXPECT_EQ(pixels<float>(*c), (std::vector<float>{20.f, 6.f}));
  // In place: the operand is read whole before the target is written.
  ASSERT_TRUE(imageLeaf(*c).assignGl(Add(imageLeaf(*c), Scalar<float>(1.f), {})));
  // c + 1 over {20, 6} gives {21, 7}: no element read a value already written by this pass.
  EXPECT_EQ(pixels<float>(*c), (std::vector<float>{21.f, 7.f}));
}

TEST_F(GlAssignment, DeclinesWhatItCannotEvaluateAndWritesNothing) {
  struct Case {
    const char* name;
    ImageDescriptor target;
    // Each case's attempt gets the target's leaf and the target image itself, so most cases use
    // the target as their own operand.
    std::function<bool(const Array<SharedImage, void, false>& target, SharedImage& operand)> attempt;
    const char* reason;
    bool programLog;  ///< the compiler's log is kept
  };
  using Abs = internal::UnaryOpTpl<ImgOps::abs, Array<SharedImage, void, false>>;
  using Swizzle = internal::ChannelSwizzleViewTpl<Array<SharedImage, void, false>>;
  const Case cases[] = {
      {"a swizzle without GLSL text", ImageDescriptor(Float, 2, 1, 1, 3),
       [](const auto& target, SharedImage& operand) { return target.assignGl(Swizzle(imageLeaf(operand), {0, 1, 2, 7})); },
       "the expression has no GLSL text", false},
      {"a program that does not compile", ImageDescriptor(Float, 2, 1, 1, 3),
       [](const auto& target, SharedImage&) { return internal::assignExpressionGl(target, TextOnly("undeclaredName")); },
       "the fragment program did not compile", true},
      {"five channels", ImageDescriptor(Float, 2, 1, 1, 5),
       [](const auto& target, SharedImage& operand) { return target.assignGl(Abs(imageLeaf(operand))); },
       "the target has 5 channels; a result holds 1 to 4", false},
      {"no voxels", ImageDescriptor(Float, 2, 1, 0, 1),
       [](const auto& target, SharedImage& operand) { return target.assignGl(Abs(imageLeaf(operand))); },
       "the target's extent does not fit a 3D texture of this context", false},
      {"an operand of another extent", ImageDescriptor(Float, 3, 1, 1, 3),
       [other = makeImage<float>(2, 1, 1, 3, std::vector<float>(6, -1.f))](const auto& target, SharedImage&) {
         // The other image is 2 voxels wide against the target's 3.
         return target.assignGl(Abs(imageLeaf(*other)));
       },
       "an operand image's extent differs from the target's", false},
      {"an operand whose descriptor promises more than its buffer holds", ImageDescriptor(Float, 3, 1, 1, 3),
       [buffer = std::make_shared<TypedImage<float>>(ImageDescriptor(Float, 2, 1, 1, 3))](const auto& target,
                                                                                          SharedImage&) {
         // The descriptor is widened to 3 after the buffer was made for 2 voxels, so the buffer
         // holds fewer elements than the descriptor claims.
         buffer->descriptor().width = 3;
         SharedImage operand(buffer);
         return target.assignGl(Abs(imageLeaf(operand)));
       },
       "an operand image's buffer is smaller than its descriptor says", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hooks are reset per case, so the reason and the log checked below come from this case
    // alone.
    GL::Testing::resetAssignGl();
    auto image = std::make_shared<SharedImage>(c.target);
    // In the no-voxels case the depth is 0, so the count is 0 and the fill loop does nothing.
    const long long count = c.target.elementCount();
    // Every element gets a distinct negative value (-1, -2, ...), so any write would show in the
    // comparison below.
    for (long long k = 0; k < count; ++k) typedMem<float>(*image).pointer()[k] = -1.f - static_cast<float>(k);
    image->attachGl(std::make_shared<GlImage>());
    const std::vector<float> before = pixels<float>(*image);
    EXPECT_FALSE(c.attempt(imageLeaf(*image), *image));
    // The reasons are compared as exact strings, so a change to a decline message changes this
    // table.
    EXPECT_EQ(GL::Testing::lastDeclineReason(), c.reason);
    // Only the case that does not compile keeps a log, and that log must name the undeclared
    // identifier. Every other case must leave the log empty.
    if (c.programLog)
      EXPECT_NE(GL::Testing::lastProgramLog().find("undeclaredName"), std::string::npos) << GL::Testing::lastProgramLog();
    else
      EXPECT_EQ(GL::Testing::lastProgramLog(), "");
    // A decline must not leave the GPU copy marked newer, and the CPU pixels must match their
    // state from before the attempt.
    EXPECT_EQ(image->copyState(), SharedImage::CopyState::Same);
    EXPECT_EQ(pixels<float>(*image), before);
  }
}

TEST_F(GlAssignment, SeveralThreadsEvaluateAtOnceOnTheOneContext) {
  // A non-empty renderer name shows the context exists before the threads start using it.
  EXPECT_NE(GL::renderer(), "");
  constexpr int kThreads = 4, kRounds = 6;
  using Minus = internal::BinaryOpTpl<ImgOps::minus, Array<SharedImage, void, false>, Array<SharedImage, void, false>>;
  std::vector<std::shared_ptr<SharedImage>> targets, operands;
  std::vector<std::vector<float>> expected;
  for (int t = 0; t < kThreads; ++t) {
    // Halves and small whole numbers: every round's result is exact, and no round leaves a
    // voxel as it was.
    const std::vector<float> operand = ramp<float>(48, static_cast<float>(t) + 1.f, 0.5f);
    const std::vector<float> start = ramp<float>(48, 100.f * static_cast<float>(t + 1), 1.f);
    operands.push_back(makeImage<float>(4, 3, 2, 2, operand));
    targets.push_back(makeImage<float>(4, 3, 2, 2, start));
    targets.back()->attachGl(std::make_shared<GlImage>());
    expected.emplace_back();
    // Six rounds each subtract the operand once, so the expected value is start - 6 * operand,
    // element by element.
    for (size_t k = 0; k < start.size(); ++k) expected.back().push_back(start[k] - kRounds * operand[k]);
  }
  // Each thread counts into its own slot, read only after every thread has joined.
  std::vector<int> declined(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // target = target - operand, each round on this thread's images only.
        auto leaf = imageLeaf(*targets[static_cast<size_t>(t)]);
        if (!leaf.assignGl(Minus(leaf, imageLeaf(*operands[static_cast<size_t>(t)]), {})))
          ++declined[static_cast<size_t>(t)];
      }
    });
  // Every thread must finish before the counters and pixels are read.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(declined[static_cast<size_t>(t)], 0) << "thread " << t;
    // Any thread whose rounds disturbed another's images would show here as a wrong final value.
    EXPECT_EQ(pixels<float>(*targets[static_cast<size_t>(t)]), expected[static_cast<size_t>(t)]) << "thread " << t;
  }
}

}  // namespace
}  // namespace GlTests
}  // namespace Sorvantel
}  // namespace Tessvane
