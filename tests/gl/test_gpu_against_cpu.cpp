// The graphics path against the CPU path: each row computes one image-set assignment twice, on
// the host's GL context (targets and operands with GPU copies) and on the CPU (no GPU copies),
// and compares the stored results element by element. Float images without shift and scale agree
// bit for bit where single precision gives the CPU's result, on llvmpipe, where the test programs
// make their context (elsewhere quotients are held to GLSL's 2.5 ulp); other rows say their
// bound. What the graphics texts mean to compute differently, or GLSL leaves undefined, is the
// written list of expected differences below: an element that differs must be one of them,
// checked there.
#include "GlTestSupport.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace Tessvane {
namespace Sorvantel {
namespace GlTests {
namespace {

using SetLeaf = Array<SharedImageSet, void, false>;

// Each slice holds one kind of value: ordinary values, zeros (of both signs), voxels that are
// zero in every channel or in channel 0 only, large magnitudes (with infinities and NaN), tiny
// magnitudes (with subnormals).
constexpr int kW = 5, kH = 3, kS = 5;
constexpr int kVoxelsPerSlice = kW * kH;
const char* const kSliceNames[kS] = {"ordinary", "zeros", "zero voxels", "large", "tiny"};
constexpr float kScalar = 2.5f;

/// The values a fixture image draws from: intensities of any float, stored bytes, intensities
/// that a 16-bit image with shift 0.5 and scale 4 holds, stored 16-bit values over their whole
/// range (unsigned and signed), and intensities of any float with large ones beyond float's range
/// (for an image whose scale brings them back into it).
enum class Values { Real, Byte, Signed, WideUnsigned, WideSigned, BeyondFloat };

/// Value of channel c of voxel v in slice z of a fixture image with `seed`. Even seeds are
/// numerators (infinities and NaN among the large values), odd seeds divisors (whole zero voxels
/// under them, and a voxel whose length underflows single precision among the tiny values).
double intensityOf(Values values, int z, int v, int c, int seed) {
  const int ordinaryKey = v * 7 + c * 5 + seed * 11;
  const int wideKey = (v * 7919 + c * 4099 + seed * 20011) % 65536;
  const bool wide = values == Values::WideUnsigned || values == Values::WideSigned;
  const double wideOffset = values == Values::WideSigned ? 32768.0 : 0.0;
  const auto ordinary = [&] {
    switch (values) {
      case Values::Real:
      case Values::BeyondFloat: return (ordinaryKey % 19 - 9) * 0.37 + 0.11;
      case Values::Byte: return 3.0 + (v * 37 + c * 11 + seed * 53) % 250;
      case Values::Signed: return (v * 37 + c * 11 + seed * 53) % 401 - 200.0;
      case Values::WideUnsigned:
      case Values::WideSigned: return wideKey - wideOffset;
    }
    return 0.0;
  };
  const bool real = values == Values::Real || values == Values::BeyondFloat;
  const bool numerator = seed % 2 == 0;
  switch (z) {
    case 0:
      return ordinary();
    case 1:
      return real && (v + seed) % 2 == 1 ? -0.0 : 0.0;
    case 2: {
      const int k = (v + seed) % 3;
      return k == 0 || (k == 1 && c == 0) ? 0.0 : ordinary();
    }
    case 3: {
      const int k = (v + c + seed) % 5;
      if (values == Values::Byte) return 240.0 + (v + c + seed) % 16;
      if (values == Values::Signed) return (k % 2 == 1 ? -1 : 1) * (7000.0 + 97.0 * k);
      if (wide) return 65535.0 - (v * 13 + c * 7 + seed) % 1000 - wideOffset;
      if (numerator && v == 0) return std::numeric_limits<double>::infinity();
      if (numerator && v == 1 && c == 0) return -std::numeric_limits<double>::infinity();
      if (numerator && v == 2 && c == 0) return std::numeric_limits<double>::quiet_NaN();
      if (!numerator && (v == 0 || v == 2)) return 0.0;
      const double large[] = {1e20, -3e25, 1e30, -2e35, 3e38};
      const double beyondFloat[] = {1e39, -3e40, 1e30, -2e35, 3e41};
      return values == Values::BeyondFloat ? beyondFloat[k] : large[k];
    }
    default: {
      if (values == Values::Byte) return 1.0 + (v + c + seed) % 3;
      if (values == Values::Signed || values == Values::WideSigned) return (v + c + seed) % 3 - 1.0;
      if (values == Values::WideUnsigned) return (v + c + seed) % 3;
      if (!numerator && v == 3) return 1e-20;
      const double tiny[] = {1e-20, -1e-30, 1e-37, -1e-40, 1.4e-45};
      return tiny[(v + 2 * c + seed) % 5];
    }
  }
}

/// A fixture image's kind: pixel type, shift and scale, values.
struct ImageSpec {
  PixelType type;
  double shift;
  double scale;
  Values values;
};

const ImageSpec kFloat{Float, 0.0, 1.0, Values::Real};
const ImageSpec kFloatShifted{Float, 0.5, 4.0, Values::Real};
const ImageSpec kByte{UnsignedByte, 0.0, 1.0, Values::Byte};
const ImageSpec kByteScaled{UnsignedByte, 0.0, 100.0, Values::Byte};
const ImageSpec kShortShifted{Short, 0.5, 4.0, Values::Signed};
const ImageSpec kUnsignedShortWide{UnsignedShort, 0.0, 1.0, Values::WideUnsigned};
const ImageSpec kShortWide{Short, 0.0, 1.0, Values::WideSigned};
/// Intensities up to 3e41 stored within float's range.
const ImageSpec kFloatScaledDown{Float, 1e6, 1e-3, Values::BeyondFloat};

std::shared_ptr<SharedImage> fixtureImage(const ImageSpec& spec, int channels, int seed) {
  std::vector<double> stored;
  for (int z = 0; z < kS; ++z)
    for (int v = 0; v < kVoxelsPerSlice; ++v)
      for (int c = 0; c < channels; ++c) {
        const double value = intensityOf(spec.values, z, v, c, seed);
        if (spec.values == Values::Byte || (spec.shift == 0.0 && spec.scale == 1.0))
          stored.push_back(value);  // zeros keep their sign, stored values as they are
        else
          stored.push_back(spec.type == Float ? (value + spec.shift) * spec.scale
                                              : std::round((value + spec.shift) * spec.scale));
      }
  return makeImageAs(spec.type, kW, kH, kS, channels, stored, spec.shift, spec.scale);
}

enum class Operation {
  AddImage, MinusImage, MultImage, DivideImage, PowImage,
  AddScalar, MinusScalar, MultScalar, DivideScalar, PowScalar,
  Negate, Abs, Swizzle
};

bool takesImage(Operation op) { return op <= Operation::PowImage; }
bool isPow(Operation op) { return op == Operation::PowImage || op == Operation::PowScalar; }

template <typename Op, typename U>
void assignImageOp(SharedImageSet& target, SharedImageSet& left, SharedImageSet& right) {
  auto leaf = leafOver(target);
  leaf = internal::BinaryOpTpl<Op, SetLeaf, Array<SharedImageSet, U, false>>(leafOver(left), leafOver<U>(right), Op());
}

template <typename U>
void assignImage(Operation op, SharedImageSet& target, SharedImageSet& left, SharedImageSet& right) {
  switch (op) {
    case Operation::AddImage: return assignImageOp<ImgOps::add, U>(target, left, right);
    case Operation::MinusImage: return assignImageOp<ImgOps::minus, U>(target, left, right);
    case Operation::MultImage: return assignImageOp<ImgOps::mult, U>(target, left, right);
    case Operation::DivideImage: return assignImageOp<ImgOps::divideIfNotZero, U>(target, left, right);
    default: return assignImageOp<ImgOps::pow, U>(target, left, right);
  }
}

template <typename Op>
void assignScalarOp(SharedImageSet& target, SharedImageSet& left) {
  auto leaf = leafOver(target);
  leaf = internal::BinaryOpTpl<Op, SetLeaf, Scalar<float>>(leafOver(left), Scalar<float>(kScalar), Op());
}

template <typename Op>
void assignUnaryOp(SharedImageSet& target, SharedImageSet& left) {
  auto leaf = leafOver(target);
  leaf = internal::UnaryOpTpl<Op, SetLeaf>(leafOver(left));
}

void assign(Operation op, const std::vector<unsigned long>& swizzle, SharedImageSet& target, SharedImageSet& left,
            SharedImageSet* right) {
  switch (op) {
    case Operation::AddScalar: return assignScalarOp<ImgOps::add>(target, left);
    case Operation::MinusScalar: return assignScalarOp<ImgOps::minus>(target, left);
    case Operation::MultScalar: return assignScalarOp<ImgOps::mult>(target, left);
    case Operation::DivideScalar: return assignScalarOp<ImgOps::divide>(target, left);
    case Operation::PowScalar: return assignScalarOp<ImgOps::pow>(target, left);
    case Operation::Negate: return assignUnaryOp<ImgOps::unaryMinus>(target, left);
    case Operation::Abs: return assignUnaryOp<ImgOps::abs>(target, left);
    case Operation::Swizzle: {
      auto leaf = leafOver(target);
      leaf = internal::ChannelSwizzleViewTpl<SetLeaf>(leafOver(left), swizzle);
      return;
    }
    default:
      withElementType(right->get(0)->descriptor().pixelType, [&](auto tag) {
        assignImage<typename decltype(tag)::type>(op, target, left, *right);
      });
  }
}

// ---- how far the graphics path may be from the CPU ----

/// GLSL allows a quotient 2.5 ulp from the true one; llvmpipe rounds it correctly, as the CPU does.
/// The test programs make the context on llvmpipe (gl_environment.cpp); where the environment chose
/// another renderer, quotients are held to GLSL's bound instead of bit for bit.
bool quotientsCorrectlyRounded() {
  static const bool llvmpipe = GL::renderer().rfind("llvmpipe", 0) == 0;
  return llvmpipe;
}

bool divides(Operation op) { return op == Operation::DivideImage || op == Operation::DivideScalar; }

/// Unit in the last place of |x| in single precision (infinite beyond the float range).
double floatUlp(double x) {
  const float f = static_cast<float>(std::fabs(x));
  return static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity())) - static_cast<double>(f);
}

/// What a row's results may differ by where no expected difference applies.
enum class Accuracy {
  /// Bit for bit: single precision gives the CPU's result (operands exact in single precision,
  /// one correctly rounded operation, an encoding that does not round).
  Exact,
  /// The graphics path holds operand intensities and the result in single precision before it
  /// encodes them, the CPU in double: each rounding moves a value by at most 2^-24 of its
  /// magnitude, so the intensities differ by at most 2^-22 |r| (a sum or difference: 2^-22
  /// (|a| + |b| + |r|)), plus one unit in the last place of a float target, or a step to the
  /// neighbour of an integer target (the single-precision value may lie on the other side of a half).
  SinglePrecision,
  /// GLSL's pow is exp2(y * log2(x)) with log2 good to 3 ulp outside [0.5, 2] and to 2^-21
  /// absolute inside, exp2 to 3 + 2|t| ulp: the error that allows in the result (operands rounded
  /// to single precision included), on top of the result's own rounding.
  GlslPow,
};

const char* accuracyName(Accuracy a) {
  switch (a) {
    case Accuracy::Exact: return "bit for bit";
    case Accuracy::SinglePrecision: return "within the single-precision bound";
    case Accuracy::GlslPow: return "within GLSL's pow bound";
  }
  return "?";
}

/// The GLSL pow error allowed in the intensity pow(a, b) = r, a > 0.
double glslPowError(double a, double b, double r) {
  const double l = std::log2(a);
  const double logError = a >= 0.5 && a <= 2.0 ? 0x1p-21 : 3 * floatUlp(l);
  const double t = b * l;
  // a and b themselves may be rounded to single precision on the way.
  const double inputs = 0x1p-24 * (std::fabs(b) / std::log(2.0) + std::fabs(t));
  const double tError = std::fabs(b) * logError + 0.5 * floatUlp(t) + inputs;
  const double ulps = 3 + 2 * std::fabs(t) + tError * std::log(2.0) * 0x1p24;
  return ulps * floatUlp(r);
}

// ---- the elements compared ----

struct TargetKind {
  PixelType type;
  double shift;
  double scale;
};

/// One element of a target, with the operand intensities it was computed from.
struct Element {
  Operation op;
  double a;                    ///< left (or only) operand intensity the element reads
  double b;                    ///< right operand intensity at the element, or the scalar
  std::vector<double> divisor;  ///< the right operand's voxel, every channel (image operations)
  double cpu;                  ///< stored values
  double gpu;
  TargetKind target;
  Accuracy accuracy;           ///< the row's
  bool sameImage = false;      ///< both operands are one image (the input set as its right-hand set)

