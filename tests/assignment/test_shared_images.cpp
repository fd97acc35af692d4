// Sets that share images: an in-place assignment gives, bit for bit, what the same assignment
// gives into a copy of the target set, whatever images the target and operand sets share; where
// one image would have to hold two results, or change and keep its contents, it is refused before
// anything is written or made current. The same with GPU copies, in either order of the calling
// thread and the tasks, whether their attempts accept or decline, and whether a GPU copy is newer
// than its CPU copy (as every accepted graphics compute leaves it): a target with a GPU copy whose
// CPU buffer another image of the target set shares is computed on the CPU. And what the plan
// asks of the host: targets synced before copies of them are taken, graphics-path images asked
// for their buffers' addresses only, which copies nothing back.
#include "AssignmentTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

namespace Tessvane {
namespace Sorvantel {
namespace AssignmentTests {
namespace {

using SetLeaf = Array<SharedImageSet, void, false>;

// Enough slices for every image's region to run on a team, so that tasks overlap.
constexpr int kW = 8, kH = 4, kS = 64;

enum class Operation { Add, Minus, Mult, Divide, Pow, ScalarAdd, Negate };

const char* operationName(Operation op) {
  switch (op) {
    case Operation::Add: return "Add";
    case Operation::Minus: return "Minus";
    case Operation::Mult: return "Mult";
    case Operation::Divide: return "Divide";
    case Operation::Pow: return "Pow";
    case Operation::ScalarAdd: return "ScalarAdd";
    case Operation::Negate: return "Negate";
  }
  return "?";
}

template <typename Op>
void assignImageOp(SharedImageSet& target, SharedImageSet& left, SharedImageSet& right) {
  auto leaf = leafOver(target);
  leaf = internal::BinaryOpTpl<Op, SetLeaf, Array<SharedImageSet, float, false>>(leafOver(left), leafOver<float>(right),
                                                                                 Op());
}

/// Assigns `op` of the left set (and the right set) to the target set.
void assign(Operation op, SharedImageSet& target, SharedImageSet& left, SharedImageSet& right) {
  switch (op) {
    case Operation::Add: return assignImageOp<ImgOps::add>(target, left, right);
    case Operation::Minus: return assignImageOp<ImgOps::minus>(target, left, right);
    case Operation::Mult: return assignImageOp<ImgOps::mult>(target, left, right);
    case Operation::Divide: return assignImageOp<ImgOps::divideIfNotZero>(target, left, right);
    case Operation::Pow: return assignImageOp<ImgOps::pow>(target, left, right);
    case Operation::ScalarAdd: {
      auto leaf = leafOver(target);
      leaf = leafOver(left) + 1.5f;
      return;
    }
    case Operation::Negate: {
      auto leaf = leafOver(target);
      leaf = internal::UnaryOpTpl<ImgOps::unaryMinus, SetLeaf>(leafOver(left));
      return;
    }
  }
}

/// Gives the image's GPU copy other values than its CPU copy (each 0.125 more) and makes it the
/// newer one, as an accepted graphics compute of the image leaves it.
void makeGpuCopyNewer(SharedImage& image) {
  const std::unique_ptr<SharedImage> values = image.clone();
  TypedImage<float>& typed = typedMem<float>(*values);
  for (long long k = 0; k < typed.size(); ++k) typed.pointer()[k] += 0.125f;
  ASSERT_TRUE(image.writeGl(typed));
  ASSERT_EQ(image.copyState(), SharedImage::CopyState::GpuNewer);
}

/// Images 'A' to 'D' of distinct contents; 'a' and 'b' are second images over A's and B's CPU
/// buffers. The images named in `gpuCopies` have a GPU copy; of those, the images named in
/// `gpuNewer` have a GPU copy newer than their CPU copy, of other values.
std::map<char, std::shared_ptr<SharedImage>> makeImages(const std::string& gpuCopies, const std::string& gpuNewer = "") {
  std::map<char, std::shared_ptr<SharedImage>> images;
  for (char name : {'A', 'B', 'C', 'D'}) {
    const float start = 0.5f + 0.25f * static_cast<float>(name - 'A');
    images[name] = makeImage<float>(kW, kH, kS, 1, ramp<float>(kW * kH * kS, start, 0.001f));
  }
  images['a'] = std::make_shared<SharedImage>(images['A']->sharedMem());
  images['b'] = std::make_shared<SharedImage>(images['B']->sharedMem());
  for (char name : gpuCopies) images.at(name)->attachGl(std::make_shared<GlImage>());
  for (char name : gpuNewer) makeGpuCopyNewer(*images.at(name));
  return images;
}

/// Whether any of the images copied a newer GPU copy back.
int copyBacks(const std::map<char, std::shared_ptr<SharedImage>>& images) {
  int count = 0;
  for (const auto& entry : images) count += entry.second->copyBackCount();
  return count;
}

constexpr const char* kEveryImage = "ABCDab";

std::unique_ptr<SharedImageSet> setOf(const std::map<char, std::shared_ptr<SharedImage>>& images,
                                      const std::string& names) {
  std::vector<std::shared_ptr<SharedImage>> list;
  for (char name : names) list.push_back(images.at(name));
  return makeSet(list);
}

/// While alive, the thread that made it pauses each time it asks one of `images` for its CPU
/// copy, so that the tasks queued before it have run by then: an evaluation on that thread that
/// reads or writes what a task writes or reads too early shows every time, not once in a while.
class CallingThreadPauses {
 public:
  explicit CallingThreadPauses(std::vector<const SharedImage*> images) {
    s_images = std::move(images);
    s_thread = std::this_thread::get_id();
    SharedImage::observeCopyCalls(&observe);
  }
  ~CallingThreadPauses() { SharedImage::observeCopyCalls(nullptr); }
  CallingThreadPauses(const CallingThreadPauses&) = delete;
  CallingThreadPauses& operator=(const CallingThreadPauses&) = delete;

