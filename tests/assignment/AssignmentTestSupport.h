#pragma once
// Shared pieces of the assignment tests: leaves over stand-in sets, the value formulas the
// kernels follow (decode, encode, store), and a fixture that resets the global test hooks.
#include "assignment/Assignment.h"
#include "fixtures/ImageFixtures.h"
#include "kernels/Codec.h"

#include <tessvane/core/Threading.h>
#include <tessvane/gl/GlAssignment.h>
#include <tessvane/testing/ImageCalls.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tessvane {
namespace Sorvantel {
namespace AssignmentTests {

using namespace Tessvane::Fixtures;

/// Leaf over a whole set with the settings every leaf of the system gets.
template <typename U = void>
Array<SharedImageSet, U, false> leafOver(SharedImageSet& set) {
  return Array<SharedImageSet, U, false>(set, false, Nearest, ClampToEdge, BorderColor::Zero());
}

inline double decode(double stored, const ImageDescriptor& d) { return stored / d.scale - d.shift; }

/// What a target stores for the intensity r: encoded with its shift and scale, then converted to
/// its element type by the kernels' own rule (read back as a double).
inline double store(double r, const ImageDescriptor& target) {
  const double encoded = internal::kernels::Encoding::of(target, false)(r);
  double stored = encoded;
  withElementType(target.pixelType, [&](auto tag) {
    using T = typename decltype(tag)::type;
    stored = internal::kernels::readElement(internal::kernels::convertToElement<T>(encoded));
  });
  return stored;
}

/// Equal values, NaN equal to NaN.
inline bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

inline void expectValues(const std::vector<double>& expected, const std::vector<double>& actual,
                         const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (size_t k = 0; k < expected.size(); ++k)
    EXPECT_TRUE(sameValue(expected[k], actual[k])) << what << ": element " << k << " is " << actual[k] << ", expected "
                                                   << expected[k];
}

/// Stored values of every image of a set; empty for an image whose CPU copy is missing or
/// does not hold the elements its pixel type names.
inline std::vector<std::vector<double>> snapshot(const SharedImageSet& set) {
  std::vector<std::vector<double>> out;
  for (int i = 0; i < set.size(); ++i) {
    try {
      out.push_back(set.get(i)->mem() ? pixelsAsDouble(*set.get(i)) : std::vector<double>());
    } catch (const std::invalid_argument&) {
      out.emplace_back();
    }
  }
  return out;
}

inline int dirtyMarks(const SharedImageSet& set) {
  int marks = 0;
  for (int i = 0; i < set.size(); ++i) marks += set.get(i)->dirtyCount();
  return marks;
}

/// The calls of `record` as "name.call", in order; an image without a name is "other".
inline std::vector<std::string> namedCalls(const Testing::ImageCallRecord& record,
                                           const std::map<const SharedImage*, std::string>& names) {
  std::vector<std::string> out;
  for (const Testing::ImageCallRecord::Entry& entry : record.entries()) {
    const auto name = names.find(entry.image);
    out.push_back((name == names.end() ? std::string("other") : name->second) + "." + Testing::callName(entry.call));
  }
  return out;
}

/// How the host answers the graphics attempts of a test: no image has a GPU copy (None), or the
/// attempts decline (the CPU computes those images) or accept (the host evaluates them on its GL
/// device, into the targets' GPU copies).
enum class Attempt { None, Declines, Accepts };

inline const char* attemptName(Attempt attempt) {
  switch (attempt) {
    case Attempt::None: return "";
    case Attempt::Declines: return "GpuDeclines";
    case Attempt::Accepts: return "GpuAccepts";
  }
  return "?";
}

/// The one place the tests tell the host how to answer graphics attempts.
inline void answerGraphicsAttempts(Attempt attempt) { GL::Testing::setAssignGlDeclines(attempt == Attempt::Declines); }

/// Resets the GL assignment stand-in and the task hook around every test.
class AssignmentTest : public ::testing::Test {
 protected:
  void SetUp() override { GL::Testing::resetAssignGl(); }
  void TearDown() override {
    GL::Testing::resetAssignGl();
    internal::Testing::setTaskHook(nullptr);
  }
};

}  // namespace AssignmentTests
}  // namespace Sorvantel
}  // namespace Tessvane
