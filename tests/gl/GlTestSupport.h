#pragma once
// Shared pieces of the graphics-path tests: the check that this machine can make a GL context
// (a test that cannot fails and says why), and leaves over stand-in images.
#include "assignment/AssignmentTestSupport.h"

#include <tessvane/gl/Device.h>
#include <tessvane/gl/GlAssignment.h>

#include <gtest/gtest.h>

namespace Tessvane {
namespace Sorvantel {
namespace GlTests {

using namespace AssignmentTests;

/// Leaf over one image with the settings every leaf of the system gets.
template <typename U = void>
Array<SharedImage, U, false> imageLeaf(SharedImage& image) {
  return Array<SharedImage, U, false>(image, false, Nearest, ClampToEdge, BorderColor::Zero());
}

/// Resets the GL assignment's test hooks around every test. A machine that cannot make the
/// host's GL context fails every test, saying why.
class GlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GL::Testing::resetAssignGl();
    ASSERT_EQ(GL::contextFailure(), "")
        << "the graphics-path tests need Mesa's EGL and its software OpenGL (scripts/deps installs them)";
  }
  void TearDown() override { GL::Testing::resetAssignGl(); }
};

}  // namespace GlTests
}  // namespace Sorvantel
}  // namespace Tessvane
