// The block power against the C library's pow, bit for bit: a fixed table of hard cases (results
// at and next to midpoints, bases near 1 with large exponents, special values, overflow and
// underflow, powers of two), the tables' invariants, and the power families of the kernels.
#include "kernels/FamilyLoops.h"
#include "kernels/KernelTestSupport.h"
#include "kernels/Power.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Tessvane::Sorvantel::internal::kernels;
using kernel_test::referenceStore;
using kernel_test::sameElement;
using kernel_test::show;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  double x, y;
};

struct Group {
  const char* name;
  std::vector<Case> cases;
};

// Exponents that put y log x at a given value for a base near 1.
double exponentFor(double x, double e) { return e / std::log(x); }

const std::vector<Group>& hardCases() {
  static const std::vector<Group> groups = {
      {"NearMidpoint",
       {
           // x^y within 2e-5 ulp of a midpoint (found with a quad-precision reference).
           {0x1.3d1c25bf6c22ep+6, -0x1.60ad320e713ep+1},
           {0x1.618daac803af7p+6, 0x1.156992846b5a4p+4},
           {0x1.6845a95f4e9e3p+6, -0x1.1fb6edb46cc4fp+4},
           {0x1.dab43b418cb7bp+4, -0x1.7978a5406c272p+2},
           {0x1.fffffffa2c5d1p-1, 0x1.2bdcf8980a618p+33},
           {0x1.fffffffa68abep-1, -0x1.6d4964e6dd66ep+36},
           {0x1.fffffffc501fbp-1, 0x1.9b2371f873f7p+32},
           {0x1.fffffffd2116p-1, 0x1.dabcbcb4102cp+34},
           {0x1.52bcp+15, 0x1.7f2e313b50fd4p+1},
           {0x1.53d6p+15, 0x1.5e070b85a15cap+0},
           {0x1.e57p+12, 0x1.e7a3d0d5ca123p+0},
           {0x1.f858p+13, 0x1.c79a44c3310f9p+0},
           {0x1.ff58p+15, 0x1.4ddcb6f88022ep+0},
           {0x1.7e6p+11, 0x1.de8697115f109p+0},
           {0x1.721ep+15, 0x1.c62574981fe5cp-1},
           {0x1.e8fp+13, 0x1.8f1d2451d4d2cp+0},
           {0x1.4e69e93b190b9p-1, -0x1.842a2deb55926p+7},
           {0x1.889e69c9c5481p-1, 0x1.3b79bcebcdb8p+1},
           {0x1.961e2e1f1838ap-1, 0x1.0a87b7599f2e8p+7},
           {0x1.df001c3ecc603p-2, -0x1.19c93ffa92176p+6},
           {0x1.fa25ca53b1386p-3, 0x1.649b5805f6c84p+6},
           {0x1.e8efed5b35a5bp-1, 0x1.3d9e284a2596cp+7},
           // Exactly on a midpoint: odd powers of 54 bits.
           {3.0, 34.0},
           {5.0, 23.0},
           {7.0, 19.0},
           {-3.0, 35.0},
           // Exactly representable results next to them.
           {3.0, 33.0},
           {1.5, 2.0},
           {6.25, 0.5},
           {0.1, 2.0},
           {10.0, 22.0},
           {10.0, -1.0},
       }},
      {"NearTheDecisionBorder",
       {
           // Just outside the window the fast path keeps around each midpoint.
           {0x1.02583ce24c8d8p+3, 0x1.52cae2939a4ap+1},
           {0x1.2347b7710894dp+6, 0x1.65161e4d1365p+0},
           {0x1.5028cf2639b18p+6, 0x1.5793c4144be64p+2},
           {0x1.0000000024937p+0, 0x1.036c6a6d0f188p+33},
           {0x1.fffffff9081b7p-1, -0x1.a4746f423fc2cp+34},
           {0x1.fffffff9fdf86p-1, -0x1.23876b5d27e56p+36},
           {0x1.2f48p+14, 0x1.cc212b6aafcfap-1},
           {0x1.4dfep+15, 0x1.55d4a286b2b49p-2},
           {0x1.e31ap+15, 0x1.6333c674b4b17p+1},
           {0x1.76c77f0bf083dp-1, 0x1.79472b274251p+6},
           {0x1.95c410bc27f11p-1, 0x1.cbdf6061093bp+6},
           {0x1.b8827e27cac36p-1, 0x1.765355b31a30cp+7},
       }},
      {"LibraryRoundsTheFartherWayInsideTheWindow",
       {
           // x^y 0.006 to 0.009 ulp from a midpoint, where the library returns the farther
           // double (in both its FMA and its other build unless noted): the window must hand them
           // to the library. A window narrowed to 0.005 ulp decides them itself and stores the
           // nearer double.
           {0x1.4e72609401efbp+437, -0x1.4c51190a1a55p-14},  // FMA build only
           {0x1.a3f6d8586b33p+342, -0x1.aaa742fa82abbp-14},
           {0x1.d2ep+14, 0x1.246e3acd08cfp+1},
           {0x1.d49986b907b2cp+0, 0x1.22f062d9a612cp+2},
           {0x1.411b36537308ep+207, -0x1.5ddf5412bc494p-13},
           // These stay inside a window narrowed to 0.005 ulp through its |y log x| term alone
           // (|y log x| from 15 to 49): they catch a narrowed window without that term.
           {0x1.7f0cd6572b975p-630, 0x1.c78fbe5d45308p-4},  // FMA build only
           {0x1.7dca5c57adca4p+404, -0x1.8b447a7b023c2p-4},  // FMA build only
           {0x1.c7d8p+13, 0x1.96ee6177b99d8p+0},
           {0x1.e798p+15, -0x1.19b5671c984d4p+1},
           {0x1.70c7fcf6e258ap-346, -0x1.4301e5430b2d9p-3},
       }},
      {"BaseNearOneLargeExponent",
       {
           {0x1.0000000000001p+0, 0x1p55},
           {0x1.0000000000001p+0, -0x1p55},
           {0x1.fffffffffffffp-1, 1e17},
           {0x1.fffffffffffffp-1, -1e17},
           {0x1.0000000000001p+0, 0x1.8p61},
           {1.0 + 0x1p-20, exponentFor(1.0 + 0x1p-20, 699.9)},
           {1.0 + 0x1p-20, exponentFor(1.0 + 0x1p-20, 700.1)},
           {1.0 + 0x1p-20, exponentFor(1.0 + 0x1p-20, 709.78)},
           {1.0 + 0x1p-20, exponentFor(1.0 + 0x1p-20, 709.79)},
           {1.0 - 0x1p-30, exponentFor(1.0 - 0x1p-30, -699.9)},
           {1.0 - 0x1p-30, exponentFor(1.0 - 0x1p-30, -708.5)},
           {1.0 - 0x1p-30, exponentFor(1.0 - 0x1p-30, -744.0)},
           {1.0 - 0x1p-30, exponentFor(1.0 - 0x1p-30, -745.2)},
           {0.9999999, 7e9},
           {1.0000001, -6.5e9},
           {1.0 + 0x1p-52, 0x1p-60},
           {1.0 - 0x1p-53, 0x1p52},
       }},
      {"SpecialValues",
       {
           {0.0, 1.0},   {-0.0, 1.0},   {0.0, -1.0},  {-0.0, -1.0},   {-0.0, -2.0}, {0.0, 0.5},   {-0.0, 0.5},
           {0.0, -0.5},  {0.0, kInf},   {0.0, -kInf}, {kInf, 2.0},    {kInf, -2.0}, {-kInf, 3.0}, {-kInf, -3.0},
           {-kInf, 2.5}, {kNaN, 0.0},   {kNaN, -0.0}, {1.0, kNaN},    {1.0, kInf},  {kNaN, 1.0},  {2.0, kNaN},
           {-1.0, kInf}, {-1.0, -kInf}, {0.5, kInf},  {0.5, -kInf},   {2.0, kInf},  {2.0, -kInf}, {-2.0, 3.0},
           {-2.0, 2.0},  {-2.0, -1.0},  {-8.0, 0.5},  {-8.0, 1.0 / 3}, {-1.5, 1e20}, {-0.5, 1e20}, {2.0, 0.0},
           {2.0, -0.0},  {0x1p-1074, 0.5},  {0x1.8p-1070, 0.25}, {0x1p-1050, -0.01}, {0x1.fffffffffffffp-1023, 1.0},
           {0x1p-1022, 0.5}, {0x1p-1022, 1.0}, {1.7976931348623157e308, 1.0}, {1.7976931348623157e308, 0.5},
           {1.7976931348623157e308, -1.0}, {3.0, 0x1p-1074}, {3.0, 1e-300}, {3.0, -1e-320},
       }},
      {"OverflowAndUnderflow",
       {
           {2.0, 1023.0},  {2.0, 1023.9999999999},  {2.0, 1024.0},       {10.0, 308.25},    {10.0, 308.26},
           {2.0, -1022.0}, {2.0, -1022.5},          {2.0, -1074.0},      {2.0, -1075.0},    {2.0, -1074.5},
           {0.5, 1074.7},  {10.0, -323.6},          {std::exp(1.0), 709.78}, {std::exp(1.0), 709.79},
           {std::exp(1.0), -708.39}, {std::exp(1.0), -745.13}, {std::exp(1.0), -745.14}, {1e300, 1.02},
           {1e-300, 1.03}, {1e-300, -1.02},
       }},
      {"PowerOfTwoResults",
       {
           {2.0, 10.0},  {4.0, 0.5},    {0.5, 3.0},   {2.0, -1021.0}, {2.0, 1022.0},      {16.0, 0.25},
           {8.0, 1.0 / 3}, {1024.0, 0.1}, {0x1p-600, 1.5}, {1.0, 123.0},  {1.0, -1e300},      {0x1p20, 0.05},
           {2.0, 1.0},   {2.0, 0x1p-54}, {2.0, -0x1p-54}, {0.25, -0.5}, {1.0 + 0x1p-52, 0x1p52},
       }},
  };
  return groups;
}

