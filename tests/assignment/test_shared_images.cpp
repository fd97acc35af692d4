// Sets that share images: an in-place assignment gives, bit for bit, what the same assignment
// gives into a copy of the target set, whatever images the target and operand sets share; where
// one image would have to hold two results, or change and keep its contents, it is refused before
// any write. The same with GPU copies whose graphics attempts decline, in either order of the
// calling thread and the tasks, and whether their attempts accept or decline: a target with a GPU
// copy whose CPU buffer another image of the target set shares is computed on the CPU. And what
// the plan asks of the host: targets synced before copies of them are taken, graphics-path images
// asked for their buffers' addresses only, and not at all when their GPU copy is newer.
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

/// Images 'A' to 'D' of distinct contents; 'a' and 'b' are second images over A's and B's CPU
/// buffers. The images named in `gpuCopies` have a GPU copy.
std::map<char, std::shared_ptr<SharedImage>> makeImages(const std::string& gpuCopies) {
  std::map<char, std::shared_ptr<SharedImage>> images;
  for (char name : {'A', 'B', 'C', 'D'}) {
    const float start = 0.5f + 0.25f * static_cast<float>(name - 'A');
    images[name] = makeImage<float>(kW, kH, kS, 1, ramp<float>(kW * kH * kS, start, 0.001f));
  }
  images['a'] = std::make_shared<SharedImage>(images['A']->sharedMem());
  images['b'] = std::make_shared<SharedImage>(images['B']->sharedMem());
  for (char name : gpuCopies) images.at(name)->attachGl(std::make_shared<GlImage>());
  return images;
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
};