  double intensity(double stored) const { return stored / target.scale - target.shift; }
  double storedFor(double r) const {
    return store(r, ImageDescriptor(target.type, 1, 1, 1, 1, target.shift, target.scale));
  }
  bool gpuStoresANonFiniteValue() const {
    if (std::isnan(gpu)) return true;
    for (double r : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()})
      if (gpu == storedFor(r)) return true;
    return false;
  }
  bool divisorIsZero() const {
    for (double d : divisor)
      if (d != 0.0) return false;
    return true;
  }
  /// Every square of the divisor's channels underflows single precision: its length is 0 there.
  bool divisorLengthUnderflows() const {
    for (double d : divisor)
      if (!(d * d < FLT_MIN)) return false;
    return true;
  }
};

bool belowNormalFloat(double x) { return x != 0.0 && std::fabs(x) < FLT_MIN; }

bool sameStored(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

/// Whether the element is within the row's bound.
bool withinBound(const Element& e, Accuracy accuracy) {
  const bool looseQuotient = divides(e.op) && !quotientsCorrectlyRounded();
  if (accuracy == Accuracy::Exact && !looseQuotient) return false;
  const double r = e.intensity(e.cpu);
  // A sum's roundings are relative to its operands, a product's or a quotient's to its result.
  const bool sum = e.op == Operation::AddImage || e.op == Operation::MinusImage || e.op == Operation::AddScalar ||
                   e.op == Operation::MinusScalar;
  double error = accuracy == Accuracy::Exact ? 0.0 : 0x1p-22 * (std::fabs(r) + (sum ? std::fabs(e.a) + std::fabs(e.b) : 0.0));
  if (accuracy == Accuracy::GlslPow) error += glslPowError(e.a, e.b, r);
  if (looseQuotient) error += 2 * floatUlp(r);  // 2.5 ulp, of which the result's own rounding takes 0.5
  const double stored = error * std::fabs(e.target.scale);
  if (!std::isfinite(stored)) return false;
  if (e.target.type == Float) return std::fabs(e.gpu - e.cpu) <= stored + floatUlp(std::max(std::fabs(e.gpu), std::fabs(e.cpu)));
  // Integer targets wrap: the distance is taken modulo the type's range.
  double range = 256.0;
  if (e.target.type == Short || e.target.type == UnsignedShort) range = 65536.0;
  double d = std::fmod(std::fabs(e.gpu - e.cpu), range);
  d = std::min(d, range - d);
  return d <= std::floor(stored) + 1;
}

/// What the CPU computes from the operand intensities (a zero divisor gives 0), in double.
double cpuFormula(Operation op, double a, double b) {
  switch (op) {
    case Operation::AddImage:
    case Operation::AddScalar: return a + b;
    case Operation::MinusImage:
    case Operation::MinusScalar: return a - b;
    case Operation::MultImage:
    case Operation::MultScalar: return a * b;
    case Operation::DivideImage: return b == 0.0 ? 0.0 : a / b;
    case Operation::DivideScalar: return a / b;
    case Operation::PowImage:
    case Operation::PowScalar: return std::pow(a, b);
    case Operation::Negate: return -a;
    case Operation::Abs: return std::fabs(a);
    case Operation::Swizzle: return a;
  }
  return 0.0;
}

/// The element as the CPU would compute it from operands changed by `change` (the same target):
/// its stored value, and whether the graphics path's is that, or within the row's bound of it.
template <typename Change>
bool gpuStoresTheCpuResultOf(const Element& e, Change change) {
  Element changed = e;
  changed.a = change(e.a);
  changed.b = change(e.b);
  for (double& d : changed.divisor) d = change(d);
  changed.cpu = e.storedFor(cpuFormula(e.op, changed.a, changed.b));
  return sameStored(e.gpu, changed.cpu) || withinBound(changed, e.accuracy);
}

/// Subnormal values read as zeros of their sign, as a graphics device that flushes them reads them.
double flushed(double x) { return belowNormalFloat(x) ? std::copysign(0.0, x) : x; }

bool beyondFloat(double x) { return std::isfinite(x) && std::fabs(x) > FLT_MAX; }

/// Values beyond float's range as the infinities an upload of intensities makes of them.
double asUploaded(double x) { return beyondFloat(x) ? std::copysign(std::numeric_limits<double>::infinity(), x) : x; }

bool integerTarget(const Element& e) { return e.target.type != Float; }

/// A difference between the graphics path and the CPU that the texts intend or GLSL leaves open:
/// where it applies and what the graphics path may store there.
struct ExpectedDifference {
  const char* name;
  bool (*applies)(const Element& e);
};

const ExpectedDifference kExpectedDifferences[] = {
    {"whole-voxel guard: a divisor channel is zero while another is not, and the text divides by it",
     [](const Element& e) {
       return e.op == Operation::DivideImage && e.b == 0.0 && !e.divisorIsZero() && e.gpuStoresANonFiniteValue();
     }},
    {"an operand or the result below single precision's normal range: flushed to zero (the CPU's result of such "
     "operands read as zeros of their sign, or a zero of either sign)",
     [](const Element& e) {
       // Zeros of opposite signs: the CPU's result was a tiny nonzero double that the store
       // rounded to zero, the graphics path's a zero before the shift's +0.0 was added.
       bool below = belowNormalFloat(e.a) || belowNormalFloat(e.b) || belowNormalFloat(e.intensity(e.cpu)) ||
                    (e.cpu == 0.0 && e.gpu == 0.0);
       if (e.op == Operation::DivideImage)
         for (double d : e.divisor) below = below || belowNormalFloat(d);
       if (!below) return false;
       return e.gpu == e.storedFor(0.0) || e.intensity(e.gpu) == 0.0 || gpuStoresTheCpuResultOf(e, flushed);
     }},
    {"pow of a negative or zero base, or of an infinite or NaN base or exponent: undefined in GLSL",
     [](const Element& e) { return isPow(e.op) && (!(e.a > 0.0) || !std::isfinite(e.a) || !std::isfinite(e.b)); }},
    {"a divisor whose length underflows single precision: the guard takes it for zero",
     [](const Element& e) {
       return e.op == Operation::DivideImage && e.divisorLengthUnderflows() && e.gpu == e.storedFor(0.0);
     }},
    {"a numerator that is not finite over a zero divisor: the text multiplies it by 0",
     [](const Element& e) {
       return e.op == Operation::DivideImage && !std::isfinite(e.a) &&
              (e.divisorIsZero() || e.divisorLengthUnderflows()) && e.gpuStoresANonFiniteValue();
     }},
    {"the same image as both operands: both leaves sample one texture and the compiler folds x - x to 0, where the "
     "CPU gives NaN for an infinite or NaN x",
     [](const Element& e) {
       return e.sameImage && e.op == Operation::MinusImage && !std::isfinite(e.a) && e.gpu == e.storedFor(0.0);
     }},
    {"an integer target whose encoded result exceeds 2^24 in magnitude: single precision rounds it before the store "
     "wraps it",
     [](const Element& e) {
       const double r = cpuFormula(e.op, e.a, e.b);
       return integerTarget(e) && std::fabs((r + e.target.shift) * e.target.scale) > 0x1p24 &&
              sameStored(e.gpu, e.storedFor(static_cast<double>(static_cast<float>(r))));
     }},
    {"an operand intensity beyond single precision's range: an infinity on upload",
     [](const Element& e) {
       return (beyondFloat(e.a) || beyondFloat(e.b)) && gpuStoresTheCpuResultOf(e, asUploaded);
     }},
};

// ---- the rows ----

/// One target shape of a row: its channel count and, for the swizzle, the list.
struct Variant {
  int channels;
  std::vector<unsigned long> swizzle;
};

std::vector<Variant> channels(std::initializer_list<int> counts) {
  std::vector<Variant> out;
  for (int c : counts) out.push_back({c, {}});
  return out;
}

struct Row {
  const char* name;
  Operation op;
  ImageSpec left;
  ImageSpec right;  ///< image operations only
  std::vector<Variant> variants;
  Accuracy accuracy;
  int images = 1;          ///< images per set
  bool rightOnCpu = false;  ///< the right operand has no GPU copy: read from its CPU copy
  bool rightIsLeft = false;  ///< the input set is its own right-hand set
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::vector<Row> rows() {
  const auto all = channels({1, 2, 3, 4});
  const std::vector<unsigned long> defaultList = {0, 1, 2, 3};
  std::vector<Row> out = {
      // Float images, every mode on 1 to 4 channels.
      {"FloatAddImage", Operation::AddImage, kFloat, kFloat, all, Accuracy::Exact},
      {"FloatMinusImage", Operation::MinusImage, kFloat, kFloat, all, Accuracy::Exact},
      {"FloatMultImage", Operation::MultImage, kFloat, kFloat, all, Accuracy::Exact},
      {"FloatDivideImage", Operation::DivideImage, kFloat, kFloat, all, Accuracy::Exact},
      {"FloatPowImage", Operation::PowImage, kFloat, kFloat, all, Accuracy::GlslPow},
      {"FloatAddScalar", Operation::AddScalar, kFloat, kFloat, all, Accuracy::Exact},
      {"FloatMinusScalar", Operation::MinusScalar, kFloat, kFloat, all, Accuracy::Exact},
      {"FloatMultScalar", Operation::MultScalar, kFloat, kFloat, all, Accuracy::Exact},
      {"FloatDivideScalar", Operation::DivideScalar, kFloat, kFloat, all, Accuracy::Exact},
      {"FloatPowScalar", Operation::PowScalar, kFloat, kFloat, all, Accuracy::GlslPow},
      {"FloatUnaryMinus", Operation::Negate, kFloat, kFloat, all, Accuracy::Exact},
      {"FloatAbs", Operation::Abs, kFloat, kFloat, all, Accuracy::Exact},
      {"FloatSwizzleDefaultList",
       Operation::Swizzle,
       kFloat,
       kFloat,
       {{1, defaultList}, {2, defaultList}, {3, defaultList}, {4, defaultList}},
       Accuracy::Exact},
      // Lists of one to four entries, on as many channels and on fewer (entries past the
      // target's channels are not used).
      {"FloatSwizzleOneEntry", Operation::Swizzle, kFloat, kFloat, {{1, {0}}}, Accuracy::Exact},
      {"FloatSwizzleTwoEntries", Operation::Swizzle, kFloat, kFloat, {{1, {0, 0}}, {2, {1, 0}}}, Accuracy::Exact},
      {"FloatSwizzleThreeEntries", Operation::Swizzle, kFloat, kFloat, {{2, {1, 0, 1}}, {3, {2, 0, 1}}},
       Accuracy::Exact},
      {"FloatSwizzleFourEntries", Operation::Swizzle, kFloat, kFloat, {{3, {2, 2, 0, 1}}, {4, {3, 1, 0, 2}}},
       Accuracy::Exact},
      // Two images per set: each target reads its own operands.
      {"FloatSetOfTwoMinusImage", Operation::MinusImage, kFloat, kFloat, channels({2}), Accuracy::Exact, 2},
      {"FloatSetOfTwoPowScalar", Operation::PowScalar, kFloat, kFloat, channels({3}), Accuracy::GlslPow, 2},
      // Another right element type, read from the right image's CPU copy.
      {"FloatAddByteImage", Operation::AddImage, kFloat, kByte, channels({3}), Accuracy::Exact, 1, true},
      {"FloatDivideByteImage", Operation::DivideImage, kFloat, kByte, channels({3}), Accuracy::Exact, 1, true},
      {"FloatPowByteImage", Operation::PowImage, kFloat, kByte, channels({3}), Accuracy::GlslPow, 1, true},
      // Shift and scale on every image: the graphics path works on intensities.
      {"ShiftedFloatAddImage", Operation::AddImage, kFloatShifted, kFloatShifted, channels({2, 3}),
       Accuracy::SinglePrecision},
      {"ShiftedFloatDivideImage", Operation::DivideImage, kFloatShifted, kFloatShifted, channels({2, 3}),
       Accuracy::SinglePrecision},
      {"ShiftedFloatMultScaledByteImage", Operation::MultImage, kFloatShifted, kByteScaled, channels({2}),
       Accuracy::SinglePrecision},
      {"ShiftedFloatPowImage", Operation::PowImage, kFloatShifted, kFloatShifted, channels({2}), Accuracy::GlslPow},
      {"ShiftedFloatDivideScalar", Operation::DivideScalar, kFloatShifted, kFloatShifted, channels({2, 3}),
       Accuracy::SinglePrecision},
      {"ShiftedFloatUnaryMinus", Operation::Negate, kFloatShifted, kFloatShifted, channels({2}),
       Accuracy::SinglePrecision},
      {"ShiftedFloatSwizzle", Operation::Swizzle, kFloatShifted, kFloatShifted, {{2, {1, 0}}},
       Accuracy::SinglePrecision},
      // Integer targets: rounded half away from zero, stored with wrap-around.
      {"ShiftedShortAddImage", Operation::AddImage, kShortShifted, kShortShifted, channels({2}),
       Accuracy::SinglePrecision},
      {"ShiftedShortDivideImage", Operation::DivideImage, kShortShifted, kShortShifted, channels({2}),
       Accuracy::SinglePrecision},
      {"ShiftedShortMultScalar", Operation::MultScalar, kShortShifted, kShortShifted, channels({2}),
       Accuracy::SinglePrecision},
      {"ShiftedShortUnaryMinus", Operation::Negate, kShortShifted, kShortShifted, channels({2}),
       Accuracy::SinglePrecision},
      {"ShiftedShortAbs", Operation::Abs, kShortShifted, kShortShifted, channels({2}), Accuracy::SinglePrecision},
      // The input set as its own right-hand set: both leaves read one image.
      {"FloatMinusItself", Operation::MinusImage, kFloat, kFloat, channels({1, 2}), Accuracy::Exact, 1, false, true},
      {"FloatDivideItself", Operation::DivideImage, kFloat, kFloat, channels({1, 2}), Accuracy::Exact, 1, false, true},
      // 16-bit products over the whole range: many beyond 2^24, which single precision rounds.
      {"UnsignedShortMultShortImage", Operation::MultImage, kUnsignedShortWide, kShortWide, channels({1, 2}),
       Accuracy::Exact},
      // Stored values whose intensities lie beyond float's range.
      {"ScaledDownFloatUnaryMinus", Operation::Negate, kFloatScaledDown, kFloatScaledDown, channels({1}),
       Accuracy::SinglePrecision},
      {"ScaledDownFloatAddImage", Operation::AddImage, kFloatScaledDown, kFloatScaledDown, channels({2}),
       Accuracy::SinglePrecision},
  };
  // Unsigned bytes, every mode: exact in single precision except pow.
  const std::pair<const char*, Operation> byteModes[] = {
      {"ByteAddImage", Operation::AddImage},       {"ByteMinusImage", Operation::MinusImage},
      {"ByteMultImage", Operation::MultImage},     {"ByteDivideImage", Operation::DivideImage},
      {"BytePowImage", Operation::PowImage},       {"ByteAddScalar", Operation::AddScalar},
      {"ByteMinusScalar", Operation::MinusScalar}, {"ByteMultScalar", Operation::MultScalar},
      {"ByteDivideScalar", Operation::DivideScalar}, {"BytePowScalar", Operation::PowScalar},
      {"ByteUnaryMinus", Operation::Negate},       {"ByteAbs", Operation::Abs},
  };
  for (const auto& [name, op] : byteModes)
    out.push_back({name, op, kByte, kByte, channels({1, 2}), isPow(op) ? Accuracy::GlslPow : Accuracy::Exact});
  out.push_back({"ByteSwizzle", Operation::Swizzle, kByte, kByte, {{2, {1, 0}}, {3, {2, 0, 1}}}, Accuracy::Exact});
  return out;
}

/// Sets of fixture images: left seeds 0, 2, ..., right seeds 1, 3, ...
std::unique_ptr<SharedImageSet> fixtureSet(const ImageSpec& spec, int channels, int images, int firstSeed,
                                           bool gpuCopies) {
  std::vector<std::shared_ptr<SharedImage>> list;
  for (int i = 0; i < images; ++i) {
    list.push_back(fixtureImage(spec, channels, firstSeed + 2 * i));
    if (gpuCopies) list.back()->attachGl(std::make_shared<GlImage>());
  }
  return makeSet(std::move(list));
}

struct Computed {
  std::unique_ptr<SharedImageSet> left;
  std::unique_ptr<SharedImageSet> right;  ///< null when the input set is its own right-hand set
  std::unique_ptr<SharedImageSet> target;
  bool rightIsLeft = false;

  SharedImageSet* rightSet() const { return rightIsLeft ? left.get() : right.get(); }
};

Computed compute(const Row& row, const Variant& variant, bool graphics) {
  Computed c;
  c.rightIsLeft = takesImage(row.op) && row.rightIsLeft;
  c.left = fixtureSet(row.left, variant.channels, row.images, 0, graphics);
  if (takesImage(row.op) && !row.rightIsLeft)
    c.right = fixtureSet(row.right, variant.channels, row.images, 1, graphics && !row.rightOnCpu);
  c.target = c.left->clone();
  if (graphics)
    for (int i = 0; i < c.target->size(); ++i) c.target->get(i)->attachGl(std::make_shared<GlImage>());
  assign(row.op, variant.swizzle, *c.target, *c.left, c.rightSet());
  return c;
}

class GpuAgainstCpu : public GlTest, public ::testing::WithParamInterface<Row> {};

TEST_P(GpuAgainstCpu, AgreesElementByElement) {
  const Row& row = GetParam();
  for (const Variant& variant : row.variants) {
    std::ostringstream what;
    what << variant.channels << " channels";
    if (!variant.swizzle.empty()) what << ", list " << ::testing::PrintToString(variant.swizzle);
    SCOPED_TRACE(what.str());
    const Computed cpu = compute(row, variant, false);
    const Computed gpu = compute(row, variant, true);
    for (int i = 0; i < gpu.target->size(); ++i)
      ASSERT_EQ(gpu.target->get(i)->copyState(), SharedImage::CopyState::GpuNewer)
          << "image " << i << " was not computed on the graphics path: " << GL::Testing::lastDeclineReason() << '\n'
          << GL::Testing::lastProgramLog();

    std::vector<int> explained(std::size(kExpectedDifferences), 0);
    int equal = 0, bounded = 0;
    for (int i = 0; i < cpu.target->size(); ++i) {
      const SharedImage& target = *cpu.target->get(i);
      const ImageDescriptor& d = target.descriptor();
      const TargetKind kind{d.pixelType, d.shift, d.scale};
      const std::vector<double> cpuValues = pixelsAsDouble(target);
      const std::vector<double> gpuValues = pixelsAsDouble(*gpu.target->get(i));
      const SharedImage& left = *cpu.left->get(i);
      const std::vector<double> leftValues = pixelsAsDouble(left);
      const SharedImageSet* rightSet = cpu.rightSet();
      std::vector<double> rightValues;
      if (rightSet) rightValues = pixelsAsDouble(*rightSet->get(i));
      const int channelCount = d.channels;
      for (size_t k = 0; k < cpuValues.size(); ++k) {
        if (sameStored(cpuValues[k], gpuValues[k])) {
          ++equal;
          continue;
        }
        const size_t voxel = k / static_cast<size_t>(channelCount);
        const int c = static_cast<int>(k % static_cast<size_t>(channelCount));
        const size_t source = row.op == Operation::Swizzle ? voxel * static_cast<size_t>(channelCount) + variant.swizzle[static_cast<size_t>(c)] : k;
        Element e{row.op, decode(leftValues[source], left.descriptor()), static_cast<double>(kScalar), {},
                  cpuValues[k], gpuValues[k], kind, row.accuracy, cpu.rightIsLeft};
        if (row.op == Operation::Negate || row.op == Operation::Abs || row.op == Operation::Swizzle) e.b = 0.0;
        if (rightSet) {
          const ImageDescriptor& rd = rightSet->get(i)->descriptor();
          e.b = decode(rightValues[k], rd);
          for (int rc = 0; rc < channelCount; ++rc)
            e.divisor.push_back(decode(rightValues[voxel * static_cast<size_t>(channelCount) + static_cast<size_t>(rc)], rd));
        }
        if (withinBound(e, row.accuracy)) {
          ++bounded;
          continue;
        }
        bool known = false;
        for (size_t x = 0; x < std::size(kExpectedDifferences) && !known; ++x)
          if (kExpectedDifferences[x].applies(e)) {
            ++explained[x];
            known = true;
          }
        const int slice = static_cast<int>(voxel / kVoxelsPerSlice);
        EXPECT_TRUE(known) << "image " << i << ", slice " << slice << " (" << kSliceNames[slice] << "), voxel "
                           << voxel % kVoxelsPerSlice << ", channel " << c << ": the CPU stores " << e.cpu
                           << ", the graphics path " << e.gpu << " (operands " << e.a << ", " << e.b
                           << "), not " << accuracyName(row.accuracy) << " and no expected difference";
      }
    }
    std::cout << row.name << ", " << what.str() << ": " << equal << " equal";
    if (row.accuracy != Accuracy::Exact) std::cout << ", " << bounded << " " << accuracyName(row.accuracy);
    if (row.accuracy == Accuracy::Exact && bounded > 0) std::cout << ", " << bounded << " quotients within 2.5 ulp";
    for (size_t x = 0; x < std::size(kExpectedDifferences); ++x)
      if (explained[x] > 0) std::cout << "; " << explained[x] << " x " << kExpectedDifferences[x].name;
    std::cout << '\n';
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, GpuAgainstCpu, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace GlTests
}  // namespace Sorvantel
}  // namespace Tessvane
