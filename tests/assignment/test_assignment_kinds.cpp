// Every expression kind the system assigns to an image set: the pool path, in place and into a
// copy, the graphics path whose attempt declines (evaluated on the calling thread) and the
// graphics path whose attempt accepts (only the GPU copies written).
#include "AssignmentTestSupport.h"

#include <thread>

namespace Tessvane {
namespace Sorvantel {
namespace AssignmentTests {
namespace {

// Two float images of 2 x 2 voxels with 2 channels; left intensities 0.5 .. 4 after decoding.
constexpr int kW = 2, kH = 2, kS = 1, kC = 2;
constexpr float kScalar = 1.5f;
const std::vector<unsigned long> kSwap = {1, 0};

std::shared_ptr<SharedImage> leftImage(int image) {
  std::vector<float> values;
  for (int k = 0; k < kW * kH * kS * kC; ++k) values.push_back(static_cast<float>(3 + k + image));
  return makeImage<float>(kW, kH, kS, kC, values, 1.0, 2.0);
}

template <typename U>
std::shared_ptr<SharedImage> rightImage(int image) {
  std::vector<U> values;
  for (int k = 0; k < kW * kH * kS * kC; ++k) values.push_back(static_cast<U>(1 + (k + image) % 8));  // 2 decodes to 0
  return makeImage<U>(kW, kH, kS, kC, values, 0.5, 4.0);
}

template <typename U = void>
Array<SharedImage, U, false> imageLeaf(SharedImage& image) {
  return Array<SharedImage, U, false>(image, false, Nearest, ClampToEdge, BorderColor::Zero());
}

template <typename Op>
struct Formula;
template <> struct Formula<ImgOps::add> { static double apply(double a, double b) { return a + b; } };
template <> struct Formula<ImgOps::minus> { static double apply(double a, double b) { return a - b; } };
template <> struct Formula<ImgOps::mult> { static double apply(double a, double b) { return a * b; } };
template <> struct Formula<ImgOps::divide> { static double apply(double a, double b) { return a / b; } };
template <> struct Formula<ImgOps::divideIfNotZero> {
  static double apply(double a, double b) { return b == 0.0 ? 0.0 : a / b; }
};
template <> struct Formula<ImgOps::pow> { static double apply(double a, double b) { return std::pow(a, b); } };
template <> struct Formula<ImgOps::unaryMinus> { static double apply(double a, double) { return -a; } };
template <> struct Formula<ImgOps::abs> { static double apply(double a, double) { return a < 0.0 ? -a : a; } };

/// The operand sets of one test: the left (or only) operand set and, for image kinds, the right one.
struct Operands {
  std::unique_ptr<SharedImageSet> left;
  std::unique_ptr<SharedImageSet> right;
};

/// Expected intensity of element k of image i, from the operands' stored values.
using Reference = double (*)(const Operands&, int i, int k);

/// The image assignment's calls for kinds of one operand image.
struct OneOperand {
  static std::vector<std::string> hostCalls() {
    return {"target.sharedMem", "operand.sharedMem", "target.sharedMem", "target.setDirtyMem"};
  }
};

template <typename Op, typename U>
struct ImageKind {
  static constexpr bool graphicsEligible = !std::is_same_v<U, int> && !std::is_same_v<U, unsigned int> &&
                                           !std::is_same_v<U, double>;
  static void fillRight(Operands& o) { o.right = makeSet({rightImage<U>(0), rightImage<U>(1)}); }
  static auto make(SharedImageSet& left, Operands& o) {
    return internal::BinaryOpTpl<Op, Array<SharedImageSet, void, false>, Array<SharedImageSet, U, false>>(
        leafOver(left), leafOver<U>(*o.right), Op());
  }
  static auto makeForImage(SharedImage& left, SharedImage* right) {
    return internal::BinaryOpTpl<Op, Array<SharedImage, void, false>, Array<SharedImage, U, false>>(
        imageLeaf(left), imageLeaf<U>(*right), Op());
  }
  /// The image assignment's calls: the target's copy for its checks, the operands' for the
  /// expression's retyping (right before left), the target's for its own, then the mark.
  static std::vector<std::string> hostCalls() {
    return {"target.sharedMem", "right.sharedMem", "left.sharedMem", "target.sharedMem", "target.setDirtyMem"};
  }
  static double reference(const Operands& o, int i, int k) {
    const SharedImage& l = *o.left->get(i);
    const SharedImage& r = *o.right->get(i);
    return Formula<Op>::apply(decode(pixelsAsDouble(l)[k], l.descriptor()), decode(pixelsAsDouble(r)[k], r.descriptor()));
  }
};

template <typename Op>
struct ScalarKind : OneOperand {
  static constexpr bool graphicsEligible = true;
  static void fillRight(Operands&) {}
  static auto make(SharedImageSet& left, Operands&) {
    return internal::BinaryOpTpl<Op, Array<SharedImageSet, void, false>, Scalar<float>>(leafOver(left),
                                                                                       Scalar<float>(kScalar), Op());
  }
  static auto makeForImage(SharedImage& left, SharedImage*) {
    return internal::BinaryOpTpl<Op, Array<SharedImage, void, false>, Scalar<float>>(imageLeaf(left),
                                                                                    Scalar<float>(kScalar), Op());
  }
  static double reference(const Operands& o, int i, int k) {
    const SharedImage& l = *o.left->get(i);
    return Formula<Op>::apply(decode(pixelsAsDouble(l)[k], l.descriptor()), static_cast<double>(kScalar));
  }
};

template <typename Op>
struct UnaryKind : OneOperand {
  static constexpr bool graphicsEligible = true;
  static void fillRight(Operands&) {}
  static auto make(SharedImageSet& left, Operands&) {
    return internal::UnaryOpTpl<Op, Array<SharedImageSet, void, false>>(leafOver(left));
  }
  static auto makeForImage(SharedImage& left, SharedImage*) {
    return internal::UnaryOpTpl<Op, Array<SharedImage, void, false>>(imageLeaf(left));
  }
  static double reference(const Operands& o, int i, int k) {
    const SharedImage& l = *o.left->get(i);
    return Formula<Op>::apply(decode(pixelsAsDouble(l)[k], l.descriptor()), 0.0);
  }
};

struct SwizzleKind : OneOperand {
  static constexpr bool graphicsEligible = true;
  static void fillRight(Operands&) {}
  static auto make(SharedImageSet& left, Operands&) {
    return internal::ChannelSwizzleViewTpl<Array<SharedImageSet, void, false>>(leafOver(left), kSwap);
  }
  static auto makeForImage(SharedImage& left, SharedImage*) {
    return internal::ChannelSwizzleViewTpl<Array<SharedImage, void, false>>(imageLeaf(left), kSwap);
  }
  static double reference(const Operands& o, int i, int k) {
    const SharedImage& l = *o.left->get(i);
    const int source = (k / kC) * kC + static_cast<int>(kSwap[static_cast<size_t>(k % kC)]);
    return decode(pixelsAsDouble(l)[static_cast<size_t>(source)], l.descriptor());
  }
};

template <typename Kind>
class AssignmentKinds : public AssignmentTest {
 protected:
  Operands fresh() {
    Operands o;
    o.left = makeSet({leftImage(0), leftImage(1)});
    Kind::fillRight(o);
    return o;
  }

