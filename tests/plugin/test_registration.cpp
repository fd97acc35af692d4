// Registration of the arithmetic algorithm: the descriptor, the duplicate warning and the
// creation error with and without the log gates, the factory information, the controller factory.
#include "SharedImageArithmeticAlgorithm.h"
#include "SorvantelAlgorithmControllerFactory.h"
#include "SorvantelAlgorithmFactory.h"
#include "SorvantelPlugin.h"

#include <tessvane/core/Log.h>
#include <tessvane/lib/AlgorithmController.h>
#include <tessvane/lib/FactoryRegistry.h>
#include <tessvane/testing/LogCapture.h>

#include "fixtures/ImageFixtures.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <typeindex>

namespace Tessvane {
namespace {

using Testing::LogCapture;
using Flags0 = Flags<AlgorithmFactory::Descriptor::AlgorithmAttributes>;

// The registered id is the factory's name and a dot before the name passed to registerAlgorithm;
// the unnamed factory below keeps that name unprefixed.
const char kId[] = "Sorvantel.SharedImageArithmetic";
// The display name the creator sets is the part after the semicolon, "Arithmetic Operators", while
// the creation error message quotes this whole string.
const char kName[] = "Image Operations;Arithmetic Operators";

/// A set whose image count cannot be read: makes the creator's compatibility test throw.
class BrokenSet : public SharedImageSet {
 public:
  // A standard exception from the set's size: the creator catches it, logs its text and returns no
  // algorithm.
  int size() const override { throw std::runtime_error("image count unavailable"); }
};
// An int is outside the std::exception family, so the creator lets it through to the caller and
// logs nothing.
class NonStandardThrowingSet : public SharedImageSet {
 public:
  int size() const override { throw 42; }
};

// A set of one float image holding 1 and 2, enough for the descriptor's compatibility test to
// pass.
std::unique_ptr<SharedImageSet> oneImageSet() {
  return Fixtures::makeSet({Fixtures::makeImage<float>(2, 1, 1, 1, {1.f, 2.f})});
}

TEST(Registration, OneDescriptorUnderTheFullId) {
  SorvantelAlgorithmFactory factory;
  EXPECT_EQ(factory.name(), "Sorvantel");
  ASSERT_EQ(factory.descriptors().size(), 1u);
  const AlgorithmFactory::Descriptor& d = factory.descriptors()[0];
  EXPECT_EQ(d.id, kId);
  EXPECT_EQ(d.name, kName);
  // Flags0() with no bits set registers the algorithm without attributes.
  EXPECT_EQ(d.flags.bits(), 0u);
  EXPECT_FALSE(d.ioAlgorithm);
  // The type-to-id map must hold the algorithm's type exactly once, mapped to the full id.
  ASSERT_EQ(factory.typeToId().count(std::type_index(typeid(SharedImageArithmeticAlgorithm))), 1u);
  EXPECT_EQ(factory.typeToId().at(std::type_index(typeid(SharedImageArithmeticAlgorithm))), kId);
}

TEST(Registration, FactoryWithoutNameKeepsTheIdUnprefixed) {
  struct Unnamed : AlgorithmFactory {
    // An empty factory name, so registration adds no prefix to the id.
    Unnamed() : AlgorithmFactory("") {
      registerAlgorithm<SharedImageArithmeticAlgorithm>("SharedImageArithmetic", kName, Flags0(), std::nullopt);
    }
  } factory;
  ASSERT_EQ(factory.descriptors().size(), 1u);
  EXPECT_EQ(factory.descriptors()[0].id, "SharedImageArithmetic");
}

// Which gate rejects the message: none, the global level, or the category test.
enum class Gate { Open, GlobalLevel, Category };

struct GateCase {
  const char* label;
  Gate gate;
};

// Makes gtest print each case's label in failure messages instead of the struct's bytes.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.label; }

class RegistrationLog : public ::testing::TestWithParam<GateCase> {
 protected:
  /// Opens or closes the gates for a message of `level` in `category`.
  void setGate(LogCapture& log, int level, const std::string& category) {
    // For GlobalLevel the global level is one above the message's level, e.g. Warning+1, so the
    // message falls below it; otherwise the level equals the message's and the message passes.
    Log::g_globalLevel = GetParam().gate == Gate::GlobalLevel ? level + 1 : level;
    // The capture then refuses that category; for the creation error this is the empty category,
    // since that message is logged without one.
    if (GetParam().gate == Gate::Category) log.rejectCategory(category);
  }
  bool open() const { return GetParam().gate == Gate::Open; }
};

TEST_P(RegistrationLog, DuplicateRegistrationWarnsAndKeepsOneDescriptor) {
  LogCapture log;
  SorvantelAlgorithmFactory factory;
  // The gate is set after the factory is built, so only the duplicate registration falls under it.
  setGate(log, Log::Warning, "AlgorithmFactory");
  factory.registerAlgorithm<SharedImageArithmeticAlgorithm>("SharedImageArithmetic", "Another name", Flags0(),
                                                            std::nullopt);
  ASSERT_EQ(factory.descriptors().size(), 1u);
  // The duplicate is dropped: the first descriptor keeps its name, not "Another name".
  EXPECT_EQ(factory.descriptors()[0].name, kName);
  const auto entries = log.entries();
  if (!open()) {
    EXPECT_TRUE(entries.empty());
    if (GetParam().gate == Gate::GlobalLevel) {
      // Under GlobalLevel the capture is never consulted, which shows the level is tested before
      // the category; under Category it is asked and refuses, so no count is checked there.
      EXPECT_EQ(log.acceptedCalls(), 0) << "level is tested first";
    }
    return;
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Log::Warning);
  EXPECT_EQ(entries[0].category, "AlgorithmFactory");
  EXPECT_EQ(entries[0].text, "Algorithm already registered: Sorvantel.SharedImageArithmetic");
  // The message carries no source location: an empty file and line -1.
  EXPECT_EQ(entries[0].file, "");
  EXPECT_EQ(entries[0].line, -1);
}

TEST_P(RegistrationLog, CreationErrorIsLoggedAndGivesNoAlgorithm) {
  LogCapture log;
  SorvantelAlgorithmFactory factory;
  setGate(log, Log::Error, "");
  BrokenSet broken;
  DataList data{&broken};
  // BrokenSet makes the compatibility test throw inside the creator, which yields null instead of
  // propagating.
  EXPECT_EQ(factory.descriptors()[0].creator(data), nullptr);
  const auto entries = log.entries();
  if (!open()) {
    EXPECT_TRUE(entries.empty());
    return;
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Log::Error);
  EXPECT_EQ(entries[0].category, "");
  EXPECT_EQ(entries[0].text, "Cannot create algorithm Image Operations;Arithmetic Operators: image count unavailable");
  EXPECT_EQ(entries[0].file, "");
  EXPECT_EQ(entries[0].line, -1);
}

INSTANTIATE_TEST_SUITE_P(Gates, RegistrationLog,
                         ::testing::Values(GateCase{"Open", Gate::Open}, GateCase{"GlobalLevel", Gate::GlobalLevel},
                                           GateCase{"Category", Gate::Category}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Registration, ExceptionsOutsideTheStandardFamilyReachTheCaller) {
  LogCapture log;
  SorvantelAlgorithmFactory factory;
  NonStandardThrowingSet broken;
  DataList data{&broken};
  EXPECT_THROW(factory.descriptors()[0].creator(data), int);
  EXPECT_TRUE(log.entries().empty());
}

TEST(Registration, CreatorSetsFactoryInfoWithDisplayName) {
  SorvantelAlgorithmFactory factory;
  auto set = oneImageSet();
  DataList data{set.get()};
  EXPECT_TRUE(factory.descriptors()[0].compatible(data));
  std::unique_ptr<Algorithm> algorithm = factory.descriptors()[0].creator(data);
  ASSERT_NE(algorithm, nullptr);
  EXPECT_NE(dynamic_cast<SharedImageArithmeticAlgorithm*>(algorithm.get()), nullptr);
  EXPECT_EQ(algorithm->factoryInfo().id, kId);
  // The display name keeps only the part of the descriptor name after the semicolon.
  EXPECT_EQ(algorithm->factoryInfo().displayName, "Arithmetic Operators");
  ASSERT_EQ(algorithm->factoryInfo().data.size(), 1);
  EXPECT_EQ(algorithm->factoryInfo().data.at(0), set.get());
}

TEST(Registration, UnsuitableDataGivesNoAlgorithmAndNoMessage) {
  LogCapture log;
  // With the global level lowered to 0, an empty log shows the creator logged nothing for the
  // empty list, rather than a gate dropping a message.
  Log::g_globalLevel = 0;
  SorvantelAlgorithmFactory factory;
  DataList empty;
  EXPECT_FALSE(factory.descriptors()[0].compatible(empty));
  EXPECT_EQ(factory.descriptors()[0].creator(empty), nullptr);
  EXPECT_TRUE(log.entries().empty());
}

TEST(ControllerFactory, DefaultControllerOnlyForTheArithmeticAlgorithm) {
  struct OtherAlgorithm : Algorithm {
    void compute() override {}
  } other;
  SorvantelAlgorithmControllerFactory controllers;
  EXPECT_EQ(controllers.name(), "Sorvantel");
  // Both a null pointer and an algorithm of another type give no controller.
  EXPECT_EQ(controllers.create(nullptr), nullptr);
  EXPECT_EQ(controllers.create(&other), nullptr);

  auto set = oneImageSet();
  SharedImageArithmeticAlgorithm algorithm(*set, nullptr);
  std::unique_ptr<AlgorithmController> controller = controllers.create(&algorithm);
  auto* generic = dynamic_cast<DefaultAlgorithmController*>(controller.get());
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->algorithm(), &algorithm);
  EXPECT_TRUE(generic->title().isEmpty());
  EXPECT_TRUE(generic->showParameters());
  // The default controller shows the parameters but not the compute control.
  EXPECT_FALSE(generic->showCompute());
}

TEST(Plugin, InitHandsBothFactoriesToTheHost) {
  FactoryRegistry& registry = FactoryRegistry::instance();
  SorvantelPlugin plugin;
  EXPECT_STREQ(SorvantelPlugin::id(), "Tessvane.Sorvantel");
  // EXPECT_EQ on two const char* compares the pointers, so the exported id must be the very same
  // string.
  EXPECT_EQ(SorvantelPlugin::id(), tessvanePluginId());
  EXPECT_EQ(plugin.init(), 0);
  const FactoryRegistry::Registration* mine = nullptr;
  // The registry is a process-wide singleton that may hold other plugins, so the entry is found by
  // this plugin's address.
  for (const auto& registration : registry.registrations())
    if (registration.plugin == &plugin) mine = &registration;
  ASSERT_NE(mine, nullptr);
  EXPECT_NE(dynamic_cast<SorvantelAlgorithmFactory*>(mine->algorithms.get()), nullptr);
  EXPECT_NE(dynamic_cast<SorvantelAlgorithmControllerFactory*>(mine->controllers.get()), nullptr);
  EXPECT_EQ(mine->annotations, nullptr);
  // The registry outlives this scope, so the entry pointing at the plugin destroyed at the end of
  // the test is removed.
  registry.removeFrom(&plugin);
}

}  // namespace
}  // namespace Tessvane
