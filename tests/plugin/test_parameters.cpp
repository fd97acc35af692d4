// Parameters of the arithmetic algorithm: the evaluation text and visibility per mode, change
// signals, mode labels, and what the algorithm writes into Properties.
#include "SharedImageArithmeticAlgorithm.h"

#include <tessvane/core/Properties.h>

#include "fixtures/ImageFixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Tessvane {
namespace {

using Mode = SharedImageArithmeticAlgorithm::Mode;
using Attributes = std::vector<PropertiesDetail::Attribute>;

// Mode labels when there is no right-hand set, listed in the order of the mode numbers 0 to 7, as
// the mode table below checks them (0 adds, 5 negates, 7 swizzles).
const char kAllLabels[] =
    "BinaryAdd, BinaryMinus, BinaryMult, BinaryDivide, BinaryPow, UnaryMinus, UnaryAbs, UnaryChannelSwizzle";
// With a right-hand set only the binary modes 0 to 4 are offered, so the label list stops after
// BinaryPow.
const char kBinaryLabels[] = "BinaryAdd, BinaryMinus, BinaryMult, BinaryDivide, BinaryPow";

/// Counts emissions of a signal; the counter lives as long as the slot.
template <typename Signal>
std::shared_ptr<int> countEmissions(Signal& signal) {
  // The slot's lambda holds a copy of the shared pointer, so the count stays valid while the
  // signal keeps the slot, and the test reads it through the returned pointer.
  auto counter = std::make_shared<int>(0);
  signal.connect([counter] { ++*counter; });
  return counter;
}

/// An input set of two four-channel float images and, optionally, a one-image right-hand set.
struct Sets {
  // Each input image is 2×1×1 with four channels, so the ramp of 8 values fills it exactly;
  // without a right-hand side, right stays null and tests pass right.get() as a null set.
  explicit Sets(bool withRightHandSide) {
    input = Fixtures::makeSet({Fixtures::makeImage<float>(2, 1, 1, 4, Fixtures::ramp<float>(8)),
                               Fixtures::makeImage<float>(2, 1, 1, 4, Fixtures::ramp<float>(8))});
    if (withRightHandSide) right = Fixtures::makeSet({Fixtures::makeImage<unsigned char>(2, 1, 1, 4, Fixtures::ramp<unsigned char>(8))});
  }
  std::unique_ptr<SharedImageSet> input;
  std::unique_ptr<SharedImageSet> right;
};

// Gives "<unset>" when the attribute is missing, so an absent attribute fails a comparison with
// "true" or "false" instead of matching one of them.
std::string hidden(const ParameterBase& p) { return p.attribute("hidden").value_or("<unset>"); }

// Configures with a Properties holding only "mode", so every other parameter keeps its value
// across the call.
void setMode(SharedImageArithmeticAlgorithm& algorithm, int mode) {
  Properties p;
  p.setParam("mode", mode);
  algorithm.configure(&p);
}

// Without a right-hand set the text uses the scalar uniform scalarf0, the scalar is shown and the
// channel list is hidden, since the default mode is BinaryAdd.
TEST(Parameters, InitialStateWithoutRightHandSet) {
  Sets sets(false);
  SharedImageArithmeticAlgorithm algorithm(*sets.input, nullptr);
  EXPECT_EQ(algorithm.p_mode.value(), SharedImageArithmeticAlgorithm::BinaryAdd);
  EXPECT_FALSE(algorithm.p_inPlace.value());
  EXPECT_FLOAT_EQ(algorithm.p_rightHandSide.value(), 1.0f);
  EXPECT_EQ(algorithm.p_channelIndices.value(), (std::vector<unsigned long>{0, 1, 2, 3}));
  EXPECT_NE(algorithm.p_evalString.value().find(")+("), std::string::npos) << algorithm.p_evalString.value();
  EXPECT_NE(algorithm.p_evalString.value().find("scalarf0"), std::string::npos);
  EXPECT_EQ(algorithm.p_evalString.attribute("read-only"), std::optional<std::string>("true"));
  EXPECT_EQ(hidden(algorithm.p_rightHandSide), "false");
  EXPECT_EQ(hidden(algorithm.p_channelIndices), "true");
  EXPECT_EQ(algorithm.p_mode.attribute("values"), std::optional<std::string>(kAllLabels));
  EXPECT_EQ(algorithm.status(), Algorithm::NotComputed);
}

// With a right-hand set the text combines two images and names no scalar uniform, and the scalar
// parameter is hidden.
TEST(Parameters, InitialStateWithRightHandSet) {
  Sets sets(true);
  SharedImageArithmeticAlgorithm algorithm(*sets.input, sets.right.get());
  EXPECT_NE(algorithm.p_evalString.value().find(")+("), std::string::npos) << algorithm.p_evalString.value();
  EXPECT_EQ(algorithm.p_evalString.value().find("scalarf"), std::string::npos);
  EXPECT_EQ(hidden(algorithm.p_rightHandSide), "true");
  EXPECT_EQ(hidden(algorithm.p_channelIndices), "true");
  EXPECT_EQ(algorithm.p_mode.attribute("values"), std::optional<std::string>(kBinaryLabels));
}

// scalarVisible and channelsVisible are the expected states of the rightHandSide and
// channelIndices parameters, checked through their "hidden" attribute.
struct ModeCase {
  int mode;
  bool withRightHandSide;
  const char* marker;  ///< text the evaluation text holds; null: the text is empty
  const char* absent;  ///< text it must not hold; null: no such check
  bool scalarVisible;
  bool channelsVisible;
};

// Example: mode -1 without a right-hand set gives "ScalarModeMinus1", and mode 3 with one gives
// "ImageMode3"; the minus sign is spelled out because test names may hold only letters, digits and
// underscores.
std::string modeCaseName(const ModeCase& c) {
  return std::string(c.withRightHandSide ? "Image" : "Scalar") + "Mode" +
         (c.mode < 0 ? "Minus" + std::to_string(-c.mode) : std::to_string(c.mode));
}

void PrintTo(const ModeCase& c, std::ostream* os) { *os << modeCaseName(c); }

class ModeTable : public ::testing::TestWithParam<ModeCase> {};

// Out-of-range modes such as -1 and 8 are stored as given, as the check on p_mode shows, and they
// yield an empty text.
TEST_P(ModeTable, EvalStringAndVisibility) {
  const ModeCase& c = GetParam();
  Sets sets(c.withRightHandSide);
  SharedImageArithmeticAlgorithm algorithm(*sets.input, sets.right.get());
  setMode(algorithm, c.mode);
  EXPECT_EQ(static_cast<int>(algorithm.p_mode.value()), c.mode);
  const std::string& text = algorithm.p_evalString.value();
  // A null marker covers the out-of-range modes and, with a right-hand set, the unary modes 5 to
  // 7.
  if (c.marker == nullptr)
    EXPECT_EQ(text, "");
  else
    EXPECT_TRUE(!text.empty() && text.find(c.marker) != std::string::npos) << text;
  if (c.absent != nullptr) {
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
  }
  EXPECT_EQ(hidden(algorithm.p_rightHandSide), c.scalarVisible ? "false" : "true");
  EXPECT_EQ(hidden(algorithm.p_channelIndices), c.channelsVisible ? "false" : "true");
  // The labels depend on the sets only, never on the mode.
  EXPECT_EQ(algorithm.p_mode.attribute("values"),
            std::optional<std::string>(c.withRightHandSide ? kBinaryLabels : kAllLabels));
}

// Only mode 7 shows the channel list, both with and without a right-hand set, even where its text
// is empty; the scalar is shown only for binary modes without a right-hand set.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTable,
    ::testing::Values(
        // Scalar right operand.
        ModeCase{0, false, ")+(scalarf0", nullptr, true, false}, ModeCase{1, false, ")-(scalarf0", nullptr, true, false},
        ModeCase{2, false, ")*(scalarf0", nullptr, true, false},
        ModeCase{3, false, ")/(scalarf0", "length(", true, false},  // plain division
        ModeCase{4, false, "pow((", nullptr, true, false}, ModeCase{5, false, "-(", "scalarf", false, false},
        ModeCase{6, false, "abs(", "scalarf", false, false}, ModeCase{7, false, ").xyzw", "scalarf", false, true},
        ModeCase{-1, false, nullptr, nullptr, false, false}, ModeCase{8, false, nullptr, nullptr, false, false},
        // Image right operand.
        ModeCase{0, true, ")+(", "scalarf", false, false}, ModeCase{1, true, ")-(", "scalarf", false, false},
        ModeCase{2, true, ")*(", "scalarf", false, false},
        ModeCase{3, true, "float(length(", "scalarf", false, false},  // zero-guarded division
        ModeCase{4, true, "pow((", "scalarf", false, false}, ModeCase{5, true, nullptr, nullptr, false, false},
        ModeCase{6, true, nullptr, nullptr, false, false}, ModeCase{7, true, nullptr, nullptr, false, true},
        ModeCase{-1, true, nullptr, nullptr, false, false}, ModeCase{8, true, nullptr, nullptr, false, false}),
    [](const auto& info) { return modeCaseName(info.param); });

