// Host helpers: the log's gates and capture, string splitting and replacing, signals,
// Properties text storage, progress tasks.
#include <tessvane/core/Log.h>
#include <tessvane/core/Progress.h>
#include <tessvane/core/Properties.h>
#include <tessvane/core/Signal.h>
#include <tessvane/core/StringUtils.h>
#include <tessvane/testing/LogCapture.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Tessvane {
namespace {

using Strings = std::vector<std::string>;

// ---- log ----

TEST(Log, CaptureRecordsAndRestoresLevel) {
  // Saved before the capture exists so the last check can show that ending the capture puts back
  // the level the block changed to Error.
  const int before = Log::g_globalLevel;
  {
    Testing::LogCapture log;
    Log::g_globalLevel = Log::Error;
    // The test expects a Warning for another category to pass even with the global level at Error,
    // while only the category refused here is turned away.
    log.rejectCategory("Noisy");
    EXPECT_TRUE(Log::isAccepted(Log::Warning, "AlgorithmFactory"));
    EXPECT_FALSE(Log::isAccepted(Log::Error, "Noisy"));
    // Both queries count, the accepted one and the refused one, so two queries give 2.
    EXPECT_EQ(log.acceptedCalls(), 2);
    // An empty category and file with line -1 still make an entry; the entry's level is read as
    // the plain integer 4 for Error.
    Log::log(Log::Error, "", "text", "", -1);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, 4);
    EXPECT_EQ(log.entries()[0].text, "text");
  }
  EXPECT_EQ(Log::g_globalLevel, before);
  // With the capture gone, its refusal of "Noisy" no longer applies.
  EXPECT_TRUE(Log::isAccepted(Log::Warning, "Noisy")) << "the default sink accepts every category";
}

// ---- strings ----

struct SplitCase {
  // Printed by PrintTo and used as the test name, so each label must be unique and made only of
  // letters, digits and underscores.
  const char* label;
  std::string text;
  std::string separator;
  int options;
  Strings expected;
};

// GoogleTest finds this overload by argument-dependent lookup in this namespace; it prints only
// the label instead of the struct's bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, Pieces) {
  const SplitCase& c = GetParam();
  // Empty parts are kept by default, so ";a;;b;" with four separators gives five pieces. Empty
  // text gives no pieces at all, and an empty separator gives the whole text as one piece.
  EXPECT_EQ(String::split(c.text, c.separator, c.options), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(
        SplitCase{"two_pieces", "Image Operations;Arithmetic Operators", ";", 0, {"Image Operations", "Arithmetic Operators"}},
        SplitCase{"no_separator", "no separator", ";", 0, {"no separator"}},
        SplitCase{"empty_text", "", ";", 0, {}},
        SplitCase{"empty_parts_kept", ";a;;b;", ";", 0, {"", "a", "", "b", ""}},
        SplitCase{"empty_parts_skipped", ";a;;b;", ";", String::SkipEmptyParts, {"a", "b"}},
        SplitCase{"two_character_separator", "a::b:c", "::", 0, {"a", "b:c"}},
        SplitCase{"empty_separator", "abc", "", 0, {"abc"}}),
    [](const auto& info) { return std::string(info.param.label); });

struct ReplaceCase {
  const char* label;
  // The source text, the pattern, its replacement and the text expected after every occurrence is
  // replaced.
  std::string text, from, to, expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.label; }

class ReplaceAll : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAll, EveryOccurrence) {
  const ReplaceCase& c = GetParam();
  // "aaa" with "a" replaced by "aa" gives six letters, so the scan resumes after the inserted
  // text. "aaaa" with "aa" matches at 0 and 2 and gives "bb". An empty pattern leaves the text as
  // it is.
  EXPECT_EQ(String::replaceAllCopy(c.text, c.from, c.to), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceAll,
                         ::testing::Values(ReplaceCase{"prefix", "p_scalarf0", "p_", "q_", "q_scalarf0"},
                                           ReplaceCase{"removed", "aXbXc", "X", "", "abc"},
                                           ReplaceCase{"replacement_contains_pattern", "aaa", "a", "aa", "aaaaaa"},
                                           ReplaceCase{"occurrences_do_not_overlap", "aaaa", "aa", "b", "bb"},
                                           ReplaceCase{"not_found", "none here", "z", "y", "none here"},
                                           ReplaceCase{"empty_pattern", "keep", "", "x", "keep"},
                                           ReplaceCase{"empty_text", "", "a", "b", ""}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- signals ----

TEST(Signal, SlotsRunAtOnceInConnectionOrder) {
  // connect returns a handle, and only the middle slot's handle is kept because only that slot is
  // disconnected later.
  SignalImpl<false> signal;
  std::vector<int> calls;
  signal.connect([&] { calls.push_back(1); });
  const SignalConnection second = signal.connect([&] { calls.push_back(2); });
  signal.connect([&] { calls.push_back(3); });
  // Slots run inside emitSignal, in the order they were connected.
  signal.emitSignal();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));

  // Removing the middle slot keeps the other two in their order.
  signal.disconnect(second);
  calls.clear();
  signal.emitSignal();
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));

  signal.disconnectAll();
  calls.clear();
  signal.emitSignal();
  EXPECT_TRUE(calls.empty());
}