/// The row's answer: with images named in `declining`, "GpuDeclinesFor" and their names.
std::string answerName(const SharingCase& c) {
  return *c.declining != '\0' ? std::string("GpuDeclinesFor") + c.declining : attemptName(c.attempt);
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
    const auto images = makeImages(c.gpuCopies);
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

/// `scenario` as it is, and with a GPU copy on the images `gpuCopies` names, once per answer.
void withAndWithoutGpuCopies(std::vector<SharingCase>& cases, const SharingCase& scenario, const char* gpuCopies) {
  cases.push_back(scenario);
  for (Attempt answer : kAnswers) {
    SharingCase onGpu = scenario;
    onGpu.gpuCopies = gpuCopies;
    onGpu.attempt = answer;
    cases.push_back(onGpu);
  }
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
};

void PrintTo(const TwoResultsCase& c, std::ostream* os) { *os << c.name << " " << attemptName(c.attempt); }

class TwoResultsForOneImage : public AssignmentTest, public ::testing::WithParamInterface<TwoResultsCase> {};

TEST_P(TwoResultsForOneImage, AreRefusedBeforeAnyWriteWhateverTheAttemptsAnswer) {
  const TwoResultsCase& c = GetParam();
  answerGraphicsAttempts(c.attempt);
  const auto images = makeImages(c.gpuCopies);
  auto input = setOf(images, c.input);
  auto right = setOf(images, c.right);
  const auto before = snapshot(*input);
  const int pools = Threading::ThreadPool::poolsCreated();
  try {
    assign(Operation::Add, *input, *input, *right);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  // No attempt either: an accepted one would have written a GPU copy, which the snapshot (it
  // makes every CPU copy current) would show.
  EXPECT_EQ(GL::Testing::assignGlCalls(), 0);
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
};

INSTANTIATE_TEST_SUITE_P(Patterns, TwoResultsForOneImage, ::testing::ValuesIn(kTwoResultsCases),
                         [](const auto& info) { return std::string(info.param.name) + attemptName(info.param.attempt); });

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

/// Makes the image's GPU copy newer than its CPU copy (the same values, written on the GL side).
void makeGpuCopyNewer(SharedImage& image) {
  ASSERT_TRUE(image.writeGl(*image.clone()->mem()));
  ASSERT_EQ(image.copyState(), SharedImage::CopyState::GpuNewer);
}

TEST_F(SharedTargets, GraphicsPathImagesAreAskedOnlyForTheirBuffersAndNotWhenTheirGpuCopyIsNewer) {
  // To see whether another image of the target set shares its buffer, a graphics-path target is
  // asked for its CPU copy's address, which copies nothing back; one whose GPU copy is newer is
  // not asked at all. A right operand's leaf asks its image for its CPU copy when it is made, on
  // either path: the graphics-path images here are targets and left operands only.
  struct Case {
    const char* name;
    const char* input;  ///< target and left operand set
    const char* right;
    Operation op;
    const char* graphics;  ///< the images with a GPU copy, whose graphics attempt accepts
    bool newer;  ///< their GPU copies newer than their CPU copies
    std::vector<std::string> calls;  ///< on the graphics-path images, in any order
  };
  const Case cases[] = {
      {"every image on the graphics path, one at two indices", "ABA", "C", Operation::ScalarAdd, "AB", false,
       {"A.mem", "B.mem"}},
      {"every image on the graphics path, GPU copies newer", "ABA", "C", Operation::ScalarAdd, "AB", true, {}},
      {"one image of two on the graphics path, beside a shared right operand", "AB", "C", Operation::Minus, "A",
       false, {"A.mem"}},
      {"one image of two on the graphics path, its GPU copy newer", "AB", "C", Operation::Minus, "A", true, {}},
      {"one image in the target set: nothing to share", "A", "C", Operation::Minus, "A", false, {}},
  };
  for (const Case& c : cases) {
    GL::Testing::resetAssignGl();
    answerGraphicsAttempts(Attempt::Accepts);
    const auto images = makeImages("");
    std::map<const SharedImage*, std::string> names;
    for (const char* name = c.graphics; *name != '\0'; ++name) {
      SharedImage& image = *images.at(*name);
      image.attachGl(std::make_shared<GlImage>());
      if (c.newer) makeGpuCopyNewer(image);
      names[&image] = std::string(1, *name);
    }
    auto input = setOf(images, c.input);
    auto right = setOf(images, c.right);
    std::vector<std::string> calls;
    {
      Testing::ImageCallRecord record;
      assign(c.op, *input, *input, *right);
      for (const std::string& call : namedCalls(record, names))
        if (call.compare(0, 6, "other.") != 0) calls.push_back(call);
    }
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(GL::Testing::assignGlCalls(), static_cast<int>(std::strlen(c.graphics))) << c.name;
    EXPECT_EQ(input->get(0)->dirtyCount(), 0) << c.name;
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
  /// Graphics attempts made before the refusal: those that show a target's CPU buffer by declining.
  int attemptsBefore;
  const char* message;
  const char* gpuNewer = "";  ///< images whose GPU copy is made newer than their CPU copy first
};

void PrintTo(const UnselectedTargetCase& c, std::ostream* os) { *os << c.name << " " << attemptName(c.attempt); }

class UnselectedTargets : public AssignmentTest, public ::testing::WithParamInterface<UnselectedTargetCase> {};

TEST_P(UnselectedTargets, AreRefusedInPlaceBeforeAnyWriteAndKeptIntoACopy) {
  const UnselectedTargetCase& c = GetParam();
  answerGraphicsAttempts(c.attempt);
  const auto isSelected = [&](int i) { return std::find(c.selected.begin(), c.selected.end(), i) != c.selected.end(); };
  {
    // Into a copy: the selected images change, the others keep their contents.
    const auto images = makeImages(c.gpuCopies);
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
  // In place: one image cannot both change and keep its contents.
  const auto images = makeImages(c.gpuCopies);
  auto input = setOf(images, c.input);
  input->setSelection(Selection(c.selected));
  auto right = setOf(images, c.right);
  const auto before = snapshot(*input);  // makes every CPU copy current
  for (const char* name = c.gpuNewer; *name != '\0'; ++name) makeGpuCopyNewer(*images.at(*name));
  const int pools = Threading::ThreadPool::poolsCreated();
  try {
    assign(c.op, *input, *input, *right);
    ADD_FAILURE() << "no exception in place";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(snapshot(*input), before);
  for (const auto& [name, image] : images) EXPECT_EQ(image->dirtyCount(), 0) << "image " << name;
  EXPECT_EQ(Threading::ThreadPool::poolsCreated(), pools);
  // The copy has no GPU copies: every attempt counted was made in place.
  EXPECT_EQ(GL::Testing::assignGlCalls(), c.attemptsBefore) << "graphics attempts before the refusal";
}

const UnselectedTargetCase kUnselectedTargetCases[] = {
    {"SameImageAtAnUnselectedIndex", "AA", "C", {1}, Operation::ScalarAdd, "", Attempt::None, 0,
     "Image set assignment: image 1: the target image is also image 0 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    {"SecondImageOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "", Attempt::None, 0,
     "Image set assignment: image 0: the target image is also image 1 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    // A target with a GPU copy over that buffer is computed on the CPU, whatever its attempt would
    // answer: refused before any attempt.
    {"SecondImageOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "A", Attempt::Declines, 0,
     "Image set assignment: image 0: the target image is also image 1 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    {"SecondImageOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "A", Attempt::Accepts, 0,
     "Image set assignment: image 0: the target image is also image 1 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    {"SecondImageWithAGpuCopyOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "Aa",
     Attempt::Declines, 0,
     "Image set assignment: image 0: the target image is also image 1 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    {"SecondImageWithAGpuCopyOverTheBufferAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "Aa",
     Attempt::Accepts, 0,
     "Image set assignment: image 0: the target image is also image 1 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    // The target's GPU copy is newer, so its buffer is not asked for before its attempt: only a
    // declined attempt shows it.
    {"SecondImageOverTheBufferOfANewerGpuCopyAtAnUnselectedIndex", "Aa", "C", {0}, Operation::Add, "A",
     Attempt::Declines, 1,
     "Image set assignment: image 0: the target image is also image 1 of the target set, which is not selected; an "
     "image outside the selection keeps its contents",
     "A"},
    {"ImageSelectedTwiceAndUnselectedOnce", "ABAA", "C", {0, 1, 2}, Operation::Minus, "", Attempt::None, 0,
     "Image set assignment: image 0: the target image is also image 3 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    {"SameImageAtAnUnselectedIndexOnTheCallingThread", "CAA", "C", {0, 2}, Operation::Negate, kEveryImage,
     Attempt::Declines, 0,
     "Image set assignment: image 2: the target image is also image 1 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
    {"SameImageAtAnUnselectedIndexOnTheCallingThread", "CAA", "C", {0, 2}, Operation::Negate, kEveryImage,
     Attempt::Accepts, 0,
     "Image set assignment: image 2: the target image is also image 1 of the target set, which is not selected; an "
     "image outside the selection keeps its contents"},
};

INSTANTIATE_TEST_SUITE_P(Patterns, UnselectedTargets, ::testing::ValuesIn(kUnselectedTargetCases),
                         [](const auto& info) { return std::string(info.param.name) + attemptName(info.param.attempt); });

TEST_F(SharedTargets, ATargetWhoseBufferASecondSelectedImageSharesIsWrittenOnceOnTheCpu) {
  // A and a second image over its buffer, both selected with the same operands: the buffer takes
  // the result once, on the CPU, whatever an attempt would answer, and both images see it at once
  // and are marked changed (a GPU copy is refreshed from the CPU copy when next read).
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
        EXPECT_EQ(image.dirtyCount(), 1) << what << ", image " << name;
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
