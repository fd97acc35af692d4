// Operand checks: every broken precondition throws std::invalid_argument on the calling thread,
// naming the image and the problem, before any image of the target is written.
#include "AssignmentTestSupport.h"

#include <functional>
#include <stdexcept>

namespace Tessvane {
namespace Sorvantel {
namespace AssignmentTests {
namespace {

using SetLeafVoid = Array<SharedImageSet, void, false>;

// Every element starts at `value`, 1.0 by default, so adding two default images gives 2 in each
// element, which the sum checks below rely on. The element count w*h*s*c is multiplied as int
// before it is widened.
std::shared_ptr<SharedImage> image(PixelType type, int w, int h, int s, int c, double value = 1.0) {
  return makeImageAs(type, w, h, s, c, std::vector<double>(static_cast<size_t>(w * h * s * c), value));
}
// The default is a 2x1x1 single-channel float image of ones. It is the shape every default target
// has, so a case that changes one dimension (floats(3), floats(2, 2)) differs from the target in
// just that dimension.
std::shared_ptr<SharedImage> floats(int w = 2, int c = 1) { return image(Float, w, 1, 1, c); }

/// A float image whose CPU copy is a float buffer described with another pixel type.
std::shared_ptr<SharedImage> floatsDescribedAs(PixelType type) {
  // The descriptor names `type`, but the CPU copy is a TypedImage<float>. The pixel type and the
  // element type of the buffer therefore disagree, which is what the "holds elements of pixel type
  // float" and "has no element type" refusals detect.
  return std::make_shared<SharedImage>(std::make_shared<TypedImage<float>>(ImageDescriptor(type, 2, 1, 1, 1)));
}

// After dropMem the image has no CPU copy; snapshot records an empty vector for it, so
// before/after comparisons still work on such a target.
std::shared_ptr<SharedImage> withoutMemory(std::shared_ptr<SharedImage> img) {
  img->dropMem();
  return img;
}

/// Target set, operand sets and the assignment to run on them.
struct Scenario {
  // The sets are held by unique_ptr so each stays at one address while the Scenario is moved out
  // of scenario() and out of the Case builders.
  std::unique_ptr<SharedImageSet> target;
  std::unique_ptr<SharedImageSet> left;
  std::unique_ptr<SharedImageSet> right;
  // Takes the Scenario itself so the leaves are built over its sets only when the assignment runs.
  std::function<void(Scenario&)> assign;
};

// Target and left leaves are untyped while the right leaf is typed float. A right image of another
// element type is therefore refused, and the left is checked against the target's element type.
void addFloat(Scenario& s) {
  auto t = leafOver(*s.target);
  t = internal::BinaryOpTpl<ImgOps::add, SetLeafVoid, Array<SharedImageSet, float, false>>(
      leafOver(*s.left), leafOver<float>(*s.right), ImgOps::add());
}

void negate(Scenario& s) {
  // Assigning the expression to this leaf runs the whole set assignment, checks included, for
  // every selected target image.
  auto t = leafOver(*s.target);
  // A one-operand expression: its refusals say "operand image", without "left" or "right".
  t = internal::UnaryOpTpl<ImgOps::unaryMinus, SetLeafVoid>(leafOver(*s.left));
}

void multScalar(Scenario& s) {
  auto t = leafOver(*s.target);
  // The scalar 2 has no image, so only the left operand and the target are checked.
  t = internal::BinaryOpTpl<ImgOps::mult, SetLeafVoid, Scalar<float>>(leafOver(*s.left), Scalar<float>(2.f),
                                                                      ImgOps::mult());
}

// The indices are captured by value so the returned function can run after the caller's vector is
// gone.
std::function<void(Scenario&)> swizzle(std::vector<unsigned long> indices) {
  return [indices](Scenario& s) {
    auto t = leafOver(*s.target);
    t = internal::ChannelSwizzleViewTpl<SetLeafVoid>(leafOver(*s.left), indices);
  };
}

/// Three float target images; the operands match them except where a case breaks one.
Scenario scenario(std::function<void(Scenario&)> assign, std::vector<std::shared_ptr<SharedImage>> left,
                  std::vector<std::shared_ptr<SharedImage>> right = {floats()},
                  std::vector<std::shared_ptr<SharedImage>> target = {floats(), floats(), floats()}) {
  // Three targets by default, so "expected one or at least 3" refers to this count. The default
  // right set of one image is accepted as the operand of every target.
  Scenario s;
  s.target = makeSet(std::move(target));
  s.left = makeSet(std::move(left));
  s.right = makeSet(std::move(right));
  s.assign = std::move(assign);
  return s;
}

// `build` makes a fresh Scenario for each run; `message` only has to occur somewhere in the
// exception text.
struct Case {
  const char* name;
  std::function<Scenario()> build;
  const char* message;
};

/// Runs the scenario's assignment, which must refuse with `message` before it writes anything.
void expectRefusedBeforeAnyWrite(Scenario& s, const char* name, const char* message) {
  // Taken before the call so a partial write by the refused assignment would show up as a changed
  // snapshot.
  const auto before = snapshot(*s.target);
  // An unchanged pool count means the refusal came on the calling thread, before any parallel work
  // was started.
  const int pools = Threading::ThreadPool::poolsCreated();
  try {
    s.assign(s);
    // Reached only if the assignment returned normally, which these cases must not do.
    ADD_FAILURE() << name << ": no exception";
  } catch (const std::invalid_argument& e) {
    // A substring search: the message may carry more text than the case names.
    EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << name << ": " << e.what();
  }
  EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools) << name;
  // No dirty mark means no target image was even flagged for writing.
  EXPECT_EQ(dirtyMarks(*s.target), 0) << name;
  EXPECT_EQ(snapshot(*s.target), before) << name;
}

using AssignmentChecks = AssignmentTest;

TEST_F(AssignmentChecks, BrokenOperandsThrowBeforeAnythingIsWritten) {
  const auto three = [] { return std::vector<std::shared_ptr<SharedImage>>{floats(), floats(), floats()}; };
  // Each case breaks one image; the message names its index, 2 for the last image and 0 where the
  // set size or the swizzle list is wrong for all of them.
  const Case cases[] = {
      {"right set of 2 for 3 targets", [&] { return scenario(addFloat, three(), {floats(), floats()}); },
       "Image set assignment: image 0: right operand set holds 2 images; expected one or at least 3"},
      {"left set of 2 for 3 targets", [&] { return scenario(negate, {floats(), floats()}); },
       "Image set assignment: image 0: operand set holds 2 images; expected one or at least 3"},
      {"right image of another element type",
       [&] { return scenario(addFloat, three(), {floats(), floats(), image(Short, 2, 1, 1, 1)}); },
       "Image set assignment: image 2: right operand image holds elements of pixel type short (5122); expected "
       "elements of pixel type float (5126)"},
      {"left image of another element type than the target",
       [&] { return scenario(addFloat, {floats(), floats(), image(Double, 2, 1, 1, 1)}); },
       "Image set assignment: image 2: left operand image holds elements of pixel type double (5130); expected "
       "elements of pixel type float (5126)"},
      {"operand whose CPU copy holds another type than its descriptor names",
       [&] {
         // The third operand's descriptor says short, like the target, but its CPU copy holds
         // floats. The refusal names float, so the check reads the element type of the copy and
         // not the descriptor.
         return scenario(negate, {image(Short, 2, 1, 1, 1), image(Short, 2, 1, 1, 1), floatsDescribedAs(Short)},
                         {floats()}, {image(Short, 2, 1, 1, 1), image(Short, 2, 1, 1, 1), image(Short, 2, 1, 1, 1)});
       },
       "Image set assignment: image 2: operand image holds elements of pixel type float (5126); expected elements "
       "of pixel type short (5122)"},
      {"left image without CPU copy",
       [&] { return scenario(addFloat, {floats(), floats(), withoutMemory(floats())}); },
       "Image set assignment: image 2: left operand image has no CPU copy"},
      {"right image without CPU copy",
       [&] { return scenario(addFloat, three(), {floats(), floats(), withoutMemory(floats())}); },
       "Image set assignment: image 2: right operand image has no CPU copy"},
      {"target without CPU copy",
       [&] { return scenario(multScalar, three(), {floats()}, {floats(), floats(), withoutMemory(floats())}); },
       "Image set assignment: image 2: target image has no CPU copy"},
      {"target pixel type without element type",
       [&] { return scenario(negate, three(), {floats()}, {floats(), floats(), floatsDescribedAs(TwoBytes)}); },
       "Image set assignment: image 2: target pixel type 2 bytes (5127) has no element type"},
      {"target CPU copy of another element type",
       [&] { return scenario(negate, three(), {floats()}, {floats(), floats(), floatsDescribedAs(Short)}); },
       "Image set assignment: image 2: target CPU copy holds elements of pixel type float (5126), not those of its "
       "pixel type short (5122)"},
      {"right image of another width",
       [&] { return scenario(addFloat, three(), {floats(), floats(), floats(3)}); },
       "Image set assignment: image 2: right operand image is 3x1x1 with 1 channels; the target is 2x1x1 with 1 "
       "channels"},
      {"right image of another channel count",
       [&] { return scenario(addFloat, three(), {floats(), floats(), image(Float, 2, 1, 1, 2)}); },
       "Image set assignment: image 2: right operand image is 2x1x1 with 2 channels"},
      {"operand of another height", [&] { return scenario(multScalar, {floats(), floats(), image(Float, 2, 2, 1, 1)}); },
       "Image set assignment: image 2: operand image is 2x2x1 with 1 channels"},
      {"operand of more slices", [&] { return scenario(negate, {floats(), floats(), image(Float, 2, 1, 2, 1)}); },
       "Image set assignment: image 2: operand image is 2x1x2 with 1 channels"},
      {"swizzle operand of another width",
       [&] { return scenario(swizzle({0}), {floats(), floats(), floats(3)}); },
       "Image set assignment: image 2: operand image is 3x1x1 with 1 channels"},
      {"swizzle with fewer indices than channels",
       [&] {
         // The operand and target have 2 channels but one index is given, so the list is too short
         // for the target's channels.
         return scenario(swizzle({0}), {floats(2, 2), floats(2, 2), floats(2, 2)}, {floats()},
                         {floats(2, 2), floats(2, 2), floats(2, 2)});
       },
       "Image set assignment: image 0: channel swizzle: fewer channel indices than the image has channels"},
      {"swizzle index not below the operand's channels",
       [&] { return scenario(swizzle({1}), three(), {floats()}, {floats(), floats(), floats()}); },
       "Image set assignment: image 0: channel swizzle: a channel index is not below the operand's channel count"},
      {"swizzle index above 2^31 - 1",
       [&] { return scenario(swizzle({1ul << 32}), three()); },
       "Image set assignment: image 0: channel swizzle: a channel index is too large"},
  };
  // Built inside the loop so each case starts from fresh images and counters.
  for (const Case& c : cases) {
    Scenario s = c.build();
    expectRefusedBeforeAnyWrite(s, c.name, c.message);
  }
}

TEST_F(AssignmentChecks, UnselectedImagesAreNotChecked) {
  // Right image 2 is a short image, which would be refused if it were checked.
  Scenario s = scenario(addFloat, {floats(), floats(), floats()}, {floats(), floats(), image(Short, 2, 1, 1, 1)});
  // With only images 0 and 1 selected, image 2 is neither checked nor written: target 0 gets 1 + 1
  // = 2, and target 2 gets no dirty mark.
  s.target->setSelection(Selection({0, 1}));
  s.assign(s);
  EXPECT_EQ(pixels<float>(*s.target->get(0)), (std::vector<float>{2, 2}));
  EXPECT_EQ(s.target->get(2)->dirtyCount(), 0);
}

TEST_F(AssignmentChecks, SwizzleOperandMayHaveMoreChannels) {
  // Three channels per pixel: pixel 0 holds (1, 2, 3) and pixel 1 holds (4, 5, 6).
  auto operand = makeImage<float>(2, 1, 1, 3, {1, 2, 3, 4, 5, 6});
  // Indices {2, 0} take channel 2 then channel 0 of each pixel: (3, 1) for pixel 0 and (6, 4) for
  // pixel 1, into a 2-channel target.
  Scenario s = scenario(swizzle({2, 0}), {operand}, {floats()}, {floats(2, 2)});
  s.assign(s);
  EXPECT_EQ(pixels<float>(*s.target->get(0)), (std::vector<float>{3, 1, 6, 4}));
}

// The single-image path uses the prefix "Image assignment:" with no image index, and EXPECT_STREQ
// requires the exact text.
TEST_F(AssignmentChecks, ImageAssignmentRefusesWhatItCannotCompute) {
  struct ImageCase {
    const char* name;
    std::shared_ptr<SharedImage> target;
    const char* message;
  };
  const ImageCase cases[] = {
      {"no CPU copy", withoutMemory(floats()), "Image assignment: target image has no CPU copy"},
      {"pixel type without element type", floatsDescribedAs(FourBytes),
       "Image assignment: target pixel type 4 bytes (5129) has no element type"},
  };
  for (const ImageCase& c : cases) {
    auto operand = floats();
    Array<SharedImage, void, false> target(*c.target, false, Nearest, ClampToEdge, BorderColor::Zero());
    const Array<SharedImage, void, false> leaf(*operand, false, Nearest, ClampToEdge, BorderColor::Zero());
    try {
      target = internal::UnaryOpTpl<ImgOps::abs, Array<SharedImage, void, false>>(leaf);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    // The refused target must not be flagged as changed.
    EXPECT_EQ(c.target->dirtyCount(), 0) << c.name;
  }
}

// ---- images the graphics processor takes: their CPU copies are neither made current nor read ----

std::shared_ptr<SharedImage> onGpu(std::shared_ptr<SharedImage> img) {
  // Attaching a GPU copy makes the assignment try the graphics path for this image.
  img->attachGl(std::make_shared<GlImage>());
  return img;
}

int syncs(const SharedImageSet& set) {
  int calls = 0;
  for (int i = 0; i < set.size(); ++i) calls += set.get(i)->syncCount();
  return calls;
}

TEST_F(AssignmentChecks, AcceptedGraphicsImagesAreNotSyncedNorReadOnTheCpu) {
  // Targets 0 and 2 go to the graphics processor, which accepts; target 1 has no GPU copy.
  Scenario s = scenario(addFloat, {floats(), floats(), floats()}, {floats(), floats(), floats()},
                        {onGpu(floats()), floats(), onGpu(floats())});
  answerGraphicsAttempts(Attempt::Accepts);
  // Raw pointers into the CPU buffers, taken before the call, let the test read those buffers
  // directly afterwards, apart from pixels().
  const float* cpuCopies[] = {typedMem<float>(*s.target->get(0)).pointer(), nullptr,
                              typedMem<float>(*s.target->get(2)).pointer()};
  s.assign(s);
  // One graphics evaluation per GPU target: images 0 and 2.
  EXPECT_EQ(GL::Testing::assignGlCalls(), 2);
  for (int i : {0, 2}) {
    SCOPED_TRACE("graphics image " + std::to_string(i));
    for (const SharedImageSet* set : {s.target.get(), s.left.get(), s.right.get()}) {
      // For graphics images no set, operands included, is synced or asked for its CPU memory.
      EXPECT_EQ(set->get(i)->syncCount(), 0);
      EXPECT_EQ(set->get(i)->sharedMemCount(), 0);
    }
    // The CPU copy still holds the ones it started with: the sum went to the GPU copy only.
    EXPECT_EQ(std::vector<float>(cpuCopies[i], cpuCopies[i] + 2), (std::vector<float>{1, 1}));
    EXPECT_EQ(s.target->get(i)->copyState(), SharedImage::CopyState::GpuNewer);
    EXPECT_EQ(pixels<float>(*s.target->get(i)), (std::vector<float>{2, 2})) << "the GPU copy's values";
  }
  // The CPU image: its target made current once and asked twice (on this thread, then by the
  // task), each operand once (by the task; the checks look at the copies as they stand).
  EXPECT_EQ(s.target->get(1)->syncCount(), 1);
  EXPECT_EQ(s.target->get(1)->sharedMemCount(), 2);
  EXPECT_EQ(s.left->get(1)->sharedMemCount(), 1);
  EXPECT_EQ(s.right->get(1)->sharedMemCount(), 1);
  // Holds for the CPU image as well: operands are read as they stand, never made current.
  EXPECT_EQ(syncs(*s.left) + syncs(*s.right), 0) << "operands are never synced";
  EXPECT_EQ(pixels<float>(*s.target->get(1)), (std::vector<float>{2, 2}));
}

// All checks must run before the first graphics evaluation, so a broken image 1 means even image 0
// is never sent to the GPU.
TEST_F(AssignmentChecks, RefusalsComeBeforeTheFirstGraphicsEvaluation) {
  struct GpuCase {
    const char* name;
    std::function<Scenario()> build;
    const char* message;
  };
  const GpuCase cases[] = {
      {"operand shape of a graphics image",
       [] {
         return scenario(addFloat, {floats(), floats(), floats()}, {floats(), floats(3), floats()},
                         {onGpu(floats()), onGpu(floats()), onGpu(floats())});
       },
       "Image set assignment: image 1: right operand image is 3x1x1 with 1 channels"},
      {"CPU image without a CPU copy of its left operand",
       [] {
         // Images 0 and 1 would go to the GPU, yet the missing CPU copy of image 2's left operand
         // still stops the assignment before either is evaluated.
         return scenario(addFloat, {floats(), floats(), withoutMemory(floats())}, {floats()},
                         {onGpu(floats()), onGpu(floats()), floats()});
       },
       "Image set assignment: image 2: left operand image has no CPU copy"},
  };
  for (const GpuCase& c : cases) {
    // Reset per case because the graphics call counter accumulates; SetUp resets it only once per
    // test.
    GL::Testing::resetAssignGl();
    answerGraphicsAttempts(Attempt::Accepts);
    Scenario s = c.build();
    expectRefusedBeforeAnyWrite(s, c.name, c.message);
    // No graphics evaluation may have started before the refusal.
    EXPECT_EQ(GL::Testing::assignGlCalls(), 0) << c.name;
    // The CPU copies are looked at as they stand: nothing is made current before the refusal.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s.target->get(i)->syncCount(), 0) << c.name << ", image " << i;
      EXPECT_EQ(s.target->get(i)->sharedMemCount(), 0) << c.name << ", image " << i;
      EXPECT_EQ(s.left->get(i)->sharedMemCount(), 0) << c.name << ", image " << i;
    }
  }
}

}  // namespace
}  // namespace AssignmentTests
}  // namespace Sorvantel
}  // namespace Tessvane