std::string describe(double x, double y) { return "pow(" + show(x) + ", " + show(y) + ")"; }

/// The library copy where the kernels run their baseline loops, the vector copy otherwise.
bool vectorCopy() { return cpuHasAvx2(); }

void expectLibraryBits(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& got,
                       const char* form) {
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double want = std::pow(x[k], y[k]);
    EXPECT_TRUE(sameElement(got[k], want)) << form << " " << describe(x[k], y[k]) << ": got " << show(got[k])
                                           << " (" << std::hexfloat << got[k] << "), library " << want
                                           << std::defaultfloat;
  }
}

class PowerHardCases : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PowerHardCases, MatchTheLibrary) {
  const Group& g = hardCases()[GetParam()];
  std::vector<double> x, y;
  for (const Case& c : g.cases) {
    x.push_back(c.x);
    y.push_back(c.y);
  }
  // The whole group as one block (its length is no multiple of the vector width), each case
  // alone, and the scalar-exponent form per case.
  std::vector<double> out(x.size(), -1.0);
  power::powerBlock(vectorCopy(), x.data(), y.data(), out.data(), static_cast<int>(x.size()));
  expectLibraryBits(x, y, out, "block");
  for (std::size_t k = 0; k < x.size(); ++k) {
    double one = -1.0, scalar[5] = {-1, -1, -1, -1, -1};
    power::powerBlock(vectorCopy(), &x[k], &y[k], &one, 1);
    expectLibraryBits({x[k]}, {y[k]}, {one}, "single");
    const std::vector<double> xs(5, x[k]);
    power::powerBlockScalarExponent(vectorCopy(), xs.data(), y[k], scalar, 5);
    expectLibraryBits(xs, std::vector<double>(5, y[k]), std::vector<double>(scalar, scalar + 5), "scalar exponent");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PowerHardCases, ::testing::Range<std::size_t>(0, hardCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(hardCases()[info.param].name);
                         });

// ---------------------------------------------------------------------------------------------
// Which pow the vector path may stand in for, and that the power path asks.

struct LibraryCase {
  const char* name;
  const char* library;
  const char* release;
  const char* powFile;
  bool allowed;
};

constexpr const char* kLibm = "/lib/x86_64-linux-gnu/libm.so.6";

const LibraryCase kLibraryCases[] = {
    {"MeasuredRelease", "glibc", "2.36", kLibm, true},
    {"MeasuredReleaseFromAnotherFolder", "glibc", "2.36", "/usr/lib64/libm.so.6", true},
    {"UnmeasuredLaterRelease", "glibc", "2.41", kLibm, false},
    {"ReleaseWithThreeDigitMinor", "glibc", "2.100", kLibm, false},
    {"PowFileWithoutDirectory", "glibc", "2.36", "libm.so.6", true},
    {"UnmeasuredOlderReleaseOfTheSamePow", "glibc", "2.35", kLibm, false},
    {"ReleaseWithAnotherPow", "glibc", "2.27", kLibm, false},
    {"OlderMajorRelease", "glibc", "1.99", kLibm, false},
    {"AnotherMajorRelease", "glibc", "3.36", kLibm, false},
    {"AnotherCLibrary", "musl", "1.2.4", "/lib/ld-musl-x86_64.so.1", false},
    {"LibraryNameInOtherCase", "GLIBC", "2.36", kLibm, false},
    {"PowFromAnotherMathLibrary", "glibc", "2.36", "/opt/math/lib/libfastmath.so", false},
    {"PowFromTheProgram", "glibc", "2.36", "/usr/bin/tessvane-host", false},
    {"PowFromALibmOfAnotherName", "glibc", "2.36", "/lib/x86_64-linux-gnu/libm.so.6.old", false},
    {"DevelopmentSnapshot", "glibc", "2.36.9000", kLibm, false},
    {"ReleaseWithoutMinor", "glibc", "2", kLibm, false},
    {"ReleaseWithEmptyMinor", "glibc", "2.", kLibm, false},
    {"ReleaseWithEmptyMajor", "glibc", ".36", kLibm, false},
    {"ReleaseWithTrailingText", "glibc", "2.36 stable", kLibm, false},
    {"ReleaseWithSign", "glibc", "+2.36", kLibm, false},
    {"ReleaseNotANumber", "glibc", "two.36", kLibm, false},
    {"ReleaseTooLongToRead", "glibc", "2.99999999999999999999", kLibm, false},
    {"EmptyStrings", "", "", "", false},
    {"NoLibraryName", nullptr, "2.36", kLibm, false},
    {"NoRelease", "glibc", nullptr, kLibm, false},
    {"NoPowFile", "glibc", "2.36", nullptr, false},
};

void PrintTo(const LibraryCase& c, std::ostream* os) {
  auto text = [](const char* s) { return s != nullptr ? "\"" + std::string(s) + "\"" : std::string("null"); };
  *os << text(c.library) << ", " << text(c.release) << ", " << text(c.powFile);
}

class VectorPowerLibrary : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(VectorPowerLibrary, AllowedOnlyForTheMeasuredReleaseWithTheCLibrarysOwnPow) {
  const LibraryCase& c = GetParam();
  EXPECT_EQ(power::vectorPowerAllowed(c.library, c.release, c.powFile), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Table, VectorPowerLibrary, ::testing::ValuesIn(kLibraryCases),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) { return std::string(info.param.name); });

// The process's decision is the decision above applied to its own C library and to the object
// its pow comes from, both found here by other means (the C library's own call for its release,
// the global symbol for pow): a machine under another C library release takes the library path
// and passes as well.
TEST(VectorPowerLibrary, ProcessDecidesFromItsOwnCLibraryAndPow) {
#ifdef __GLIBC__
  const std::string library = "glibc", release = gnu_get_libc_version();
#else
  const std::string library, release;
#endif
  Dl_info info{};
  void* const pow = dlsym(RTLD_DEFAULT, "pow");
  ASSERT_NE(pow, nullptr);
  ASSERT_NE(dladdr(pow, &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  EXPECT_EQ(power::libraryPowAllowsVector(), power::vectorPowerAllowed(library.c_str(), release.c_str(), info.dli_fname))
      << "C library '" << library << " " << release << "', pow from '" << info.dli_fname << "'";
}

// A block the vector path decides almost entirely: the library computes every element exactly
// where the processor or the process's pow rules the vector path out.
TEST(PowerBlock, TakesTheVectorPathOnlyWhereTheProcessPowAllowsIt) {
  const int n = 256;
  std::vector<double> x(n), y(n), out(n), outScalar(n);
  for (int k = 0; k < n; ++k) {
    x[k] = 1.5 + k / 256.0;
    y[k] = 0.75 + k / 1024.0;
  }
  const int handed = power::powerBlock(true, x.data(), y.data(), out.data(), n);
  const int handedScalar = power::powerBlockScalarExponent(true, x.data(), 0.75, outScalar.data(), n);
  if (power::vectorCopyAvailable() && power::libraryPowAllowsVector()) {
    EXPECT_LT(handed, n / 4);
    EXPECT_LT(handedScalar, n / 4);
  } else {
    EXPECT_EQ(handed, n);
    EXPECT_EQ(handedScalar, n);
  }
  expectLibraryBits(x, y, out, "block");
  expectLibraryBits(x, std::vector<double>(n, 0.75), outScalar, "scalar exponent");
}

// A fixed sample of the ranges images meet: bases of integer images and of intensities, gamma-like
// and larger exponents, and bases near 1 with large exponents.
TEST(PowerBlock, FixedSampleOfTypicalRangesMatchesTheLibrary) {
  std::mt19937_64 rng(20240611);
  struct Range {
    const char* name;
    double xLo, xHi, yLo, yHi;
    bool integerBase;
  };
  const Range ranges[] = {{"uint16 bases, gamma", 0, 65535, 0.2, 3.0, true},
                          {"uint8 bases, wide exponents", 0, 255, -60, 60, true},
                          {"intensities", 1e-3, 4.0, -8.0, 8.0, false},
                          {"near one", 1 - 1e-6, 1 + 1e-6, -5e8, 5e8, false}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    const int n = 20000;
    std::vector<double> x(n), y(n), out(n);
    for (int k = 0; k < n; ++k) {
      x[k] = std::uniform_real_distribution<double>(r.xLo, r.xHi)(rng);
      if (r.integerBase) x[k] = std::floor(x[k]);
      y[k] = std::uniform_real_distribution<double>(r.yLo, r.yHi)(rng);
    }
    power::powerBlock(vectorCopy(), x.data(), y.data(), out.data(), n);
    expectLibraryBits(x, y, out, "block");
  }
}

// The error argument relies on these; they were checked when the tables were generated, and are
// checked here again in 64-bit long double arithmetic.
TEST(PowerTables, HoldTheInvariantsOfTheErrorBound) {
  using namespace power;
  for (int i = 0; i < (1 << kLogBits); ++i) {
    const LogEntry& e = kLogTable[i];
    SCOPED_TRACE(testing::Message() << "log row " << i);
    // z invc - 1 is exact at both ends of the subinterval: the product has at most 62 bits.
    const std::uint64_t first = kLogOffset + (static_cast<std::uint64_t>(i) << (52 - kLogBits));
    for (std::uint64_t bits : {first, first + (std::uint64_t{1} << (52 - kLogBits)) - 1}) {
      double z;
      std::memcpy(&z, &bits, sizeof z);
      const long double exact = static_cast<long double>(z) * e.invc - 1.0L;
      EXPECT_EQ(static_cast<long double>(static_cast<double>(exact)), exact);
      EXPECT_LE(std::fabs(static_cast<double>(exact)), kMaxReduced);
    }
    EXPECT_EQ(std::ldexp(e.logcHi, 42), std::nearbyint(std::ldexp(e.logcHi, 42)));
    EXPECT_NEAR(static_cast<double>((static_cast<long double>(e.logcHi) + e.logcLo + std::log(static_cast<long double>(e.invc))) /
                                    std::max(std::fabs(static_cast<long double>(e.logcHi)), 1e-30L)),
                0.0, 0x1p-60);
  }
  for (int j = 0; j < (1 << kExpBits); ++j) {
    const ExpEntry& e = kExpTable[j];
    const long double want = std::exp2(static_cast<long double>(j) / (1 << kExpBits));
    EXPECT_NEAR(static_cast<double>((static_cast<long double>(e.hi) + e.lo - want) / want), 0.0, 0x1p-60) << "exp row " << j;
    EXPECT_EQ(e.hi, static_cast<double>(want)) << "exp row " << j;
  }
  EXPECT_EQ(std::ldexp(kLn2Hi, 42), std::nearbyint(std::ldexp(kLn2Hi, 42)));
  EXPECT_NEAR(static_cast<double>(static_cast<long double>(kLn2Hi) + kLn2Lo - std::log(2.0L)), 0.0, 0x1p-62);
  EXPECT_EQ(std::ldexp(kLn2NHi, 43), std::nearbyint(std::ldexp(kLn2NHi, 43)));  // 36 significant bits
}

// ---------------------------------------------------------------------------------------------
// The power families of the kernels over values where the vector path decides most elements,
// against the element-by-element codec and the library's pow.

struct Codec {
  double shift, scale;
};
const Codec kCodecs[] = {{0.0, 1.0}, {0.5, 3.0}, {-2.0, 0.25}};

template <typename T>
double decoded(T v, const Codec& c) {
  return kernel_test::readValue(v) / c.scale - c.shift;
}

template <typename T, typename U>
void checkImageExponent(const std::vector<T>& base, const std::vector<U>& exponent) {
  for (const Codec& cl : kCodecs) {
    for (const Codec& ct : kCodecs) {
      const Codec cr = kCodecs[(&cl - kCodecs + 1) % 3];
      BinaryArgs<T, U> args;
      std::vector<T> out(base.size());
      args.dst = out.data();
      args.lhs = base.data();
      args.rhs = exponent.data();
      args.lhsDecoding = Decoding::make(cl.scale, cl.shift);
      args.rhsDecoding = Decoding::make(cr.scale, cr.shift);
      args.encoding = Encoding{ct.shift, ct.scale};
      binaryRange<OpPow>(args, 0, static_cast<std::int64_t>(base.size()));
      for (std::size_t i = 0; i < base.size(); ++i) {
        const double a = decoded(base[i], cl), b = decoded(exponent[i], cr);
        const T want = referenceStore<T>((std::pow(a, b) + ct.shift) * ct.scale);
        ASSERT_TRUE(sameElement(out[i], want)) << kernel_test::typeName<T>() << " element " << i << " " << describe(a, b)
                                               << ": got " << show(out[i]) << ", expected " << show(want);
      }
    }
  }
}

template <typename T>
void checkScalarExponent(const std::vector<T>& base, double s) {
  for (const Codec& cl : kCodecs) {
    const Codec& ct = kCodecs[(&cl - kCodecs + 2) % 3];
    std::vector<T> out(base.size());
    oneOperandRange(out.data(), base.data(), Decoding::make(cl.scale, cl.shift), ScalarFn<OpPow>{s},
                    Encoding{ct.shift, ct.scale}, 0, static_cast<std::int64_t>(base.size()));
    for (std::size_t i = 0; i < base.size(); ++i) {
      const double a = decoded(base[i], cl);
      const T want = referenceStore<T>((std::pow(a, s) + ct.shift) * ct.scale);
      ASSERT_TRUE(sameElement(out[i], want)) << kernel_test::typeName<T>() << " element " << i << " " << describe(a, s)
                                             << ": got " << show(out[i]) << ", expected " << show(want);
    }
  }
}

// Scalar exponents as a float parameter carries them.
const double kScalarExponents[] = {0.5, 1.5, static_cast<double>(2.2f), -1.0, static_cast<double>(1.0f / 3), 3.0};

TEST(PowerKernels, Uint16EveryBaseWithScalarExponents) {
  // Four copies of every value: long enough for the table of all 65536 results.
  std::vector<unsigned short> base(4 * 65536);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<unsigned short>(i * 40503u);
  for (double s : kScalarExponents) checkScalarExponent(base, s);
}

TEST(PowerKernels, Uint16ImagesWithFloatExponentImages) {
  std::mt19937 rng(7);
  std::vector<unsigned short> base(5000);
  std::vector<float> exponent(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    base[i] = static_cast<unsigned short>(rng());
    exponent[i] = std::uniform_real_distribution<float>(-2.0f, 3.0f)(rng);
  }
  checkImageExponent(base, exponent);
}

TEST(PowerKernels, Uint8EveryPairOfBaseAndExponent) {
  // Four copies of all 65536 pairs: long enough for the table of all pair results.
  std::vector<unsigned char> base(4 * 65536), exponent(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    base[i] = static_cast<unsigned char>(i >> 8);
    exponent[i] = static_cast<unsigned char>(i);
  }
  checkImageExponent(base, exponent);
  std::vector<unsigned char> some(base.begin(), base.begin() + 3000);
  for (double s : kScalarExponents) checkScalarExponent(some, s);
}

template <typename T>
class PowerFloatingKernels : public ::testing::Test {};
using FloatingTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PowerFloatingKernels, FloatingTypes);

TYPED_TEST(PowerFloatingKernels, ImagesAndScalarsMatchTheElementForm) {
  using T = TypeParam;
  std::mt19937 rng(11);
  std::vector<T> base(3001);
  std::vector<double> exponent(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    base[i] = static_cast<T>(std::uniform_real_distribution<double>(0.0, 1000.0)(rng));
    exponent[i] = std::uniform_real_distribution<double>(-4.0, 4.0)(rng);
  }
  base[7] = T(0);
  base[8] = -T(2);
  base[9] = std::numeric_limits<T>::infinity();
  base[10] = std::numeric_limits<T>::quiet_NaN();
  checkImageExponent(base, exponent);
  for (double s : kScalarExponents) checkScalarExponent(base, s);
}

}  // namespace
