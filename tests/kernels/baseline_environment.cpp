// With SORVANTEL_KERNELS_BASELINE set, the whole kernel suite runs on the baseline loops, so a
// machine with AVX2 also tests the copy that processors without it run (ctest registers both).
#include "kernels/InstructionSet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class BaselineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* value = std::getenv("SORVANTEL_KERNELS_BASELINE");
    if (value != nullptr && std::string(value) != "" && std::string(value) != "0")
      Tessvane::Sorvantel::internal::kernels::baselineOnly().store(true);
  }
};

const ::testing::Environment* const kBaseline = ::testing::AddGlobalTestEnvironment(new BaselineEnvironment);

}  // namespace

TEST(BaselineEnvironment, SwitchesOffTheAvx2Loops) {
  const char* value = std::getenv("SORVANTEL_KERNELS_BASELINE");
  if (value == nullptr || std::string(value) == "" || std::string(value) == "0") GTEST_SKIP();
  EXPECT_FALSE(Tessvane::Sorvantel::internal::kernels::cpuHasAvx2());
}
