// Parameters and Configurable: when a value counts as changed, deprecated keys and their
// warning, what a parameter writes into Properties, registration and teardown.
#include <tessvane/core/Configurable.h>
#include <tessvane/core/Parameter.h>
#include <tessvane/core/Properties.h>
#include <tessvane/testing/LogCapture.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Tessvane {
namespace {

using Testing::LogCapture;
using Attributes = std::vector<PropertiesDetail::Attribute>;
using Indices = std::vector<unsigned long>;

// The fixed underlying type int lets the cases below hand the parameter numbers outside the three
// enumerators, such as 8 and -1, and compare the result as an int.
enum TestMode : int { First = 0, Second = 1, Third = 2 };

/// Counts emissions of a parameter's changed signal.
template <typename P>
int* countChanges(P& parameter) {
  // The slot holds its own copy of the shared pointer, so the int lives exactly as long as the
  // connection does. Callers read the returned pointer only while the parameter still exists,
  // because destroying the parameter releases its slots.
  auto counter = std::make_shared<int>(0);
  parameter.changedSignal.connect([counter] { ++*counter; });
  return counter.get();  // kept alive by the slot
}

// ---- change / no change, enumeration stored as int ----

struct ModeCase {
  const char* label;
  TestMode initial;
  std::optional<std::string> stored;  // text under "mode"; empty: key absent
  // This is the value after configure, read as an int.
  int expected;
  // This is how many times the changed signal should fire during that one configure.
  int emits;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.label; }

class ModeConfigure : public ::testing::TestWithParam<ModeCase> {};

// The value is replaced only when the stored text reads as a whole integer, and the signal fires
// only when the new value differs from the old one. For example, "same" starts at Second (1) and
// reads "1", so it gives 1 with no emission. "not_a_number" starts at Third and reads "two", so it
// stays 2 with no emission. No case, not even unreadable text, may leave a log entry.
TEST_P(ModeConfigure, EmitsOnlyOnRealChange) {
  const ModeCase& c = GetParam();
  LogCapture log;
  Parameter<TestMode> mode("mode", c.initial, First);
  int* changes = countChanges(mode);
  Properties p;
  // The missing_key case writes nothing, so configure finds no key at all, which is different from
  // finding empty text.
  if (c.stored) p.setParam("mode", *c.stored);
  mode.configure(&p);
  EXPECT_EQ(static_cast<int>(mode.value()), c.expected);
  EXPECT_EQ(*changes, c.emits);
  EXPECT_TRUE(log.entries().empty());
}

// The final lambda names each generated test after its label, so failures show "fraction" rather
// than an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeConfigure,
    ::testing::Values(ModeCase{"same", Second, std::string("1"), 1, 0},
                      ModeCase{"other", First, std::string("2"), 2, 1},
                      ModeCase{"outside_enumerators_high", First, std::string("8"), 8, 1},
                      ModeCase{"outside_enumerators_negative", First, std::string("-1"), -1, 1},
                      ModeCase{"missing_key", Third, std::nullopt, 2, 0},
                      ModeCase{"not_a_number", Third, std::string("two"), 2, 0},
                      ModeCase{"fraction", Third, std::string("1.5"), 2, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- change / no change, list of indices ----

struct IndicesCase {
  const char* label;
  // This list is written under the key and is also the value expected after configure, because
  // every list given here is readable.
  Indices stored;
  // The emission count is 0 only for an identical list.
  int emits;
};

void PrintTo(const IndicesCase& c, std::ostream* os) { *os << c.label; }

class IndicesConfigure : public ::testing::TestWithParam<IndicesCase> {};

// Lists count as equal only when they match element by element in order. A shorter list, a longer
// one, a changed element, a reordering (3,2,1,0) or the empty list each fire exactly once.
TEST_P(IndicesConfigure, ListsDifferByLengthOrElement) {
  const IndicesCase& c = GetParam();
  const Indices initial{0, 1, 2, 3};
  // The value and the default are both 0..3, so "same" matches the starting value.
  Parameter<Indices> indices("channelIndices", initial, initial);
  int* changes = countChanges(indices);
  Properties p;
  p.setParam("channelIndices", c.stored);
  indices.configure(&p);
  EXPECT_EQ(indices.value(), c.stored);
  EXPECT_EQ(*changes, c.emits);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndicesConfigure,
                         ::testing::Values(IndicesCase{"same", {0, 1, 2, 3}, 0},
                                           IndicesCase{"shorter", {0, 1, 2}, 1},
                                           IndicesCase{"longer", {0, 1, 2, 3, 4}, 1},
                                           IndicesCase{"same_length_other_element", {0, 1, 2, 4}, 1},
                                           IndicesCase{"reordered", {3, 2, 1, 0}, 1},
                                           IndicesCase{"empty", {}, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// An unreadable list is rejected as a whole and not partly applied. After each of the three
// attempts the value is still {0,1}, and the signal never fired.
TEST(IndicesConfigure, UnreadableListLeavesValue) {
  Parameter<Indices> indices("channelIndices", Indices{0, 1}, Indices{0, 1});
  int* changes = countChanges(indices);
  // "0 -1" has a negative entry for an unsigned type, "0 x" has a non-number, and "1.5" is a
  // fraction.
  for (const char* text : {"0 -1", "0 x", "1.5"}) {
    Properties p;
    p.setParam("channelIndices", text);
    indices.configure(&p);
    EXPECT_EQ(indices.value(), (Indices{0, 1})) << text;
  }
  EXPECT_EQ(*changes, 0);
}

// ---- the host's own value types: same contract ----

template <typename T>
struct Values;
// For each type, initial() and other() must differ, or the emission counts below would be
// meaningless.
template <>
struct Values<bool> {
  static bool initial() { return false; }
  static bool other() { return true; }
};
template <>
struct Values<float> {
  static float initial() { return 1.0f; }
  static float other() { return 0.1f; }
};
template <>
struct Values<std::string> {
  static std::string initial() { return ""; }
  // The space and the semicolon make the round trip cover text with separators inside one value.
  static std::string other() { return "a b;c"; }
};

template <typename T>
class HostValueParameter : public ::testing::Test {};
using HostValueTypes = ::testing::Types<bool, float, std::string>;
// The same test body runs once for each of bool, float and std::string.
TYPED_TEST_SUITE(HostValueParameter, HostValueTypes);

// A parameter already holding the value sees no change. The text written by another parameter's
// configuration is read back as the same value, and fires once even when applied twice. setValue
// follows the same rule, firing only on a real difference.
TYPED_TEST(HostValueParameter, ChangesOnceAndRoundTrips) {
  using V = Values<TypeParam>;
  // The source's value differs from the target's, while both share the same default.
  Parameter<TypeParam> source("key", V::other(), V::initial());
  Parameter<TypeParam> target("key", V::initial(), V::initial());
  int* changes = countChanges(target);

  Properties same;
  same.setParam("key", V::initial());
  target.configure(&same);
  EXPECT_EQ(*changes, 0);

  Properties written;
  source.configuration(&written);
  target.configure(&written);
  target.configure(&written);
  EXPECT_EQ(target.value(), V::other());
  EXPECT_EQ(*changes, 1);

  target.setValue(V::other());
  EXPECT_EQ(*changes, 1);
  target.setValue(V::initial());
  EXPECT_EQ(*changes, 2);
}

// ---- a number reaching a float parameter ----

/// The bits of a float, so that zeros of either sign and every NaN compare as what they are.
std::uint32_t bitsOf(float value) {
  std::uint32_t bits = 0;
  // memcpy reads the representation without breaking aliasing rules. Comparing these integers
  // tells +0 from -0, and a NaN compares equal to itself.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Half an ulp of the largest float above it: the first double that rounds to infinity.
constexpr double kFirstToInfinity = 0x1.ffffffp127;

struct DoubleToFloatCase {
  const char* label;
  double given;
  float expected;
};

void PrintTo(const DoubleToFloatCase& c, std::ostream* os) { *os << c.label; }

class DoubleToFloatParameter : public ::testing::TestWithParam<DoubleToFloatCase> {};

// The parameter must end up with the same float that static_cast gives, for both the value and the
// default written next to it. A finite double beyond the float range must arrive as an infinity of
// its sign.
TEST_P(DoubleToFloatParameter, ArrivesAsTheLanguageConvertsIt) {
  const DoubleToFloatCase& c = GetParam();
  // Within the range of floats (and for infinities and NaN) the conversion is defined: the
  // expected value must be what the compiler gives.
  if (!(std::fabs(c.given) > kFloatMax) || std::isinf(c.given)) {
    // The check runs when |given| ≤ FLT_MAX, when given is infinite, or when it is NaN, since
    // fabs(NaN) > max is false. A finite double beyond the range has no defined static_cast result
    // in C++, so those cases are skipped here.
    ASSERT_EQ(bitsOf(static_cast<float>(c.given)), bitsOf(c.expected)) << "the case's expected value";
  }

  Properties p;
  // The same number goes in as both value and default, so both reading paths are checked.
  p.setParam("rightHandSide", c.given, c.given);
  Parameter<float> parameter("rightHandSide", 1.0f, 1.0f);
  parameter.configure(&p);
  EXPECT_EQ(bitsOf(parameter.value()), bitsOf(c.expected))
      << parameter.value() << " from " << *p.valueText("rightHandSide");
  float read = 1.0f;
  ASSERT_TRUE(p.paramDefault("rightHandSide", read));
  EXPECT_EQ(bitsOf(read), bitsOf(c.expected)) << read;
}

// Worked ties: 3·2^-150 lies midway between 2^-149 and 2^-148, and the even one is 2^-148. 1+2^-24
// lies midway between 1 and 1+2^-23, giving 1. 1+3·2^-24 lies between 1+2^-23 and 1+2^-22, giving
// the even 1+2^-22. One double above a midpoint rounds up instead.
INSTANTIATE_TEST_SUITE_P(
    Values, DoubleToFloatParameter,
    ::testing::Values(
        DoubleToFloatCase{"LargestFloat", kFloatMax, kFloatMax},
        DoubleToFloatCase{"LastDoubleBelowInfinity", std::nextafter(kFirstToInfinity, 0.0), kFloatMax},
        DoubleToFloatCase{"FirstDoubleToInfinity", kFirstToInfinity, kInfinity},
        DoubleToFloatCase{"BeyondTheFloatRange", 3.5e38, kInfinity},
        DoubleToFloatCase{"LargestDouble", std::numeric_limits<double>::max(), kInfinity},
        DoubleToFloatCase{"Infinity", std::numeric_limits<double>::infinity(), kInfinity},
        DoubleToFloatCase{"NegativeLargestFloat", -double(kFloatMax), -kFloatMax},
        DoubleToFloatCase{"NegativeLastDoubleBelowInfinity", -std::nextafter(kFirstToInfinity, 0.0), -kFloatMax},
        DoubleToFloatCase{"NegativeFirstDoubleToInfinity", -kFirstToInfinity, -kInfinity},
        DoubleToFloatCase{"NegativeBeyondTheFloatRange", -3.5e38, -kInfinity},
        DoubleToFloatCase{"NegativeInfinity", -std::numeric_limits<double>::infinity(), -kInfinity},
        // Half the smallest subnormal is a tie between it and zero: to even, zero.
        DoubleToFloatCase{"HalfTheSmallestSubnormal", 0x1p-150, 0.0f},
        DoubleToFloatCase{"NegativeHalfTheSmallestSubnormal", -0x1p-150, -0.0f},
        DoubleToFloatCase{"JustAboveHalfTheSmallestSubnormal", std::nextafter(0x1p-150, 1.0), 0x1p-149f},
        DoubleToFloatCase{"FarBelowTheSubnormals", 1e-50, 0.0f},
        DoubleToFloatCase{"NegativeFarBelowTheSubnormals", -1e-50, -0.0f},
        DoubleToFloatCase{"SubnormalMidpointToEven", 0x3p-150, 0x1p-148f},
        DoubleToFloatCase{"MidpointAboveOneToEven", 1.0 + 0x1p-24, 1.0f},
        DoubleToFloatCase{"MidpointAboveOneAndAnUlpToEven", 1.0 + 0x3p-24, 1.0f + 0x1p-22f},
        DoubleToFloatCase{"JustAboveAMidpoint", std::nextafter(1.0 + 0x1p-24, 2.0), 1.0f + 0x1p-23f}),
    [](const auto& info) { return std::string(info.param.label); });

// Only NaN-ness is checked; the sign and payload of the NaN are not.
TEST(DoubleToFloatParameter, NaNArrivesAsNaN) {
  Properties p;
  p.setParam("rightHandSide", std::numeric_limits<double>::quiet_NaN());
  Parameter<float> parameter("rightHandSide", 1.0f, 1.0f);
  parameter.configure(&p);
  EXPECT_TRUE(std::isnan(parameter.value()));
}

TEST(FloatParameter, FloatsAndIntegersGivenRoundTripExactly) {
  // 0x1.5c87fap-84 (7.038531e-26): its shortest text, read as a double and rounded again,
  // would give the float after it.
  const float floats[] = {0.1f, -0.1f, 1.0f + 0x1p-23f, 0x1.5c87fap-84f, -0x1.5c87fap-84f, kFloatMax, -kFloatMax,
                          std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(), -0.0f, kInfinity, -kInfinity};
  // Each float given as a float must come back bit for bit. This includes -0, both infinities, the
  // smallest normal and the subnormals.
  for (const float given : floats) {
    Properties p;
    p.setParam("x", given);
    Parameter<float> parameter("x", 1.0f, 1.0f);
    parameter.configure(&p);
    EXPECT_EQ(bitsOf(parameter.value()), bitsOf(given)) << given;
  }
  // An integer as a float: nearest, ties to even (2^24 + 1 is a tie).
  for (const int given : {0, -7, 16777216, 16777217, 16777219, std::numeric_limits<int>::max()}) {
    // The conversion is checked against static_cast<float>. 16777217 (2^24+1) is a tie that goes
    // to 16777216. 16777219 lies between 16777218 and 16777220, and the even one is 16777220.
    // INT_MAX becomes 2^31.
    Properties p;
    p.setParam("x", given);
    Parameter<float> parameter("x", 1.0f, 1.0f);
    parameter.configure(&p);
    EXPECT_EQ(bitsOf(parameter.value()), bitsOf(static_cast<float>(given))) << given;
  }
}

// param returns false and leaves its output untouched for the empty string, letters, trailing
// junk, a decimal comma and hex text.
TEST(FloatParameter, TextThatIsNotANumberIsNotRead) {
  for (const char* text : {"", "abc", "1.5x", "1,5", "0x10"}) {
    Properties p;
    p.setParam("x", text);
    float read = 7.0f;
    EXPECT_FALSE(p.param("x", read)) << '"' << text << '"';
    EXPECT_EQ(read, 7.0f) << '"' << text << '"';
  }
  // A number's text beyond the float range is still a number.
  Properties p;
  // -1e39 is past -FLT_MAX yet is still read successfully, saturating to -infinity rather than
  // failing.
  p.setParam("x", "-1e39");
  float read = 7.0f;
  EXPECT_TRUE(p.param("x", read));
  EXPECT_EQ(read, -kInfinity);
}

// ---- deprecated names ----

struct DeprecatedCase {
  const char* label;
  // This is stored into Log::g_globalLevel before the parameter is configured.
  int globalLevel;
  // When set, the capture is told to reject the Core.Parameter category.
  bool rejectCategory;
  bool logged;
  // Judging by the cases, a rejected category still counts one accepted call but leaves no entry,
  // while a global level of Error gives neither.
  int acceptedCalls;
};

void PrintTo(const DeprecatedCase& c, std::ostream* os) { *os << c.label; }

class DeprecatedName : public ::testing::TestWithParam<DeprecatedCase> {};

// Whether or not the warning shows, the value from the deprecated key is applied and fires once.
TEST_P(DeprecatedName, ValueTakenWarningGated) {
  const DeprecatedCase& c = GetParam();
  LogCapture log;
  Log::g_globalLevel = c.globalLevel;
  if (c.rejectCategory) log.rejectCategory("Core.Parameter");

  Parameter<TestMode> mode("mode", First, First);
  mode.addDeprecatedName("operation");
  // The order in which names are added matters: "operation" is consulted before "op", whatever
  // order the keys were written in.
  mode.addDeprecatedName("op");
  int* changes = countChanges(mode);
  Properties p;
  // "op" holds 1 and "operation" holds 2, so a value of 2 (Third) shows which name won.
  p.setParam("op", 1);
  p.setParam("operation", 2);
  mode.configure(&p);

  EXPECT_EQ(mode.value(), Third) << "first deprecated name in list order wins";
  EXPECT_EQ(*changes, 1);
  EXPECT_EQ(log.acceptedCalls(), c.acceptedCalls);
  const auto entries = log.entries();
  if (c.logged) {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, 3);
    EXPECT_EQ(entries[0].category, "Core.Parameter");
    EXPECT_EQ(entries[0].text, "Using deprecated parameter name 'operation'. Please use: 'mode' instead.");
    // The warning carries no source file, and its line is -1.
    EXPECT_EQ(entries[0].file, "");
    EXPECT_EQ(entries[0].line, -1);
  } else {
    EXPECT_TRUE(entries.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeprecatedName,
                         ::testing::Values(DeprecatedCase{"accepted", Log::Info, false, true, 1},
                                           DeprecatedCase{"level_exactly_warning", Log::Warning, false, true, 1},
                                           DeprecatedCase{"level_above_warning", Log::Error, false, false, 0},
                                           DeprecatedCase{"category_rejected", Log::Info, true, false, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// When the current name is present it takes priority over any deprecated one. No warning is logged
// because the old name was never used.
TEST(DeprecatedName, CurrentNameWinsAndIsNotReported) {
  LogCapture log;
  Parameter<int> p("size", 1, 1);
  p.addDeprecatedName("extent");
  Properties props;
  props.setParam("extent", 5);
  props.setParam("size", 7);
  p.configure(&props);
  EXPECT_EQ(p.value(), 7);
  EXPECT_TRUE(log.entries().empty());
}

// The initial value is already 5, so reading 5 under "extent" fires nothing. The deprecated-name
// warning is still logged once, because it depends on the name used and not on a change.
TEST(DeprecatedName, SameValueUnderOldNameWarnsButDoesNotEmit) {
  LogCapture log;
  Parameter<int> p("size", 5, 1);
  p.addDeprecatedName("extent");
  int* changes = countChanges(p);
  Properties props;
  props.setParam("extent", 5);
  p.configure(&props);
  EXPECT_EQ(*changes, 0);
  EXPECT_EQ(log.entries().size(), 1u);
}

// ---- what configuration writes ----

TEST(ParameterConfiguration, EnumerationWithTypeTagAndAttribute) {
  // The value is Third (2) and the default is First (0); they are written as plain ints and read
  // back through int.
  Parameter<TestMode> mode("mode", Third, First);
  mode.setParamType(PropertiesDetail::Enumeration);
  mode.setAttribute("values", "First, Second, Third");
  Properties p;
  mode.configuration(&p);
  // The -5 sentinels show that both reads actually wrote something.
  int value = -5, def = -5;
  EXPECT_TRUE(p.param("mode", value));
  EXPECT_TRUE(p.paramDefault("mode", def));
  EXPECT_EQ(value, 2);
  EXPECT_EQ(def, 0);
  // In the written type field, the Enumeration tag reads as 8.
  EXPECT_EQ(p.paramType("mode"), 8);
  EXPECT_EQ(p.paramAttributes("mode"), (Attributes{{"values", "First, Second, Third"}}));
}

TEST(ParameterConfiguration, NoTypeTagNoDefaultEmptyAttributesStillWritten) {
  // With no default (nullopt), no default text is written at all, so defaultText returns nullptr.
  Parameter<Indices> indices("channelIndices", Indices{2, 0}, std::nullopt);
  Properties p;
  indices.configuration(&p);
  Indices value;
  EXPECT_TRUE(p.param("channelIndices", value));
  EXPECT_EQ(value, (Indices{2, 0}));
  EXPECT_EQ(p.defaultText("channelIndices"), nullptr);
  // With no setParamType call, the type field reads 0.
  EXPECT_EQ(p.paramType("channelIndices"), 0);
  ASSERT_TRUE(p.paramAttributes("channelIndices").has_value()) << "an empty list is written too";
  EXPECT_TRUE(p.paramAttributes("channelIndices")->empty());
}

// Attributes are written sorted by key, so "hidden" comes before "read-only" whatever the
// insertion order. Setting a key again replaces its value, and a key never set reads as nullopt.
TEST(ParameterConfiguration, AttributesInKeyOrderLastWriteWins) {
  Parameter<float> scalar("rightHandSide", 1.0f, 1.0f);
  scalar.setAttribute("read-only", "false");
  scalar.setAttribute("hidden", "true");
  scalar.setAttribute("read-only", "true");
  EXPECT_EQ(scalar.attribute("read-only"), std::optional<std::string>("true"));
  EXPECT_EQ(scalar.attribute("values"), std::nullopt);
  Properties p;
  scalar.configuration(&p);
  EXPECT_EQ(p.paramAttributes("rightHandSide"), (Attributes{{"hidden", "true"}, {"read-only", "true"}}));
}

// Both 0.1f and the tiny default 1e-30f must survive being written and read back unchanged.
TEST(ParameterConfiguration, FloatRoundTripsExactly) {
  Parameter<float> a("x", 0.1f, 1e-30f);
  Properties p;
  a.configuration(&p);
  Parameter<float> b("x", 0.0f, 0.0f);
  b.configure(&p);
  EXPECT_EQ(b.value(), 0.1f);
  float def = 0.0f;
  ASSERT_TRUE(p.paramDefault("x", def));
  EXPECT_EQ(def, 1e-30f);
}

// ---- Configurable ----

struct Owner : Configurable {
  // Passing this registers each member with the owner at construction, in declaration order b, a,
  // c. That order is not alphabetical, so the tests can tell registration order from sorting.
  Parameter<int> b{"b", 1, 1, this};
  Parameter<std::string> a{"a", "x", std::string("x"), this};
  Parameter<bool> c{"c", false, false, this};
};

// Both directions follow registration order. configuration writes the keys b, a, c, and configure
// fires b, a, c even though the input was filled c, a, b.
TEST(Configurable, VisitsInRegistrationOrder) {
  Owner owner;
  Properties written;
  owner.configuration(&written);
  EXPECT_EQ(written.keys(), (std::vector<std::string>{"b", "a", "c"}));

  std::vector<std::string> order;
  owner.b.changedSignal.connect([&] { order.push_back("b"); });
  owner.a.changedSignal.connect([&] { order.push_back("a"); });
  owner.c.changedSignal.connect([&] { order.push_back("c"); });
  Properties input;
  input.setParam("c", true);
  input.setParam("a", "y");
  input.setParam("b", 2);
  owner.configure(&input);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Configurable, NullPropertiesDoNothing) {
  Owner owner;
  int* changes = countChanges(owner.b);
  // A null Properties pointer makes both configure and configuration do nothing, with no change
  // and no emission.
  owner.configure(nullptr);
  owner.configuration(nullptr);
  EXPECT_EQ(*changes, 0);
  EXPECT_EQ(owner.b.value(), 1);
}

// configureDefaults puts each parameter back to its default. The counter is connected after the
// first configure, so the single emission counted is b going from 9 back to 1.
TEST(Configurable, ConfigureDefaultsResetsEachParameter) {
  Owner owner;
  Properties input;
  input.setParam("b", 9);
  input.setParam("a", "changed");
  owner.configure(&input);
  int* changes = countChanges(owner.b);
  owner.configureDefaults();
  EXPECT_EQ(owner.b.value(), 1);
  EXPECT_EQ(owner.a.value(), "x");
  EXPECT_EQ(*changes, 1);
}

// A parameter constructed with an owner joins its list (4 entries). On destruction it leaves the
// list (3 again), releases its slots and drops out of the owner's configuration.
TEST(Configurable, ParameterLeavesOwnerAndDropsSlotsWhenDestroyed) {
  Owner owner;
  auto held = std::make_shared<int>(0);
  {
    Parameter<int> extra("extra", 0, 0, &owner);
    EXPECT_EQ(extra.owner(), &owner);
    extra.changedSignal.connect([held] { ++*held; });
    // One reference belongs to the local `held` and one to the lambda stored in the signal.
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_EQ(owner.parameters().size(), 4u);
  }
  EXPECT_EQ(owner.parameters().size(), 3u);
  EXPECT_EQ(held.use_count(), 1) << "the slot was released with the parameter";
  Properties written;
  owner.configuration(&written);
  EXPECT_EQ(written.keys(), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Configurable, OwnerDestroyedFirstLeavesParameterWithoutOwner) {
  auto owner = std::make_unique<Configurable>();
  Parameter<int> p("p", 0, 0, owner.get());
  // Unregistering clears the parameter's owner pointer.
  owner->unregisterParameter(&p);
  EXPECT_EQ(p.owner(), nullptr);
  owner->registerParameter(&p);
  // Registering the same parameter again is ignored, so the list keeps one entry.
  owner->registerParameter(&p);
  EXPECT_EQ(owner->parameters().size(), 1u) << "a second registration adds nothing";
  // Destroying an owner that still lists p must clear p's owner, so that p no longer points at it.
  owner.reset();
  EXPECT_EQ(p.owner(), nullptr);  // and p's destructor must not reach the dead owner
}

}  // namespace
}  // namespace Tessvane