 private:
  static void observe(const SharedImage* image, SharedImage::CopyCall call) {
    if (call != SharedImage::CopyCall::SharedMem || std::this_thread::get_id() != s_thread) return;
    if (std::find(s_images.begin(), s_images.end(), image) != s_images.end())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  static inline std::vector<const SharedImage*> s_images;
  static inline std::thread::id s_thread;
};

struct SharingCase {
  const char* name;
  const char* input;  ///< the left operand set, and the target set in place
  const char* right;  ///< "=": the input set itself
  Operation op;
  const char* gpuCopies = "";  ///< the images with a GPU copy
  Attempt attempt = Attempt::None;  ///< how the host answers their graphics attempts
  std::vector<int> selected = {};  ///< the input set's selection; empty: every image
  const char* declining = "";  ///< images whose attempts decline although the others accept
  const char* gpuNewer = "";  ///< images whose GPU copy is newer than their CPU copy at the start
};

/// A row name's end for the images named in `gpuNewer`: "NewerGpuCopyOf" and their names.
std::string newerName(const char* gpuNewer) {
  return *gpuNewer != '\0' ? std::string("NewerGpuCopyOf") + gpuNewer : std::string();
}

/// The row's answer: with images named in `declining`, "GpuDeclinesFor" and their names; then
/// the images whose GPU copy is newer.
std::string answerName(const SharingCase& c) {
  return (*c.declining != '\0' ? std::string("GpuDeclinesFor") + c.declining : attemptName(c.attempt)) +
         newerName(c.gpuNewer);
}

void PrintTo(const SharingCase& c, std::ostream* os) {
  *os << c.name << " " << operationName(c.op) << " " << answerName(c);
}

class SharedImages : public AssignmentTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharedImages, InPlaceEqualsIntoACopy) {
  const SharingCase& c = GetParam();
  answerGraphicsAttempts(c.attempt);
  const std::string input = c.input;

