#include "Demo.h"

#include <tessvane/core/Data.h>
#include <tessvane/core/Image.h>
#include <tessvane/core/MemImage.h>
#include <tessvane/core/Properties.h>
#include <tessvane/core/SharedImageSet.h>
#include <tessvane/gl/Device.h>
#include <tessvane/lib/AlgorithmFactory.h>
#include <tessvane/lib/FactoryRegistry.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <ostream>
#include <type_traits>

namespace Tessvane {
namespace Host {
namespace {

const char kAlgorithmId[] = "Sorvantel.SharedImageArithmetic";
const char* const kModeLabels[] = {"BinaryAdd", "BinaryMinus", "BinaryMult", "BinaryDivide",
                                   "BinaryPow", "UnaryMinus",  "UnaryAbs",   "UnaryChannelSwizzle"};
constexpr int kModeCount = 8;
constexpr int kChannels = 2;
constexpr int kMaxSize = 1024;
// The scalar operand: adds, subtracts, halves, doubles (divides by it) or takes the square root.
constexpr float kScalar = 0.5f;
// The swizzle's list: output channel c takes input channel entry c, so the two channels swap.
const std::vector<unsigned long> kChannelIndices{1, 0};

// A generated volume's pixel type, with a shift and scale that map intensities 0 .. 100 into the
// element type's range (intensity = stored / scale - shift).
struct TypeInfo {
  const char* name;
  PixelType type;
  double shift;
  double scale;
};

const TypeInfo kTypes[] = {
    {"char", Byte, -50, 1},    {"uchar", UnsignedByte, 50, 1}, {"short", Short, 0, 100},
    {"ushort", UnsignedShort, 100, 10}, {"int", Int, 0, 1000}, {"uint", UnsignedInt, 100, 1000},
    {"float", Float, 0.5, 4},  {"double", Double, 0.25, 2},    {"half", HalfFloat, 0.5, 4}};

const TypeInfo* findType(const std::string& name) {
  for (const TypeInfo& info : kTypes)
    if (name == info.name) return &info;
  return nullptr;
}

// The host's own element access (the plugin keeps its type table to itself).
template <typename F>
void withElement(PixelType type, F&& f) {
  switch (type) {
    case Byte: f(static_cast<char>(0)); break;
    case UnsignedByte: f(static_cast<unsigned char>(0)); break;
    case Short: f(static_cast<short>(0)); break;
    case UnsignedShort: f(static_cast<unsigned short>(0)); break;
    case Int: f(0); break;
    case UnsignedInt: f(0u); break;
    case Float:
    case HalfFloat: f(0.f); break;
    case Double: f(0.0); break;
    default: break;
  }
}

template <typename T>
T toStored(double intensity, const ImageDescriptor& d) {
  double stored = (intensity + d.shift) * d.scale;
  if constexpr (std::is_integral_v<T>) {
    stored = std::round(stored);
    stored = std::clamp(stored, static_cast<double>(std::numeric_limits<T>::lowest()),
                        static_cast<double>(std::numeric_limits<T>::max()));
  }
  return static_cast<T>(stored);
}

/// Volume of edge n and two channels whose intensities f(x, y, z, c) gives.
template <typename F>
std::shared_ptr<SharedImage> makeVolume(const TypeInfo& info, int n, F&& f) {
  auto image = std::make_shared<SharedImage>(ImageDescriptor(info.type, n, n, n, kChannels, info.shift, info.scale));
  const ImageDescriptor& d = image->descriptor();
  withElement(info.type, [&](auto zero) {
    using T = decltype(zero);
    T* p = static_cast<T*>(image->mem()->data());
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          for (int c = 0; c < kChannels; ++c) *p++ = toStored<T>(f(x, y, z, c), d);
  });
  return image;
}

double storedAt(const SharedImage& image, long long element) {
  double stored = 0;
  withElement(image.descriptor().pixelType, [&](auto zero) {
    using T = decltype(zero);
    stored = static_cast<double>(static_cast<const T*>(image.sharedMem()->data())[element]);
  });
  return stored;
}

struct Voxel {
  int x, y, z;
};

/// Each voxel as "(x,y,z)", then each channel's intensity with its stored value in brackets: an
/// integer image holds its results in steps of 1 / scale, which the stored value makes plain.
std::string voxelText(const SharedImage& image, const std::vector<Voxel>& voxels) {
  const ImageDescriptor& d = image.descriptor();
  std::string text;
  for (const Voxel& v : voxels) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s(%d,%d,%d)", text.empty() ? "" : " | ", v.x, v.y, v.z);
    text += buffer;
    const long long base = ((static_cast<long long>(v.z) * d.height + v.y) * d.width + v.x) * kChannels;
    for (int c = 0; c < kChannels; ++c) {
      const double stored = storedAt(image, base + c);
      std::snprintf(buffer, sizeof buffer, " %.6g [%.9g]", stored / d.scale - d.shift, stored);
      text += buffer;
    }
  }
  return text;
}

const AlgorithmFactory* findFactory() {
  for (const auto& registration : FactoryRegistry::instance().registrations())
    if (registration.algorithms && registration.algorithms->algorithmDescriptor(kAlgorithmId))
      return registration.algorithms.get();
  return nullptr;
}

void listCompatible(const AlgorithmFactory& factory, const DataList& data, const char* what, std::ostream& out) {
  out << "compatible with " << what << ":";
  for (const auto& descriptor : factory.compatibleDescriptors(data)) out << ' ' << descriptor.id;
  out << '\n';
}

/// Every element of the image as an intensity.
std::vector<double> intensities(const SharedImage& image) {
  const ImageDescriptor& d = image.descriptor();
  std::vector<double> out;
  withElement(d.pixelType, [&](auto zero) {
    using T = decltype(zero);
    const auto* stored = static_cast<const T*>(image.sharedMem()->data());
    out.resize(static_cast<size_t>(d.elementCount()));
    for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<double>(stored[k]) / d.scale - d.shift;
  });
  return out;
}

/// How far `result` is from `reference`, element by element, in intensities.
std::string differenceText(const SharedImage& result, const SharedImage& reference) {
  const std::vector<double> a = intensities(result);
  const std::vector<double> b = intensities(reference);
  size_t differing = 0;
  double largest = 0;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
    if (a[k] == b[k] || (std::isnan(a[k]) && std::isnan(b[k]))) continue;
    ++differing;
    if (std::isfinite(a[k]) && std::isfinite(b[k])) largest = std::max(largest, std::fabs(a[k] - b[k]));
  }
  char text[128];
  if (differing == 0)
    std::snprintf(text, sizeof text, "as on the CPU");
  else
    std::snprintf(text, sizeof text, "%zu of %zu elements differ from the CPU's, by at most %.3g", differing,
                  a.size(), largest);
  return text;
}

/// A copy of the set whose images have GPU copies.
std::unique_ptr<SharedImageSet> withGpuCopies(const SharedImageSet& set) {
  std::unique_ptr<SharedImageSet> copy = set.clone();
  for (int i = 0; i < copy->size(); ++i) copy->get(i)->attachGl(std::make_shared<GlImage>());
  return copy;
}

/// Configures mode m through Properties and computes; the image computed into (the output's, or
/// the input's in place), null after reporting a failure.
const SharedImage* computeMode(Algorithm& algorithm, int mode, bool inPlace, SharedImageSet& input,
                               OwningDataList& output, double& milliseconds, std::ostream& errors) {
  Properties settings;
  settings.setParam("mode", mode);
  settings.setParam("inPlace", inPlace);
  settings.setParam("rightHandSide", kScalar);
  settings.setParam("channelIndices", kChannelIndices);
  algorithm.configure(&settings);
  try {
    const auto start = std::chrono::steady_clock::now();
    algorithm.compute();
    milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    output = algorithm.takeOutput();
    const auto* result = inPlace ? &input : output.size() > 0 ? dynamic_cast<const SharedImageSet*>(output.at(0)) : nullptr;
    if (result == nullptr || result->get(0) == nullptr) {
      errors << "error: mode " << mode << " gave no output\n";
      return nullptr;
    }
    return result->get(0);
  } catch (const std::exception& e) {
    errors << "error: mode " << mode << ": " << e.what() << '\n';
    return nullptr;
  }
}

/// One demo input: the input set, the right-hand set, the algorithms over them.
struct DemoInput {
  const AlgorithmFactory& factory;
  SharedImageSet& input;
  SharedImageSet& rightHandSide;
  bool gpu;
};

/// Computes mode m on the CPU (with the right-hand set or the scalar) and prints the text, the
/// time and a few voxels; with --gpu, computes it again on the GL device and says how it compares.
bool runMode(const DemoInput& in, Algorithm& algorithm, int mode, bool withImage, const std::vector<Voxel>& voxels,
             std::ostream& out, std::ostream& errors) {
  char operand[48];
  if (withImage)
    std::snprintf(operand, sizeof operand, "right-hand set");
  else if (mode <= 4)
    std::snprintf(operand, sizeof operand, "scalar %g", kScalar);
  else if (mode == 7)
    std::snprintf(operand, sizeof operand, "channelIndices %lu %lu", kChannelIndices[0], kChannelIndices[1]);
  else
    std::snprintf(operand, sizeof operand, "no operand");
  out << "mode " << mode << ' ' << kModeLabels[mode] << ", " << operand << '\n';
  OwningDataList output;
  double took = 0;
  const SharedImage* result = computeMode(algorithm, mode, false, in.input, output, took, errors);
  if (result == nullptr) return false;
  Properties state;
  algorithm.configuration(&state);
  std::string evalString;
  state.param("evalString", evalString);
  char time[32];
  std::snprintf(time, sizeof time, "%.1f ms", took);
  out << "  evalString: " << evalString << '\n';
  out << "  " << time << "  result: " << voxelText(*result, voxels) << '\n';
  if (!in.gpu) return true;

  // In place on a copy whose images have GPU copies: the result stays on the GL device until read.
  std::unique_ptr<SharedImageSet> onDevice = withGpuCopies(in.input);
  DataList data{onDevice.get()};
  if (withImage) data.add(&in.rightHandSide);
  std::unique_ptr<Algorithm> gl = in.factory.instantiateAlgorithm(kAlgorithmId, data);
  OwningDataList none;
  const SharedImage* glResult = gl ? computeMode(*gl, mode, true, *onDevice, none, took, errors) : nullptr;
  if (glResult == nullptr) return false;
  std::snprintf(time, sizeof time, "%.1f ms", took);
  if (glResult->copyState() != SharedImage::CopyState::GpuNewer) {
    out << "  GL device: not used, computed on the CPU instead (" << time << ")\n";
    return true;
  }
  out << "  GL device, " << time << "  result: " << voxelText(*glResult, voxels) << "; "
      << differenceText(*glResult, *result) << '\n';
  return true;
}

bool runType(const AlgorithmFactory& factory, const TypeInfo& info, const DemoOptions& options, std::ostream& out,
             std::ostream& errors) {
  const int n = options.size;
  const double last = std::max(1, n - 1);
  // Channel 0 rises along x, y and z; channel 1 is a bright ball in the middle.
  auto input = std::make_unique<SharedImageSet>();
  input->add(makeVolume(info, n, [&](int x, int y, int z, int c) {
    if (c == 0) return 1.0 + 99.0 * (x + y + z) / (3.0 * last);
    const double dx = x - last / 2, dy = y - last / 2, dz = z - last / 2;
    return std::max(1.0, 100.0 - 200.0 * std::sqrt(dx * dx + dy * dy + dz * dz) / last);
  }));
  // One right-hand image, broadcast over the input set: 0 in the lower half of the volume
  // (division gives 0 there), 0.5 to 1.5 above it.
  const TypeInfo right{"uchar", UnsignedByte, 0, 100};
  auto rightHandSide = std::make_unique<SharedImageSet>();
  rightHandSide->add(makeVolume(right, n, [&](int x, int, int z, int c) {
    if (z < n / 2) return 0.0;
    return c == 0 ? 0.5 + x / last : 1.5 - x / last;
  }));
  // With --gpu the right-hand image has a GPU copy too: the GL device reads it from there.
  if (options.gpu) rightHandSide->get(0)->attachGl(std::make_shared<GlImage>());
  const std::vector<Voxel> voxels{{0, 0, n - 1}, {n / 2, n / 2, n / 2}, {n - 1, n / 3, n / 4}};

  out << "\n== input: " << info.name << " volume " << n << "^3 x " << kChannels << " channels (shift " << info.shift
      << ", scale " << info.scale << "); right-hand set: one " << right.name << " volume (scale " << right.scale
      << ") ==\n";
  out << "voxels as (x,y,z), then channels 0 and 1: intensity [stored value], intensity = stored / scale - shift\n";
  out << "input:      " << voxelText(*input->get(0), voxels) << '\n';
  out << "right-hand: " << voxelText(*rightHandSide->get(0), voxels) << '\n';

  bool ok = true;
  const DataList both{input.get(), rightHandSide.get()};
  const DataList single{input.get()};
  listCompatible(factory, both, "(input, right-hand set)", out);
  listCompatible(factory, single, "(input)", out);

  std::unique_ptr<Algorithm> withImage = factory.instantiateAlgorithm(kAlgorithmId, both);
  std::unique_ptr<Algorithm> withScalar = factory.instantiateAlgorithm(kAlgorithmId, single);
  if (!withImage || !withScalar) {
    errors << "error: the factory did not create " << kAlgorithmId << '\n';
    return false;
  }
  const DemoInput in{factory, *input, *rightHandSide, options.gpu};
  for (int mode = 0; mode < kModeCount; ++mode) {
    if (options.mode >= 0 && mode != options.mode) continue;
    // With a right-hand set only the binary modes compute something.
    if (mode <= 4) ok = runMode(in, *withImage, mode, true, voxels, out, errors) && ok;
    ok = runMode(in, *withScalar, mode, false, voxels, out, errors) && ok;
  }
  return ok;
}

bool parseInt(const std::string& text, int& out) {
  try {
    size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != text.size()) return false;
    out = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool takeDemoArguments(std::vector<std::string>& args, DemoOptions& options, std::string& error) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (argument == "--gpu") {
      options.gpu = true;
      continue;
    }
    if (argument != "--size" && argument != "--type" && argument != "--mode") {
      rest.push_back(argument);
      continue;
    }
    if (i + 1 >= args.size()) {
      error = "option " + argument + " needs a value";
      return false;
    }
    const std::string value = args[++i];
    if (argument == "--size") {
      if (!parseInt(value, options.size) || options.size < 1 || options.size > kMaxSize) {
        error = "--size needs a whole number from 1 to " + std::to_string(kMaxSize) + ", not '" + value + "'";
        return false;
      }
    } else if (argument == "--type") {
      if (findType(value) == nullptr) {
        error = "unknown pixel type '" + value + "'";
        return false;
      }
      options.types = {value};
    } else {
      int mode = -1;
      for (int m = 0; m < kModeCount; ++m)
        if (value == kModeLabels[m]) mode = m;
      if (mode < 0 && (!parseInt(value, mode) || mode < 0 || mode >= kModeCount)) {
        error = "unknown mode '" + value + "'";
        return false;
      }
      options.mode = mode;
    }
  }
  args = std::move(rest);
  return true;
}

int runDemo(const DemoOptions& options, std::ostream& out, std::ostream& errors) {
  // Without the arithmetic algorithm there is nothing to show.
  const AlgorithmFactory* factory = findFactory();
  if (factory == nullptr) return 0;
  if (options.gpu) {
    const std::string failure = GL::contextFailure();
    if (!failure.empty()) {
      errors << "error: --gpu: " << failure << '\n';
      return 1;
    }
    out << "GL device: " << GL::renderer() << '\n';
  }
  bool ok = true;
  for (const std::string& name : options.types) ok = runType(*factory, *findType(name), options, out, errors) && ok;
  return ok ? 0 : 1;
}

}  // namespace Host
}  // namespace Tessvane