  /// Expected stored values of every target image, from the original operands.
  std::vector<std::vector<double>> expected() {
    const Operands o = fresh();
    std::vector<std::vector<double>> out;
    for (int i = 0; i < o.left->size(); ++i) {
      std::vector<double> image;
      const ImageDescriptor& d = o.left->get(i)->descriptor();
      for (int k = 0; k < kW * kH * kS * kC; ++k) image.push_back(store(Kind::reference(o, i, k), d));
      out.push_back(image);
    }
    return out;
  }

  void expectResult(const SharedImageSet& target, const std::string& what) {
    const auto want = expected();
    for (int i = 0; i < target.size(); ++i) {
      expectValues(want[static_cast<size_t>(i)], pixelsAsDouble(*target.get(i)), what + ", image " + std::to_string(i));
      EXPECT_EQ(target.get(i)->dirtyCount(), 1) << what;
    }
  }
};

#define SV_IMAGE_KINDS(Op)                                                                                    \
  ImageKind<ImgOps::Op, char>, ImageKind<ImgOps::Op, unsigned char>, ImageKind<ImgOps::Op, short>,         \
      ImageKind<ImgOps::Op, unsigned short>, ImageKind<ImgOps::Op, int>, ImageKind<ImgOps::Op, unsigned int>, \
      ImageKind<ImgOps::Op, float>, ImageKind<ImgOps::Op, double>

using Kinds = ::testing::Types<SV_IMAGE_KINDS(add), SV_IMAGE_KINDS(minus), SV_IMAGE_KINDS(mult),
                               SV_IMAGE_KINDS(divideIfNotZero), SV_IMAGE_KINDS(pow), ScalarKind<ImgOps::add>,
                               ScalarKind<ImgOps::minus>, ScalarKind<ImgOps::mult>, ScalarKind<ImgOps::divide>,
                               ScalarKind<ImgOps::pow>, UnaryKind<ImgOps::unaryMinus>, UnaryKind<ImgOps::abs>,
                               SwizzleKind>;
TYPED_TEST_SUITE(AssignmentKinds, Kinds);

TYPED_TEST(AssignmentKinds, PoolPathIntoACopyAndInPlaceGiveTheFormula) {
  Operands o = this->fresh();
  std::unique_ptr<SharedImageSet> copy = o.left->clone();
  auto target = leafOver(*copy);
  const int pools = Threading::ThreadPool::poolsCreated();
  target = TypeParam::make(*o.left, o);
  EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools + 1);
  EXPECT_EQ(GL::Testing::assignGlCalls(), 0) << "pool tasks never attempt the graphics processor";
  this->expectResult(*copy, "into a copy");

