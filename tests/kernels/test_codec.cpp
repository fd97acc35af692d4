// Element value codec: reading, decoding shortcuts, exact rounding and the integer store.
#include "kernels/Codec.h"
#include "kernels/KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace {

using namespace Tessvane::Sorvantel::internal::kernels;
using kernel_test::readValue;
using kernel_test::sameElement;
using kernel_test::show;
// Expected int result wherever the rounded input falls outside int's range or is NaN or infinite;
// written as a long long literal because 2147483648 does not fit in int.
constexpr long long kMin32 = -2147483648LL;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One input and its expected stored value for each of six integer types, all held as long long so
// unsigned int results up to 4294967295 fit.
struct StoreRow {
  double input;
  long long asChar, asUChar, asShort, asUShort, asInt, asUInt;
};

// Expected stored values per integer type for one encoded value.
const StoreRow kStoreTable[] = {
    {2.5, 3, 3, 3, 3, 3, 3},
    {-2.5, -3, 253, -3, 65533, -3, 4294967293LL},
    {0.5, 1, 1, 1, 1, 1, 1},
    {-0.5, -1, 255, -1, 65535, -1, 4294967295LL},
    {0.49999999999999994, 0, 0, 0, 0, 0, 0},
    {-0.49999999999999994, 0, 0, 0, 0, 0, 0},
    {127.5, -128, 128, 128, 128, 128, 128},
    {200.0, -56, 200, 200, 200, 200, 200},
    {-129.0, 127, 127, -129, 65407, -129, 4294967167LL},
    {65836.0, 44, 44, 300, 300, 65836, 65836},
    {32768.0, 0, 0, -32768, 32768, 32768, 32768},
    {-32769.0, -1, 255, 32767, 32767, -32769, 4294934527LL},
    {2147483647.4, -1, 255, -1, 65535, 2147483647LL, 2147483647LL},
    {2147483647.5, 0, 0, 0, 0, kMin32, 2147483648LL},
    {-2147483648.4, 0, 0, 0, 0, kMin32, 2147483648LL},
    {-2147483648.5, 0, 0, 0, 0, kMin32, 2147483647LL},
    {4294967295.0, 0, 0, 0, 0, kMin32, 4294967295LL},
    {4294967296.0, 0, 0, 0, 0, kMin32, 0},
    {4294967297.0, 0, 0, 0, 0, kMin32, 1},
    {1e19, 0, 0, 0, 0, kMin32, 0},
    {-1e19, 0, 0, 0, 0, kMin32, 0},
    {kNaN, 0, 0, 0, 0, kMin32, 0},
    {kInf, 0, 0, 0, 0, kMin32, 0},
    {-kInf, 0, 0, 0, 0, kMin32, 0},
    {-0.0, 0, 0, 0, 0, 0, 0},
};

// The rows round halves away from zero (2.5 to 3, -2.5 to -3), and narrow types keep the low bits
// of the 32-bit result: -3 as unsigned char is 256 - 3 = 253, 65836 as short is 65836 - 65536 =
// 300, whose low byte is 44. The 0.49999999999999994 row is the largest double below a half, where
// adding 0.5 and truncating would give 1.
TEST(Codec, IntegerStoreTable) {
  for (const StoreRow& row : kStoreTable) {
    // Names the input in any failure of the six checks below.
    SCOPED_TRACE(show(row.input));
    EXPECT_EQ(readValue(convertToElement<char>(row.input)), row.asChar);
    EXPECT_EQ(readValue(convertToElement<unsigned char>(row.input)), row.asUChar);
    EXPECT_EQ(readValue(convertToElement<short>(row.input)), row.asShort);
    EXPECT_EQ(readValue(convertToElement<unsigned short>(row.input)), row.asUShort);
    EXPECT_EQ(readValue(convertToElement<int>(row.input)), row.asInt);
    EXPECT_EQ(readValue(convertToElement<unsigned int>(row.input)), row.asUInt);
  }
}