TEST(Signal, SlotMayDisconnectAllDuringEmission) {
  SignalImpl<false> signal;
  int later = 0;
  // This first slot removes every connection while the emission is running. The second slot still
  // runs this time but not on the next emission.
  signal.connect([&] { signal.disconnectAll(); });
  signal.connect([&] { ++later; });
  signal.emitSignal();
  EXPECT_EQ(later, 1) << "slots connected at the start of the emission still run";
  signal.emitSignal();
  EXPECT_EQ(later, 1);
}

TEST(Signal, CopyHasNoSlots) {
  SignalImpl<false> signal;
  int calls = 0;
  signal.connect([&] { ++calls; });
  // The copy starts with no connections, so emitting it never calls the slots of the original.
  SignalImpl<false> copy(signal);
  copy.emitSignal();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(copy.slotCount(), 0u);
}

// ---- Properties ----

TEST(Properties, ReadsOnlyPresentReadableValues) {
  Properties p;
  p.setParam("i", -42);
  p.setParam("b", true);
  p.setParam("d", 0.1);
  // The '|' and '=' in the value must come back unchanged, so the caller does not escape them in
  // stored text.
  p.setParam("s", "text with | and =");
  // The largest 64-bit unsigned value checks that the vector's text form keeps every digit.
  p.setParam("v", std::vector<unsigned long>{4, 0, 18446744073709551615ul});
  // The text starts with digits, yet reading it as an int must fail instead of giving 12.
  p.setParam("bad", "12abc");

  int i = 0;
  bool b = false;
  double d = 0;
  std::string s;
  std::vector<unsigned long> v;
  EXPECT_TRUE(p.param("i", i));
  EXPECT_TRUE(p.param("b", b));
  EXPECT_TRUE(p.param("d", d));
  EXPECT_TRUE(p.param("s", s));
  EXPECT_TRUE(p.param("v", v));
  EXPECT_EQ(i, -42);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 0.1);
  EXPECT_EQ(s, "text with | and =");
  EXPECT_EQ(v, (std::vector<unsigned long>{4, 0, 18446744073709551615ul}));

  // Each failed read below leaves the target at 7: the missing key, the unparsable text, and the
  // string value read as an int.
  int untouched = 7;
  EXPECT_FALSE(p.param("missing", untouched));
  EXPECT_FALSE(p.param("bad", untouched));
  EXPECT_FALSE(p.param("s", untouched));
  EXPECT_EQ(untouched, 7);
  Properties huge;
  // The value is larger than 2147483647, the largest 32-bit int, so the read is refused instead of
  // cut down.
  huge.setParam("n", "99999999999");
  EXPECT_FALSE(huge.param("n", untouched)) << "out of int range";
  EXPECT_EQ(untouched, 7);
}

TEST(Properties, DefaultTypeAttributesAndKeyOrder) {
  Properties p;
  // The third argument is the default. The later two-argument call on "z" changes only the value.
  p.setParam("z", 1, 2);
  p.setParam("a", 3);
  p.setParamType("z", 8);
  p.setParamAttributes("z", {{"hidden", "true"}});
  p.setParam("z", 5);  // value only: the default stays
  // Keys come back in insertion order, not sorted.
  EXPECT_EQ(p.keys(), (Strings{"z", "a"}));
  int def = 0;
  EXPECT_TRUE(p.paramDefault("z", def));
  EXPECT_EQ(def, 2);
  // "a" was given no default, no type (reads 0) and no attributes.
  EXPECT_FALSE(p.paramDefault("a", def));
  EXPECT_EQ(p.paramType("z"), 8);
  EXPECT_EQ(p.paramType("a"), 0);
  EXPECT_FALSE(p.paramAttributes("a").has_value());
  // The copy keeps the latest value, 5, and not the default 2.
  Properties copy = p;
  int value = 0;
  EXPECT_TRUE(copy.param("z", value));
  EXPECT_EQ(value, 5);
}

// ---- progress ----

TEST(Progress, TaskClosesOnReturnAndOnThrow) {
  Progress sink;
  {
    // Building a task adds it to the sink's list as open, and destroying the task closes it.
    Progress::Task task(&sink, 0, "Working...");
    ASSERT_EQ(sink.tasks().size(), 1u);
    EXPECT_EQ(sink.tasks()[0].text, "Working...");
    EXPECT_EQ(sink.openTaskCount(), 1);
  }
  EXPECT_EQ(sink.openTaskCount(), 0);
  // The exception unwinds through the task's destructor, so the task is closed. It stays in the
  // list, which now has 2 entries, with none open.
  EXPECT_THROW(
      {
        Progress::Task task(&sink, 0, "Failing");
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(sink.tasks().size(), 2u);
  EXPECT_EQ(sink.openTaskCount(), 0);
  // A task without a sink must be built and destroyed without touching any sink.
  Progress::Task nobody(nullptr, 0, "no sink");
}

}  // namespace
}  // namespace Tessvane