  // Per image: the target made current once on the calling thread, and asked for its CPU copy
  // there and by the task's retyping; each operand asked once, by the task's retyping (the checks
  // on the calling thread look at the CPU copies as they stand).
  for (int i = 0; i < copy->size(); ++i) {
    SCOPED_TRACE("into a copy, image " + std::to_string(i));
    EXPECT_EQ(copy->get(i)->syncCount(), 1);
    EXPECT_EQ(copy->get(i)->sharedMemCount(), 2);
    EXPECT_EQ(o.left->get(i)->sharedMemCount(), 1);
    EXPECT_EQ(o.left->get(i)->syncCount(), 0);
    if (o.right) {
      EXPECT_EQ(o.right->get(i)->sharedMemCount(), 1);
    }
  }

  Operands p = this->fresh();
  auto self = leafOver(*p.left);
  self = TypeParam::make(*p.left, p);
  this->expectResult(*p.left, "in place");
  for (int i = 0; i < p.left->size(); ++i) {
    EXPECT_EQ(p.left->get(i)->syncCount(), 1) << "in place, image " << i;
    EXPECT_EQ(p.left->get(i)->sharedMemCount(), 3) << "in place, image " << i;
  }
}

TYPED_TEST(AssignmentKinds, ImageAssignmentAsksForTheCopiesInEvaluationOrderThenMarksTheTarget) {
  Operands o = this->fresh();
  SharedImage& left = *o.left->get(0);
  SharedImage* right = o.right ? o.right->get(0) : nullptr;
  const std::shared_ptr<SharedImage> target = left.clone();
  Array<SharedImage, void, false> leaf = imageLeaf(*target);
  const auto expr = TypeParam::makeForImage(left, right);
  std::vector<std::string> calls;
  {
    Testing::ImageCallRecord record;
    leaf = expr;
    calls = namedCalls(record, {{target.get(), "target"}, {&left, right ? "left" : "operand"}, {right, "right"}});
  }

  expectValues(this->expected()[0], pixelsAsDouble(*target), "image assignment");
  EXPECT_EQ(GL::Testing::assignGlCalls(), 1) << "the graphics attempt comes first";
  EXPECT_EQ(calls, TypeParam::hostCalls());
}

TYPED_TEST(AssignmentKinds, DecliningGraphicsAttemptFallsBackOnTheCallingThread) {
  Operands o = this->fresh();
  std::unique_ptr<SharedImageSet> copy = o.left->clone();
  for (int i = 0; i < copy->size(); ++i) copy->get(i)->attachGl(std::make_shared<GlImage>());
  answerGraphicsAttempts(Attempt::Declines);
  GL::Testing::setAssignGlRecording(true);
  auto target = leafOver(*copy);
  const int pools = Threading::ThreadPool::poolsCreated();
  target = TypeParam::make(*o.left, o);
  this->expectResult(*copy, "graphics path declined");

  const auto records = GL::Testing::takeRecordedAssignments();
  if (TypeParam::graphicsEligible) {
    EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) EXPECT_EQ(record.thread, std::this_thread::get_id());
  } else {
    // An operand of int, unsigned int or double keeps the image on the central processor.
    EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools + 1);
    EXPECT_TRUE(records.empty());
  }
}

TYPED_TEST(AssignmentKinds, AcceptedGraphicsAttemptWritesOnlyTheGpuCopies) {
  // Which values the graphics path computes is the GPU-against-CPU table's (tests/gl); here, where
  // they go: into the GPU copies, the CPU copies untouched until they are asked for.
  Operands o = this->fresh();
  std::unique_ptr<SharedImageSet> copy = o.left->clone();
  for (int i = 0; i < copy->size(); ++i) copy->get(i)->attachGl(std::make_shared<GlImage>());
  const auto before = snapshot(*copy);
  answerGraphicsAttempts(Attempt::Accepts);
  std::vector<std::shared_ptr<MemImage>> cpuCopies;
  for (int i = 0; i < copy->size(); ++i) cpuCopies.push_back(copy->get(i)->sharedMem());
  auto target = leafOver(*copy);
  const int pools = Threading::ThreadPool::poolsCreated();
  target = TypeParam::make(*o.left, o);
  if (TypeParam::graphicsEligible) {
    EXPECT_EQ(GL::Testing::assignGlCalls(), 2);
    EXPECT_EQ(GL::Testing::lastDeclineReason(), "");
    EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools);
    for (int i = 0; i < copy->size(); ++i) {
      SCOPED_TRACE("image " + std::to_string(i));
      EXPECT_EQ(copy->get(i)->copyState(), SharedImage::CopyState::GpuNewer);
      const auto* cpu = static_cast<const float*>(cpuCopies[static_cast<size_t>(i)]->data());
      const std::vector<double>& was = before[static_cast<size_t>(i)];
      for (size_t k = 0; k < was.size(); ++k) EXPECT_EQ(cpu[k], was[k]) << "CPU copy element " << k;
    }
    EXPECT_EQ(dirtyMarks(*copy), 0);
  } else {
    // Not offered to the graphics processor, however willing: computed on the CPU.
    EXPECT_EQ(GL::Testing::assignGlCalls(), 0);
    this->expectResult(*copy, "graphics path not eligible");
  }
}

}  // namespace
}  // namespace AssignmentTests
}  // namespace Sorvantel
}  // namespace Tessvane