// Channel indices map 0 to x, 1 to y, 2 to z and 3 to w; the list {2, 0} therefore gives ").zx",
// while the default {0, 1, 2, 3} gives ").xyzw".
TEST(Parameters, SwizzleTextFollowsTheChannelList) {
  Sets sets(false);
  SharedImageArithmeticAlgorithm algorithm(*sets.input, nullptr);
  setMode(algorithm, SharedImageArithmeticAlgorithm::UnaryChannelSwizzle);
  const std::string full = algorithm.p_evalString.value();
  EXPECT_FALSE(full.empty());
  Properties p;
  p.setParam("channelIndices", std::vector<unsigned long>{2, 0});
  algorithm.configure(&p);
  EXPECT_NE(algorithm.p_evalString.value(), full);
  EXPECT_NE(algorithm.p_evalString.value().find(").zx"), std::string::npos) << algorithm.p_evalString.value();
}

// Parameter signals fire only when a value really changes, whereas configuredSignal fires once for
// every configure call.
TEST(Parameters, NoChangeSignalForAnUnchangedValue) {
  Sets sets(false);
  SharedImageArithmeticAlgorithm algorithm(*sets.input, nullptr);
  auto modeChanges = countEmissions(algorithm.p_mode.changedSignal);
  auto scalarChanges = countEmissions(algorithm.p_rightHandSide.changedSignal);
  auto listChanges = countEmissions(algorithm.p_channelIndices.changedSignal);
  auto textChanges = countEmissions(algorithm.p_evalString.changedSignal);
  auto configured = countEmissions(algorithm.configuredSignal);

  Properties same;
  same.setParam("mode", 0);
  same.setParam("rightHandSide", 1.0f);
  same.setParam("channelIndices", std::vector<unsigned long>{0, 1, 2, 3});
  algorithm.configure(&same);
  EXPECT_EQ(*modeChanges, 0);
  EXPECT_EQ(*scalarChanges, 0);
  EXPECT_EQ(*listChanges, 0);
  EXPECT_EQ(*textChanges, 0);
  EXPECT_EQ(*configured, 1);

  // A new scalar changes the text once; a new list changes no text while the mode is binary.
  Properties other;
  // The list {0, 1, 2} differs from the default of four indices, so its signal fires once.
  other.setParam("rightHandSide", 2.0f);
  other.setParam("channelIndices", std::vector<unsigned long>{0, 1, 2});
  algorithm.configure(&other);
  EXPECT_EQ(*scalarChanges, 1);
  EXPECT_EQ(*listChanges, 1);
  EXPECT_EQ(*textChanges, 0) << "the uniform's value is not part of the text";
  EXPECT_EQ(*configured, 2);

  // Switching the mode from BinaryAdd to BinaryMinus changes the operator in the text, firing both
  // the mode signal and the text signal once.
  setMode(algorithm, SharedImageArithmeticAlgorithm::BinaryMinus);
  EXPECT_EQ(*modeChanges, 1);
  EXPECT_EQ(*textChanges, 1);

  // No parameter changes here, but the configured signal still fires, taking its count from 2 to
  // 3.
  algorithm.configure(nullptr);
  EXPECT_EQ(*configured, 3) << "a null Properties is ignored";
}

