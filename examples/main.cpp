// The smallest host of the arithmetic plugin, to copy from. It loads the plugin, finds the
// algorithm's factory, creates the algorithm on an image set and a right-hand set, configures it
// through Properties, computes out of place and in place and takes the output; then it shows what
// a host sees when the algorithm cannot be created and when compute() throws.
//
//   example-host <path of libTessvaneSorvantel.so>
//
// An image's stored values stand for intensities: intensity = stored / scale - shift. The plugin
// computes on intensities and stores each result with the target image's own pixel type, shift and
// scale (integers rounded half away from zero). The program exits with 1 when a result is not the
// one written beside it.
#include <tessvane/core/Data.h>
#include <tessvane/core/Image.h>
#include <tessvane/core/Properties.h>
#include <tessvane/core/SharedImageSet.h>
#include <tessvane/lib/AlgorithmFactory.h>
#include <tessvane/lib/FactoryRegistry.h>
#include <tessvane/lib/PluginLoader.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

using namespace Tessvane;

namespace {

const char kAlgorithmId[] = "Sorvantel.SharedImageArithmetic";
// Values of the "mode" parameter used here (0 to 7: add, subtract, multiply, divide, power, unary
// minus, absolute value, channel swizzle).
constexpr int kAdd = 0;
constexpr int kMultiply = 2;
constexpr int kSwizzle = 7;

/// Loading the plugin hands its factories to the host's registry; this finds the one that has the
/// algorithm.
const AlgorithmFactory* findFactory() {
  for (const FactoryRegistry::Registration& registration : FactoryRegistry::instance().registrations())
    if (registration.algorithms && registration.algorithms->algorithmDescriptor(kAlgorithmId))
      return registration.algorithms.get();
  return nullptr;
}

/// A set of one image of one channel, as many voxels wide as there are values, 1 high and 1 deep.
template <typename T>
std::unique_ptr<SharedImageSet> makeSet(PixelType type, double shift, double scale, const std::vector<T>& stored) {
  const ImageDescriptor descriptor(type, static_cast<int>(stored.size()), 1, 1, 1, shift, scale);
  auto image = std::make_shared<SharedImage>(descriptor);
  T* elements = static_cast<T*>(image->mem()->data());
  for (size_t i = 0; i < stored.size(); ++i) elements[i] = stored[i];
  auto set = std::make_unique<SharedImageSet>();
  set->add(image);
  return set;
}

/// Prints the stored values of the set's unsigned short image and their intensities; true when
/// they are the expected ones.
bool check(const char* what, const SharedImageSet& set, const std::vector<unsigned short>& expected) {
  const SharedImage& image = *set.get(0);
  const ImageDescriptor& d = image.descriptor();
  // sharedMem() gives the CPU copy current; mem() would give it as it stands, which is older
  // than a GPU copy that a graphics-path compute wrote.
  const auto* stored = static_cast<const unsigned short*>(image.sharedMem()->data());
  std::printf("%s:", what);
  for (long long i = 0; i < d.elementCount(); ++i) std::printf(" %u (intensity %g)", stored[i], stored[i] / d.scale - d.shift);
  std::printf("\n");
  return std::vector<unsigned short>(stored, stored + d.elementCount()) == expected;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path of libTessvaneSorvantel.so>\n", argv[0]);
    return 2;
  }
  try {
    // Checks the plugin's descriptor, creates the plugin and calls its init(); throws
    // PluginLoadError saying why when it cannot. Declared first, it is unloaded last, after every
    // algorithm made with it.
    const std::unique_ptr<LoadedPlugin> plugin = loadPlugin(argv[1]);
    const AlgorithmFactory* factory = findFactory();
    if (factory == nullptr) {
      std::fprintf(stderr, "%s registers no %s\n", argv[1], kAlgorithmId);
      return 1;
    }
    bool ok = true;

    // Unsigned short elements with scale 10: stored 15 is intensity 1.5. The right-hand set's float
    // image has shift 0 and scale 1: its stored values are its intensities.
    const std::unique_ptr<SharedImageSet> input = makeSet<unsigned short>(UnsignedShort, 0, 10, {15, 20, 25, 30});
    const std::unique_ptr<SharedImageSet> rightHand = makeSet<float>(Float, 0, 1, {0.25f, 0.5f, 0.75f, 1.0f});

    // Out of place: the input plus the right-hand set, into a copy of the input that takeOutput()
    // hands over. 1.5 + 0.25 = 1.75 is stored as 17.5, rounded half away from zero to 18.
    const std::unique_ptr<Algorithm> add = factory->instantiateAlgorithm(kAlgorithmId, DataList{input.get(), rightHand.get()});
    Properties addSettings;
    addSettings.setParam("mode", kAdd);
    add->configure(&addSettings);
    add->compute();
    OwningDataList output = add->takeOutput();
    const auto* sum = dynamic_cast<const SharedImageSet*>(output.at(0));
    ok = check("input + right-hand set", *sum, {18, 25, 33, 40}) && ok;

    // In place: the input times the scalar "rightHandSide", written into the input set itself.
    const std::unique_ptr<Algorithm> scale = factory->instantiateAlgorithm(kAlgorithmId, DataList{input.get()});
    Properties scaleSettings;
    scaleSettings.setParam("mode", kMultiply);
    scaleSettings.setParam("rightHandSide", 2.0f);
    scaleSettings.setParam("inPlace", true);
    scale->configure(&scaleSettings);
    scale->compute();
    ok = check("input * 2, in place", *input, {30, 40, 50, 60}) && ok;

    // Sets it cannot compute on (here a right-hand image of another width): the factory makes no
    // algorithm, and compatibleDescriptors() does not list it.
    const std::unique_ptr<SharedImageSet> narrow = makeSet<float>(Float, 0, 1, {1.0f, 2.0f});
    if (factory->instantiateAlgorithm(kAlgorithmId, DataList{input.get(), narrow.get()}) == nullptr)
      std::printf("a right-hand image of another width: no algorithm\n");
    else
      ok = false;

    // Settings it cannot compute with: compute() throws std::invalid_argument before writing
    // anything, and status() stays 1. Here the swizzle takes channel 1 of a one-channel image.
    Properties swizzleSettings;
    swizzleSettings.setParam("mode", kSwizzle);
    swizzleSettings.setParam("channelIndices", std::vector<unsigned long>{1});
    scale->configure(&swizzleSettings);
    try {
      scale->compute();
      ok = false;
    } catch (const std::exception& e) {
      std::printf("compute() threw: %s (status %d)\n", e.what(), scale->status());
    }
    ok = check("input, unchanged", *input, {30, 40, 50, 60}) && ok;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