  // The values of the target set's images, then of the images the input set does not hold.
  // `callingThreadLast`: the calling thread pauses before it takes an image with a GPU copy, so
  // the tasks run first; otherwise every task starts late, so the calling thread runs first.
  const auto run = [&](bool inPlace, bool callingThreadLast) {
    const auto images = makeImages(c.gpuCopies, c.gpuNewer);
    auto set = setOf(images, c.input);
    set->setSelection(Selection(c.selected));
    auto right = std::string(c.right) == "=" ? nullptr : setOf(images, c.right);
    std::unique_ptr<SharedImageSet> copy = inPlace ? nullptr : set->clone();
    SharedImageSet& target = inPlace ? *set : *copy;
    std::vector<const SharedImage*> withGpuCopies;
    for (char name : std::string(c.gpuCopies)) withGpuCopies.push_back(images.at(name).get());
    std::vector<const SharedImage*> declining;
    for (char name : std::string(c.declining)) declining.push_back(images.at(name).get());
    GL::Testing::setAssignGlDeclinesFor(declining);
    {
      std::optional<CallingThreadPauses> pauses;
      if (callingThreadLast) pauses.emplace(withGpuCopies);
      // Later tasks start later, so that a task that wrote too early is seen by every later reader.
      const int late = c.attempt != Attempt::None && !callingThreadLast ? 20 : 0;
      internal::Testing::setTaskHook(
          [late](int i) { std::this_thread::sleep_for(std::chrono::milliseconds(late + 3 * i)); });
      assign(c.op, target, *set, right ? *right : *set);
      internal::Testing::setTaskHook(nullptr);
    }
    std::vector<std::vector<float>> values;
    for (int i = 0; i < target.size(); ++i) values.push_back(pixels<float>(*target.get(i)));
    for (char name : {'A', 'B', 'C', 'D'}) {
      const char alias = static_cast<char>(name - 'A' + 'a');
      if (input.find(name) == std::string::npos && input.find(alias) == std::string::npos)
        values.push_back(pixels<float>(*images.at(name)));
    }
    return values;
  };
  const auto intoCopy = run(false, false);
  // Where the calling thread evaluates too, in both orders of it and the tasks.
  std::vector<bool> orders = {false};
  if (c.attempt != Attempt::None) orders.push_back(true);
  for (bool callingThreadLast : orders) {
    const auto inPlace = run(true, callingThreadLast);
    const char* order = callingThreadLast ? "calling thread last: " : "tasks last: ";
    ASSERT_EQ(inPlace.size(), intoCopy.size());
    for (size_t k = 0; k < inPlace.size(); ++k) {
      ASSERT_EQ(inPlace[k].size(), intoCopy[k].size());
      EXPECT_EQ(std::memcmp(inPlace[k].data(), intoCopy[k].data(), inPlace[k].size() * sizeof(float)), 0)
          << order << (k < input.size() ? "target image " : "untouched image, entry ") << k << ": first element "
          << inPlace[k][0] << " instead of " << intoCopy[k][0];
    }
  }
}

/// How the host answers the attempts of the rows below that give images GPU copies. An accepted
/// attempt computes on the host's GL device; into a copy, whose images have no GPU copies, the
/// central processor computes: the operations of these rows give the same bits on both.
const Attempt kAnswers[] = {Attempt::Declines, Attempt::Accepts};

/// `scenario` with a GPU copy on the images `gpuCopies` names, of which those `gpuNewer` names
/// are newer than their CPU copies, once per answer.
void withGpuCopies(std::vector<SharingCase>& cases, const SharingCase& scenario, const char* gpuCopies,
                   const char* gpuNewer = "") {
  for (Attempt answer : kAnswers) {
    SharingCase onGpu = scenario;
    onGpu.gpuCopies = gpuCopies;
    onGpu.attempt = answer;
    onGpu.gpuNewer = gpuNewer;
    cases.push_back(onGpu);
  }
}

/// `scenario` as it is, and with a GPU copy on the images `gpuCopies` names, once per answer.
void withAndWithoutGpuCopies(std::vector<SharingCase>& cases, const SharingCase& scenario, const char* gpuCopies) {
  cases.push_back(scenario);
  withGpuCopies(cases, scenario, gpuCopies);
}

std::vector<SharingCase> sharingCases() {
  const Attempt declines = Attempt::Declines;
  std::vector<SharingCase> cases;
  for (Operation op : {Operation::Add, Operation::Minus, Operation::Mult, Operation::Divide, Operation::Pow}) {
    cases.push_back({"FirstImageIsTheRightOperandOfAll", "ABCD", "A", op});
    cases.push_back({"SecondImageOverTheFirstBufferIsTheRightOperand", "ABCD", "a", op});
  }
  for (Attempt answer : kAnswers)
    cases.push_back({"FirstImageIsTheRightOperandOfAllOnTheCallingThread", "ABCD", "A", Operation::Minus, kEveryImage,
                     answer});
  cases.push_back({"RightSetIsTheInputSet", "ABCD", "=", Operation::Mult});
  cases.push_back({"RightSetHoldsTheInputImages", "ABCD", "ABCD", Operation::Minus});
  cases.push_back({"ImagesReadEachOther", "AB", "BA", Operation::Minus});
  cases.push_back({"ImagesReadEachOtherOnTheCallingThread", "AB", "BA", Operation::Minus, kEveryImage, declines});
  cases.push_back({"ImagesReadEachOtherOnTheCallingThread", "AB", "BA", Operation::Minus, kEveryImage,
                   Attempt::Accepts});
  cases.push_back({"EachImageReadsTheNext", "ABCD", "BCDA", Operation::Pow});
  cases.push_back({"ChainOfReaders", "ABC", "BCC", Operation::Add});
  cases.push_back({"ImageTwiceInTheInputSet", "ABA", "C", Operation::Add});
  cases.push_back({"ImageTwiceAndRightOperandOfAll", "ABA", "A", Operation::Minus});
  cases.push_back({"ImageTwiceWithAScalar", "ABAC", "C", Operation::ScalarAdd});
  cases.push_back({"ImageTwiceNegated", "ABA", "C", Operation::Negate});
  withAndWithoutGpuCopies(cases, {"TwoImagesOverOneBuffer", "ABa", "C", Operation::Add}, "A");
  // Images outside the selection that the selected evaluations only read.
  cases.push_back({"UnselectedFirstImageIsTheRightOperandOfAll", "ABCD", "A", Operation::Minus, "", Attempt::None,
                   {1, 2, 3}});
  cases.push_back({"UnselectedImagesAreReadOnly", "ABCD", "DCBA", Operation::Minus, "", Attempt::None, {0, 1}});
  cases.push_back({"SecondImageOverAnUnselectedBufferIsTheRightOperand", "ABCD", "a", Operation::Add, "",
                   Attempt::None, {1, 2, 3}});
  cases.push_back({"UnselectedFirstImageIsTheRightOperandOfAllOnTheCallingThread", "ABCD", "A", Operation::Minus,
                   kEveryImage, declines, {1, 2, 3}});
  // A target with a GPU copy whose graphics attempt declines writes its CPU buffer, which a second
  // image over that buffer shares (the GPU copy it does not share).
  withAndWithoutGpuCopies(cases, {"TargetIsReadThroughASecondImageAfterIt", "AB", "Ca", Operation::Minus}, "A");
  withAndWithoutGpuCopies(cases, {"TargetIsReadThroughASecondImageBeforeIt", "BA", "aC", Operation::Minus}, "A");
  withAndWithoutGpuCopies(cases, {"TargetAndASecondImageOverItsBufferWithOneOperand", "Aa", "CC", Operation::Add},
                          "A");
  // Both images over one buffer with GPU copies of their own: written once, on the CPU.
  for (Attempt answer : kAnswers) {
    cases.push_back({"TwoImagesWithGpuCopiesOverOneBufferWithOneOperand", "Aa", "CC", Operation::Add, "Aa", answer});
    cases.push_back({"TwoImagesWithGpuCopiesOverOneBufferBesideAnother", "ABa", "C", Operation::Minus, "ABa", answer});
  }
  withAndWithoutGpuCopies(cases, {"GraphicsTargetReadsASecondImageOverAnotherTarget", "BA", "Cb", Operation::Minus},
                          "A");
  // A graphics target that the central processor reads: it reads the target as it was.
  withAndWithoutGpuCopies(cases, {"GraphicsTargetIsReadOnTheCpu", "AB", "CA", Operation::Minus}, "A");
  // A graphics target that reads a second image over another target's buffer, and whose own
  // target another evaluation reads first.
  withAndWithoutGpuCopies(
      cases, {"GraphicsTargetReadLaterReadsASecondImageOverAnotherTarget", "BAC", "DbA", Operation::Minus}, "A");
  // Some attempts decline while others accept. The attempts after a declined one go on before
  // the declined one is planned again, except one that writes what the declined one reads.
  cases.push_back({"DeclinedAttemptReadsATargetAttemptedAfterIt", "AB", "BC", Operation::Minus, "AB",
                   Attempt::Accepts, {}, "A"});
  cases.push_back({"DeclinedAttemptsBesideAcceptedOnes", "ABCD", "DDBA", Operation::Minus, "ABCD", Attempt::Accepts,
                   {}, "AC"});
  // A GPU copy newer than its CPU copy: a second image over that CPU buffer shows the newer values
  // once the first image is made current, as in the copy of the target set.
  withGpuCopies(cases, {"TargetIsReadThroughASecondImageAfterIt", "AB", "Ca", Operation::Minus}, "A", "A");
  withGpuCopies(cases, {"TargetIsReadThroughASecondImageBeforeIt", "BA", "aC", Operation::Minus}, "A", "A");
  withGpuCopies(cases, {"TargetAndASecondImageOverItsBufferWithOneOperand", "Aa", "CC", Operation::Add}, "A", "A");
  withGpuCopies(cases, {"SecondImageOverATargetsBufferBeforeItWithOneOperand", "aA", "CC", Operation::Add}, "A", "A");
  withGpuCopies(cases, {"TwoImagesWithGpuCopiesOverOneBufferWithOneOperand", "Aa", "CC", Operation::Add}, "Aa", "A");
  withGpuCopies(cases, {"TwoImagesWithGpuCopiesOverOneBufferWithOneOperand", "Aa", "CC", Operation::Add}, "Aa", "a");
  withGpuCopies(cases, {"TwoImagesWithGpuCopiesOverOneBufferBesideAnother", "ABa", "C", Operation::Minus}, "ABa", "A");
  withGpuCopies(cases, {"GraphicsTargetIsReadOnTheCpu", "AB", "CA", Operation::Minus}, "A", "A");
  withGpuCopies(cases, {"FirstImageIsTheRightOperandOfAllOnTheCallingThread", "ABCD", "A", Operation::Minus},
                kEveryImage, "AC");
  withGpuCopies(cases, {"ImagesReadEachOtherOnTheCallingThread", "AB", "BA", Operation::Minus}, kEveryImage, "AB");
  // A second image with a GPU copy of its own over a target's buffer, which the newer GPU copy
  // of the target changes when it is made current: the graphics side reads what the buffer holds.
  withGpuCopies(cases, {"OperandWithAGpuCopyOverTheBufferOfATarget", "AB", "Ca", Operation::Minus}, "ABa", "A");
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Patterns, SharedImages, ::testing::ValuesIn(sharingCases()), [](const auto& info) {
  return std::string(info.param.name) + operationName(info.param.op) + answerName(info.param);
});

using SharedTargets = AssignmentTest;

/// One target image (or two over one buffer) at two selected indices with different operands.
struct TwoResultsCase {
  const char* name;
  const char* input;  ///< the target set and the left operand set
  const char* right;
  const char* gpuCopies;  ///< the images with a GPU copy
  Attempt attempt;  ///< how the host answers their graphics attempts
  const char* message;
  const char* gpuNewer = "";  ///< images whose GPU copy is newer than their CPU copy
};

std::string caseName(const TwoResultsCase& c) {
  return std::string(c.name) + attemptName(c.attempt) + newerName(c.gpuNewer);
}

void PrintTo(const TwoResultsCase& c, std::ostream* os) { *os << caseName(c); }

class TwoResultsForOneImage : public AssignmentTest, public ::testing::WithParamInterface<TwoResultsCase> {};

TEST_P(TwoResultsForOneImage, AreRefusedBeforeAnyWriteWhateverTheAttemptsAnswer) {
  const TwoResultsCase& c = GetParam();
  answerGraphicsAttempts(c.attempt);
  const auto images = makeImages(c.gpuCopies, c.gpuNewer);
  auto input = setOf(images, c.input);
  auto right = setOf(images, c.right);
  // What the set shows without the compute: the same images, read in the same order.
  const auto before = snapshot(*setOf(makeImages(c.gpuCopies, c.gpuNewer), c.input));
  const int pools = Threading::ThreadPool::poolsCreated();
  try {
    assign(Operation::Add, *input, *input, *right);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  // No attempt either: an accepted one would have written a GPU copy, which the snapshot (it
  // makes every CPU copy current) would show. Nothing made current either.
  EXPECT_EQ(GL::Testing::assignGlCalls(), 0);
  EXPECT_EQ(copyBacks(images), 0);
  EXPECT_EQ(snapshot(*input), before);
  for (const auto& [name, image] : images) EXPECT_EQ(image->dirtyCount(), 0) << "image " << name;
  EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools);
}

constexpr const char* kTwoResultsForImage0 =
    "Image set assignment: image 1: the target image is also image 0 of the target set, computed from other "
    "operands; one image cannot hold both results";

const TwoResultsCase kTwoResultsCases[] = {
    {"SecondImageOverTheBufferAfterAnother", "ABa", "BCD", "", Attempt::None,
     "Image set assignment: image 2: the target image is also image 0 of the target set, computed from other "
     "operands; one image cannot hold both results"},
    {"SecondImageOverTheBuffer", "Aa", "CD", "", Attempt::None, kTwoResultsForImage0},
    {"SecondImageOverTheBufferOfAGpuCopy", "Aa", "CD", "A", Attempt::Declines, kTwoResultsForImage0},
    {"SecondImageOverTheBufferOfAGpuCopy", "Aa", "CD", "A", Attempt::Accepts, kTwoResultsForImage0},
    {"TwoImagesWithGpuCopiesOverOneBuffer", "Aa", "CD", "Aa", Attempt::Declines, kTwoResultsForImage0},
    {"TwoImagesWithGpuCopiesOverOneBuffer", "Aa", "CD", "Aa", Attempt::Accepts, kTwoResultsForImage0},
    {"SecondImageOverTheBufferOfAGpuCopy", "Aa", "CD", "A", Attempt::Declines, kTwoResultsForImage0, "A"},
    {"SecondImageOverTheBufferOfAGpuCopy", "Aa", "CD", "A", Attempt::Accepts, kTwoResultsForImage0, "A"},
    {"TwoImagesWithGpuCopiesOverOneBuffer", "Aa", "CD", "Aa", Attempt::Declines, kTwoResultsForImage0, "A"},
    {"TwoImagesWithGpuCopiesOverOneBuffer", "Aa", "CD", "Aa", Attempt::Accepts, kTwoResultsForImage0, "a"},
};

INSTANTIATE_TEST_SUITE_P(Patterns, TwoResultsForOneImage, ::testing::ValuesIn(kTwoResultsCases),
                         [](const auto& info) { return caseName(info.param); });

TEST_F(SharedTargets, OneImageAtTwoIndicesIsWrittenOnceAndMarkedUnderEveryName) {
  const auto images = makeImages("");
  auto input = setOf(images, "ABAa");
  const std::vector<float> a = pixels<float>(*images.at('A'));
  assign(Operation::ScalarAdd, *input, *input, *input);
  const std::vector<float> result = pixels<float>(*images.at('A'));
  for (size_t k = 0; k < a.size(); ++k) ASSERT_EQ(result[k], a[k] + 1.5f) << "element " << k;
  EXPECT_EQ(images.at('A')->dirtyCount(), 1);
  EXPECT_EQ(images.at('a')->dirtyCount(), 1);
  EXPECT_EQ(images.at('B')->dirtyCount(), 1);
}

TEST_F(SharedTargets, TargetsAreSyncedBeforeTheirCopiesAreTaken) {
  // Two images that read each other: each is read from a copy, taken of its current contents.
  const auto images = makeImages("");
  auto input = setOf(images, "AB");
  auto right = setOf(images, "BA");
  std::vector<std::string> syncsAndCopies;
  {
    Testing::ImageCallRecord record;
    assign(Operation::Minus, *input, *input, *right);
    for (const std::string& call : namedCalls(record, {{images.at('A').get(), "A"}, {images.at('B').get(), "B"}}))
      if (call == "A.syncMem" || call == "B.syncMem" || call == "A.clone" || call == "B.clone")
        syncsAndCopies.push_back(call);
  }
  const auto isSync = [](const std::string& call) { return call.find(".syncMem") != std::string::npos; };
  EXPECT_EQ(std::count_if(syncsAndCopies.begin(), syncsAndCopies.end(), isSync), 2)
      << ::testing::PrintToString(syncsAndCopies);
  EXPECT_EQ(syncsAndCopies.size(), 4u) << ::testing::PrintToString(syncsAndCopies);
  EXPECT_TRUE(std::is_partitioned(syncsAndCopies.begin(), syncsAndCopies.end(), isSync))
      << "a copy taken before a sync: " << ::testing::PrintToString(syncsAndCopies);
}

using GpuCopies = AssignmentTest;

TEST_F(GpuCopies, GraphicsPathImagesAreAskedOnlyForTheirBuffersAddressesAndNothingIsCopiedBack) {
  // To see which images share a buffer, every image is asked for its CPU copy's address (`mem()`),
  // which copies nothing back, also where a GPU copy is newer. Images whose attempts are accepted
  // and that share no buffer are asked for nothing else.
  struct Case {
    const char* name;
    const char* input;  ///< target and left operand set
    const char* right;
    Operation op;
    const char* graphics;  ///< the images with a GPU copy, whose graphics attempt accepts
    const char* newer;  ///< of those, the images whose GPU copy is newer than their CPU copy
  };
  const Case cases[] = {
      {"every image on the graphics path, one at two indices", "ABA", "C", Operation::ScalarAdd, "AB", ""},
      {"every image on the graphics path, one at two indices, GPU copies newer", "ABA", "C", Operation::ScalarAdd,
       "AB", "AB"},
      {"the right operand's GPU copy newer", "AB", "CD", Operation::Minus, "ABCD", "CD"},
      {"one image of two on the graphics path, beside a shared right operand, its GPU copy newer", "AB", "C",
       Operation::Minus, "A", "A"},
      {"one image in the target set, GPU copy newer", "A", "A", Operation::Minus, "A", "A"},
  };
  for (const Case& c : cases) {
    GL::Testing::resetAssignGl();
    answerGraphicsAttempts(Attempt::Accepts);
    const auto images = makeImages(c.graphics, c.newer);
    std::map<const SharedImage*, std::string> names;
    for (const char* name = c.graphics; *name != '\0'; ++name) names[images.at(*name).get()] = std::string(1, *name);
    auto input = setOf(images, c.input);
    auto right = setOf(images, c.right);
    std::vector<std::string> calls;
    {
      Testing::ImageCallRecord record;
      assign(c.op, *input, *input, *right);
      for (const std::string& call : namedCalls(record, names))
        if (call.compare(0, 6, "other.") != 0 && call.find(".mem") == std::string::npos) calls.push_back(call);
    }
    EXPECT_EQ(calls, std::vector<std::string>()) << c.name;
    EXPECT_EQ(copyBacks(images), 0) << c.name;
    int targets = 0;  // distinct images of the target set with GPU copies
    for (const char* name = c.input; *name != '\0'; ++name)
      targets += std::strchr(c.input, *name) == name && std::strchr(c.graphics, *name) != nullptr ? 1 : 0;
    EXPECT_EQ(GL::Testing::assignGlCalls(), targets) << c.name;
  }
}

TEST_F(GpuCopies, AChainOfGraphicsComputesOnUnsharedImagesCopiesNothingBack) {
  // Each compute leaves its targets' GPU copies newer; the next reads them as operands.
  answerGraphicsAttempts(Attempt::Accepts);
  const auto images = makeImages("ABCD");
  auto ab = setOf(images, "AB");
  auto cd = setOf(images, "CD");
  auto a = setOf(images, "A");
  const std::vector<float> a0 = pixels<float>(*images.at('A'));
  const std::vector<float> c0 = pixels<float>(*images.at('C'));
  std::map<char, int> cpuCopiesAsked;  // before: making 'a' and 'b' asked A and B once
  for (const auto& [name, image] : images) cpuCopiesAsked[name] = image->sharedMemCount();
  assign(Operation::Minus, *ab, *ab, *cd);  // A = A - C
  assign(Operation::Add, *cd, *cd, *ab);    // C = C + A
  assign(Operation::Mult, *ab, *ab, *ab);   // A = A * A
  assign(Operation::ScalarAdd, *a, *a, *a);  // A = A + 1.5
  assign(Operation::Minus, *cd, *cd, *a);   // C = C - A, the one image of the right set for both
  EXPECT_EQ(GL::Testing::assignGlCalls(), 9);
  for (const auto& [name, image] : images) {
    EXPECT_EQ(image->copyBackCount(), 0) << "image " << name;
    EXPECT_EQ(image->syncCount(), 0) << "image " << name;
    EXPECT_EQ(image->sharedMemCount(), cpuCopiesAsked[name]) << "image " << name;
  }
  // The values are there: the CPU copies, made current now, hold what the CPU would compute.
  const std::vector<float> resultA = pixels<float>(*images.at('A'));
  const std::vector<float> resultC = pixels<float>(*images.at('C'));
  for (size_t k = 0; k < a0.size(); ++k) {
    const float a1 = a0[k] - c0[k];
    const float c1 = c0[k] + a1;
    const float a2 = static_cast<float>(static_cast<double>(a1) * a1 + 1.5);
    ASSERT_FLOAT_EQ(resultA[k], a2) << "element " << k;
    ASSERT_FLOAT_EQ(resultC[k], c1 - a2) << "element " << k;
  }
}

TEST_F(GpuCopies, AnImageOutsideTheTargetSetOverATargetsBufferIsMadeCurrentFirstAndMarkedChangedWithIt) {
  // `a` is a target over the buffer of A, an operand with a newer GPU copy. A is made current
  // before `a` is written, so that no later copy back overwrites the result, and is marked
  // changed with `a`: its GPU copy is refreshed from the buffer before it is next read.
  for (Attempt answer : kAnswers) {
    answerGraphicsAttempts(answer);
    const auto images = makeImages("AB", "A");
    const std::vector<float> newerA = pixels<float>(*makeImages("AB", "A").at('A'));
    const std::vector<float> c = pixels<float>(*images.at('C'));
    auto input = setOf(images, "aB");
    auto right = setOf(images, "CA");
    assign(Operation::Add, *input, *input, *right);
    EXPECT_EQ(images.at('A')->dirtyCount(), 1) << attemptName(answer);
    EXPECT_EQ(images.at('A')->copyState(), SharedImage::CopyState::CpuNewer) << attemptName(answer);
    const std::vector<float> resultA = pixels<float>(*images.at('A'));
    const std::vector<float> resulta = pixels<float>(*images.at('a'));
    for (size_t k = 0; k < c.size(); ++k) {
      ASSERT_EQ(resulta[k], newerA[k] + c[k]) << attemptName(answer) << ", element " << k;
      ASSERT_EQ(resultA[k], resulta[k]) << attemptName(answer) << ", element " << k;
    }
  }
}

/// A selected target image that the target set also holds at an index outside the selection.
struct UnselectedTargetCase {
  const char* name;
  const char* input;  ///< the target set and the left operand set
  const char* right;
  std::vector<int> selected;
  Operation op;
  const char* gpuCopies;  ///< the images with a GPU copy
  Attempt attempt;  ///< how the host answers their graphics attempts
  std::string message;
  const char* gpuNewer = "";  ///< images whose GPU copy is newer than their CPU copy
};

std::string caseName(const UnselectedTargetCase& c) {
  return std::string(c.name) + attemptName(c.attempt) + newerName(c.gpuNewer);
}

void PrintTo(const UnselectedTargetCase& c, std::ostream* os) { *os << caseName(c); }

class UnselectedTargets : public AssignmentTest, public ::testing::WithParamInterface<UnselectedTargetCase> {};

TEST_P(UnselectedTargets, AreRefusedInPlaceBeforeAnyWriteAndKeptIntoACopy) {
  const UnselectedTargetCase& c = GetParam();
  answerGraphicsAttempts(c.attempt);
  const auto isSelected = [&](int i) { return std::find(c.selected.begin(), c.selected.end(), i) != c.selected.end(); };
  {
    // Into a copy: the selected images change, the others keep their contents.
    const auto images = makeImages(c.gpuCopies, c.gpuNewer);
    auto input = setOf(images, c.input);
    input->setSelection(Selection(c.selected));
    auto right = setOf(images, c.right);
    std::unique_ptr<SharedImageSet> copy = input->clone();
    const auto before = snapshot(*copy);
    assign(c.op, *copy, *input, *right);
    const auto after = snapshot(*copy);
    for (int i = 0; i < copy->size(); ++i) {
      EXPECT_EQ(after[static_cast<size_t>(i)] != before[static_cast<size_t>(i)], isSelected(i))
          << "into a copy, image " << i;
      EXPECT_EQ(copy->get(i)->dirtyCount(), isSelected(i) ? 1 : 0) << "into a copy, image " << i;
    }
  }
  // In place: one image cannot both change and keep its contents. What the set shows without the
  // compute: the same images, read in the same order (which makes their CPU copies current).
  const auto images = makeImages(c.gpuCopies, c.gpuNewer);
  auto input = setOf(images, c.input);
  input->setSelection(Selection(c.selected));
  auto right = setOf(images, c.right);
  const auto before = snapshot(*setOf(makeImages(c.gpuCopies, c.gpuNewer), c.input));
  const int pools = Threading::ThreadPool::poolsCreated();
  try {
    assign(c.op, *input, *input, *right);
    ADD_FAILURE() << "no exception in place";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), c.message);
  }
  EXPECT_EQ(copyBacks(images), 0) << "made current before the refusal";
  EXPECT_EQ(snapshot(*input), before);
  for (const auto& [name, image] : images) EXPECT_EQ(image->dirtyCount(), 0) << "image " << name;
  EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools);
  // The copy has no GPU copies: every attempt counted was made in place.
  EXPECT_EQ(GL::Testing::assignGlCalls(), 0) << "graphics attempts before the refusal";
}

/// The refusal of image i's target, also image j of the target set, which is not selected.
std::string unselectedMessage(int i, int j) {
  return "Image set assignment: image " + std::to_string(i) + ": the target image is also image " + std::to_string(j) +
         " of the target set, which is not selected; an image outside the selection keeps its contents";
}

const UnselectedTargetCase kUnselectedTargetCases[] = {
    {"SameImageAtAnUnselectedIndex", "AA", "C", {1}, Operation::ScalarAdd, "", Attempt::None, unselectedMessage(1, 0)},
    {"SecondImageOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "", Attempt::None,
     unselectedMessage(0, 1)},
    // A target with a GPU copy over that buffer is computed on the CPU, whatever its attempt would
    // answer and whichever copy is newer: refused before any attempt.
    {"SecondImageOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "A", Attempt::Declines,
     unselectedMessage(0, 1)},
    {"SecondImageOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "A", Attempt::Accepts,
     unselectedMessage(0, 1)},
    {"SecondImageOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "A", Attempt::Declines,
     unselectedMessage(0, 1), "A"},
    {"SecondImageOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "A", Attempt::Accepts,
     unselectedMessage(0, 1), "A"},
    {"SecondImageWithAGpuCopyOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "Aa",
     Attempt::Declines, unselectedMessage(0, 1)},
    {"SecondImageWithAGpuCopyOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "Aa",
     Attempt::Accepts, unselectedMessage(0, 1)},
    {"SecondImageWithAGpuCopyOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "Aa",
     Attempt::Accepts, unselectedMessage(0, 1), "a"},
    {"ImageSelectedTwiceAndUnselectedOnce", "ABAA", "C", {0, 1, 2}, Operation::Minus, "", Attempt::None,
     unselectedMessage(0, 3)},
    {"SameImageAtAnUnselectedIndexOnTheCallingThread", "CAA", "C", {0, 2}, Operation::Negate, kEveryImage,
     Attempt::Declines, unselectedMessage(2, 1)},
    {"SameImageAtAnUnselectedIndexOnTheCallingThread", "CAA", "C", {0, 2}, Operation::Negate, kEveryImage,
     Attempt::Accepts, unselectedMessage(2, 1)},
};

INSTANTIATE_TEST_SUITE_P(Patterns, UnselectedTargets, ::testing::ValuesIn(kUnselectedTargetCases),
                         [](const auto& info) { return caseName(info.param); });

TEST_F(SharedTargets, ATargetWhoseBufferASecondSelectedImageSharesIsWrittenOnceOnTheCpu) {
  // A and a second image over its buffer, both selected with the same operands: the buffer takes
  // the result once, on the CPU, whatever an attempt would answer, and both images see it at once
  // and are marked changed (a GPU copy is refreshed from the CPU copy when next read). Two GPU
  // copies over one buffer are marked once more when they are made current before the plan:
  // either may hold other values than the buffer then.
  for (const char* gpuCopies : {"A", "Aa"})
    for (Attempt answer : kAnswers) {
      const std::string what = std::string("GPU copies ") + gpuCopies + ", " + attemptName(answer);
      GL::Testing::resetAssignGl();
      answerGraphicsAttempts(answer);
      const auto images = makeImages(gpuCopies);
      auto input = setOf(images, "Aa");
      auto right = setOf(images, "C");
      const std::vector<float> a = pixels<float>(*images.at('A'));
      const std::vector<float> c = pixels<float>(*images.at('C'));
      assign(Operation::Add, *input, *input, *right);
      EXPECT_EQ(GL::Testing::assignGlCalls(), 0) << what;
      for (char name : {'A', 'a'}) {
        SharedImage& image = *images.at(name);
        EXPECT_EQ(image.dirtyCount(), std::strlen(gpuCopies) == 2 ? 2 : 1) << what << ", image " << name;
        EXPECT_NE(image.copyState(), SharedImage::CopyState::GpuNewer) << what << ", image " << name;
      }
      const std::vector<float> result = pixels<float>(*images.at('a'));
      for (size_t k = 0; k < a.size(); ++k) ASSERT_EQ(result[k], a[k] + c[k]) << what << ", element " << k;
    }
}

}  // namespace
}  // namespace AssignmentTests
}  // namespace Sorvantel
}  // namespace Tessvane