// Keys come out with evalString first and channelIndices last; each key carries its value, its
// default, its type and its attributes.
TEST(Parameters, ConfigurationWritesEveryParameterInOrder) {
  Sets sets(false);
  SharedImageArithmeticAlgorithm algorithm(*sets.input, nullptr);
  Properties p;
  algorithm.configuration(&p);
  EXPECT_EQ(p.keys(), (std::vector<std::string>{"evalString", "inPlace", "mode", "rightHandSide", "channelIndices"}));

  int mode = -1, modeDefault = -1;
  EXPECT_TRUE(p.param("mode", mode));
  EXPECT_TRUE(p.paramDefault("mode", modeDefault));
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(modeDefault, 0);
  EXPECT_EQ(p.paramType("mode"), 8);
  EXPECT_EQ(p.paramAttributes("mode"), std::optional<Attributes>(Attributes{{"values", kAllLabels}}));

  // The default of the channel list equals its value here because nothing has configured the
  // algorithm yet.
  std::vector<unsigned long> list, listDefault;
  EXPECT_TRUE(p.param("channelIndices", list));
  EXPECT_TRUE(p.paramDefault("channelIndices", listDefault));
  EXPECT_EQ(list, (std::vector<unsigned long>{0, 1, 2, 3}));
  EXPECT_EQ(listDefault, (std::vector<unsigned long>{0, 1, 2, 3}));
  EXPECT_EQ(p.paramType("channelIndices"), 0);
  EXPECT_EQ(p.paramAttributes("channelIndices"), std::optional<Attributes>(Attributes{{"hidden", "true"}}));

  // inPlace is written with an empty attribute list, not with a missing one, so the comparison
  // holds an empty optional value.
  EXPECT_EQ(p.paramAttributes("evalString"), std::optional<Attributes>(Attributes{{"read-only", "true"}}));
  EXPECT_EQ(p.paramAttributes("inPlace"), std::optional<Attributes>(Attributes{}));
  EXPECT_EQ(p.paramAttributes("rightHandSide"), std::optional<Attributes>(Attributes{{"hidden", "false"}}));
  std::string text;
  EXPECT_TRUE(p.param("evalString", text));
  EXPECT_EQ(text, algorithm.p_evalString.value());

  // What was written configures another algorithm to the same state.
  p.setParam("mode", 7);
  // Reading back the written Properties with mode set to 7 reaches UnaryChannelSwizzle, and the
  // channel list becomes visible in the other algorithm.
  SharedImageArithmeticAlgorithm other(*sets.input, nullptr);
  other.configure(&p);
  EXPECT_EQ(other.p_mode.value(), SharedImageArithmeticAlgorithm::UnaryChannelSwizzle);
  EXPECT_EQ(hidden(other.p_channelIndices), "false");

  // A null Properties is skipped without writing anything.
  algorithm.configuration(nullptr);  // ignored
}

// An input set without images gives an empty text, and so does an empty right-hand set beside a
// full input; the empty right-hand set does not fall back to the scalar operand.
TEST(Parameters, EmptySetsGiveAnEmptyText) {
  SharedImageSet empty;
  auto full = Fixtures::makeSet({Fixtures::makeImage<float>(1, 1, 1, 1, {1.f})});
  SharedImageArithmeticAlgorithm noImages(empty, nullptr);
  EXPECT_EQ(noImages.p_evalString.value(), "");
  SharedImageArithmeticAlgorithm emptyRight(*full, &empty);
  EXPECT_EQ(emptyRight.p_evalString.value(), "");
}

}  // namespace
}  // namespace Tessvane
