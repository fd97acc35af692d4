// Conversion of encoded doubles into elements: the scalar rule, the store stages and the AVX2
// conversion against std::round plus the conversion rule written out independently.
#include "kernels/Conversion.h"
#include "kernels/KernelTestSupport.h"
#include "kernels/Operations.h"
#include "kernels/Stages.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace Tessvane::Sorvantel::internal::kernels;
using kernel_test::referenceStore;
using kernel_test::sameElement;
using kernel_test::show;

// The inline rounding and the conversion rule, scalar and in the SIMD store loops, against
// std::round plus the rule written out independently.
TEST(Conversion, FastStoreMatchesRoundAndConversionRule) {
  const std::vector<double> values = kernel_test::probeValues(200000, 42);
  kernel_test::forEachType([&](auto tag) {
    using T = decltype(tag);
    SCOPED_TRACE(kernel_test::typeName<T>());
    std::vector<T> viaBase(values.size()), viaAvx2(values.size());
    const int n = static_cast<int>(values.size());
    // The store stages work on blocks of at most kBlock elements.
    for (int i = 0; i < n; i += kBlock) {
      const int m = std::min(kBlock, n - i);
      StoreUnaryStage<T, IdentityFn>::base(viaBase.data() + i, values.data() + i, m, IdentityFn{}, Encoding{});
      if (cpuHasAvx2())
        StoreUnaryStage<T, IdentityFn>::avx2(viaAvx2.data() + i, values.data() + i, m, IdentityFn{}, Encoding{});
    }
    if (!cpuHasAvx2()) viaAvx2 = viaBase;
    if constexpr (std::is_integral_v<T>) {
      std::vector<T> converted(values.size());
      ConvertStage<T>::run(cpuHasAvx2(), converted.data(), values.data(), n);
      for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_TRUE(sameElement(converted[i], referenceStore<T>(values[i]))) << show(values[i]);
    }
    int failures = 0;
    for (std::size_t i = 0; i < values.size() && failures < 5; ++i) {
      const T expected = referenceStore<T>(values[i]);
      const T scalar = convertToElement<T>(values[i]);
      if (!sameElement(scalar, expected) || !sameElement(viaBase[i], expected) || !sameElement(viaAvx2[i], expected)) {
        ++failures;
        ADD_FAILURE() << show(values[i]) << ": expected " << show(expected) << ", scalar " << show(scalar)
                      << ", loop " << show(viaBase[i]) << ", avx2 loop " << show(viaAvx2[i]);
      }
    }
  });
}

}  // namespace