TEST(Codec, FloatingStoreKeepsSpecialsAndRoundsOnce) {
  EXPECT_TRUE(std::isnan(convertToElement<float>(kNaN)));
  EXPECT_TRUE(std::isnan(convertToElement<double>(kNaN)));
  EXPECT_TRUE(std::signbit(convertToElement<double>(-0.0)));
  EXPECT_TRUE(std::signbit(convertToElement<float>(-0.0)));
  // 16777217 is 2^24 + 1, which float cannot hold; one rounding to nearest even gives 2^24.
  EXPECT_EQ(convertToElement<float>(16777217.0), 16777216.0f);
  // 2^128 - 2^103 lies halfway between FLT_MAX (2^128 - 2^104) and 2^128, so one rounding sends it
  // to infinity while the next double below stays at FLT_MAX.
  const double overflow = 0x1p128 - 0x1p103;
  EXPECT_EQ(convertToElement<float>(overflow), std::numeric_limits<float>::infinity());
  EXPECT_EQ(convertToElement<float>(-overflow), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(convertToElement<float>(std::nextafter(overflow, 0.0)), FLT_MAX);
  // 2^-150 is half the smallest float subnormal; the tie rounds to even, which is zero, and the
  // sign survives.
  EXPECT_EQ(convertToElement<float>(0x1p-150), 0.0f);
  EXPECT_FALSE(std::signbit(convertToElement<float>(0x1p-150)));
  EXPECT_TRUE(std::signbit(convertToElement<float>(-0x1p-150)));
  // 3e-40 lies below the smallest normal float, so it must be kept as a subnormal and not flushed
  // to zero.
  EXPECT_EQ(std::fpclassify(convertToElement<float>(3e-40)), FP_SUBNORMAL);
  EXPECT_EQ(convertToElement<double>(1.0000000000000002), 1.0000000000000002);
}

TEST(Codec, ReadsEveryTypeExactly) {
  char c80, cff;
  const unsigned char b80 = 0x80, bff = 0xFF;
  // The bytes are copied in so 0x80 and 0xFF are set whatever the signedness of char; the
  // expectations read char as signed.
  std::memcpy(&c80, &b80, 1);
  std::memcpy(&cff, &bff, 1);
  EXPECT_EQ(readElement(c80), -128.0);
  EXPECT_EQ(readElement(cff), -1.0);
  EXPECT_EQ(readElement(static_cast<unsigned char>(200)), 200.0);
  EXPECT_EQ(readElement(static_cast<short>(-32768)), -32768.0);
  EXPECT_EQ(readElement(static_cast<unsigned short>(65535)), 65535.0);
  EXPECT_EQ(readElement(4294967295u), 4294967295.0);
  // The float nearest 0.1, read exactly as a double with no rounding back to 0.1.
  EXPECT_EQ(readElement(0.1f), 0.100000001490116119384765625);
  EXPECT_TRUE(std::signbit(readElement(-0.0f)));
}

TEST(Codec, DecodeAndEncodeFollowTheirFormulas) {
  Tessvane::ImageDescriptor d;
  d.scale = 10.0;
  d.shift = 0.0;
  // 3 * 0.1 is 0.30000000000000004, so the expected 0.3 only comes from dividing by scale.
  const double three = 3.0;
  EXPECT_EQ(intensityAt(&three, 0, d, false), 0.3);  // a true division, not * 0.1
  // With scale zero, 0 / 0 is NaN and 5 / 0 is infinity; the true flag skips decoding and returns
  // the stored 5.
  d.scale = 0.0;
  const double zero = 0.0, five = 5.0;
  EXPECT_TRUE(std::isnan(intensityAt(&zero, 0, d, false)));
  EXPECT_EQ(intensityAt(&five, 0, d, false), kInf);
  EXPECT_EQ(intensityAt(&five, 0, d, true), 5.0);
  d.scale = 2.0;
  d.shift = 1.0;
  const unsigned short ten = 10;
  // Divide by scale, then subtract shift: 10 / 2 - 1 = 4.
  EXPECT_EQ(intensityAt(&ten, 0, d, false), 4.0);

  Tessvane::ImageDescriptor t;
  t.shift = 2.0;
  t.scale = 3.0;
  int out = 0;
  // Shift is added, then scale multiplies: (10 + 2) * 3 = 36; with the ignore flag 10 is stored as
  // it is.
  storeIntensity(&out, 0, 10.0, t, false);
  EXPECT_EQ(out, 36);
  storeIntensity(&out, 0, 10.0, t, true);
  EXPECT_EQ(out, 10);

  // The folded "ignore" encoding is an exact identity, -0.0 included; shift +0.0 is not.
  EXPECT_TRUE(std::signbit(Encoding{}(-0.0)));
  // -0.0 + 0.0 is +0.0 under round to nearest, so an explicit zero shift loses the sign.
  EXPECT_FALSE(std::signbit((Encoding{0.0, 1.0})(-0.0)));
}

TEST(Codec, LinearDecodingOnlyForExactReciprocals) {
  struct Case {
    double scale;
    bool linear;
  };
  // Linear only where 1 / scale is an exact double: powers of two down to 2^-1022; 2^-1073 is
  // rejected since 2^1073 overflows, as are 3, 0.1, both zeros, infinity and NaN.
  const Case cases[] = {{1.0, true},     {2.0, true},   {-0.25, true},  {0x1p1023, true},    {0x1p-1022, true},
                        {0x1p-1073, false}, {3.0, false}, {0.1, false}, {0.0, false},        {kInf, false},
                        {kNaN, false},     {-0.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.scale));
    EXPECT_EQ(Decoding::make(c.scale, 0.0).linear, c.linear);
  }
  // Where linear, the multiplication gives the division's bits for every x.
  for (double scale : {2.0, 0.5, -4.0, 0x1p1023, 0x1p-1022, 0x1p-30}) {
    // For each scale, x times the factor minus the shift must equal the division bit for bit over
    // 20000 probe values.
    const Decoding d = Decoding::make(scale, 0.75);
    for (double x : kernel_test::probeValues(20000, 7)) {
      const double byDivision = x / scale - 0.75;
      const double byFactor = x * d.factor - d.shift;
      ASSERT_TRUE(sameElement(byDivision, byFactor)) << show(x) << " / " << show(scale);
    }
  }
}

}  // namespace
