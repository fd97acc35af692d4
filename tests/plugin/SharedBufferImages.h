#pragma once
// Images over shared CPU buffers, with GPU copies, computed on through compute() as a host does:
// named images, computes described as data, and a look at what an image holds that changes
// nothing. Shared by the rows of known cases and the seeded generator of sharing states.
#include "SharedImageArithmeticAlgorithm.h"

#include <tessvane/core/Properties.h>
#include <tessvane/core/SharedImageSet.h>

#include "fixtures/ImageFixtures.h"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tessvane {
namespace SharedBufferTests {

/// Images by name: an upper-case letter has a CPU buffer of its own; a lower-case letter is a
/// second image over the buffer of its upper-case one (which must exist).
using Images = std::map<char, std::shared_ptr<SharedImage>>;

/// What an image holds, read without changing anything: its GPU copy when that is newer than the
/// CPU copy, else its CPU copy as it stands. (Reading a copy of it, or its CPU copy made current,
/// would copy a newer GPU copy back, which changes what other images over the buffer show.)
/// The images hold floats, or unsigned chars where a row needs another pixel type.
inline std::vector<float> held(const SharedImage& image) {
  std::vector<float> out;
  const auto take = [&](const MemImage& values) {
    if (const auto* floats = dynamic_cast<const TypedImage<float>*>(&values))
      out.assign(floats->pointer(), floats->pointer() + floats->size());
    else if (const auto* bytes = dynamic_cast<const TypedImage<unsigned char>*>(&values))
      out.assign(bytes->pointer(), bytes->pointer() + bytes->size());
    else
      throw std::logic_error("an image of neither float nor unsigned char elements");
  };
  if (image.copyState() == SharedImage::CopyState::GpuNewer) {
    image.readGl(take);
  } else {
    take(*image.mem());
  }
  return out;
}

/// Float images of one voxel: the upper-case names in `values` over buffers of their own, holding
/// their channels' values; each lower-case name in `seconds` a second image over its upper-case
/// one's buffer; the images `gpuCopies` names with a GPU copy.
inline Images makeImages(const std::map<char, std::vector<float>>& values, const std::string& seconds,
                         const std::string& gpuCopies) {
  Images images;
  for (const auto& [name, channels] : values)
    images[name] = Fixtures::makeImage<float>(1, 1, 1, static_cast<int>(channels.size()), channels);
  for (char second : seconds) {
    const char first = static_cast<char>(second - 'a' + 'A');
    images[second] = std::make_shared<SharedImage>(images.at(first)->sharedMem());
  }
  for (char name : gpuCopies) images.at(name)->attachGl(std::make_shared<GlImage>());
  return images;
}

/// The same with one channel of the given value per image.
inline Images makeImages(const std::map<char, float>& values, const std::string& seconds,
                         const std::string& gpuCopies) {
  std::map<char, std::vector<float>> channels;
  for (const auto& [name, value] : values) channels[name] = {value};
  return makeImages(channels, seconds, gpuCopies);
}

/// Gives `image` a GPU copy holding `value` in every element, newer than its CPU copy, as an
/// accepted graphics compute of it leaves it.
inline void makeGpuCopyNewer(SharedImage& image, float value) {
  std::unique_ptr<MemImage> values = MemImage::create(image.descriptor());
  auto& typed = dynamic_cast<TypedImage<float>&>(*values);
  std::fill(typed.pointer(), typed.pointer() + typed.size(), value);
  if (!image.writeGl(typed)) throw std::logic_error("the image has no GPU copy");
}

/// A host's write through `image`: its CPU copy, current, gets `delta` added, and is marked changed.
inline void writeThrough(SharedImage& image, float delta) {
  const std::shared_ptr<MemImage> mem = image.sharedMem();
  auto& typed = dynamic_cast<TypedImage<float>&>(*mem);
  for (long long k = 0; k < typed.size(); ++k) typed.pointer()[k] += delta;
  image.setDirtyMem();
}

/// One compute() of the arithmetic algorithm: the input set, the right-hand set ("" for none),
/// the mode, the scalar and the input set's selection (empty: every image).
struct Compute {
  std::string input;
  std::string right;
  int mode = SharedImageArithmeticAlgorithm::BinaryAdd;
  float scalar = 1.0f;
  std::vector<int> selected = {};
};

inline std::unique_ptr<SharedImageSet> setOf(const Images& images, const std::string& names) {
  std::vector<std::shared_ptr<SharedImage>> list;
  for (char name : names) list.push_back(images.at(name));
  return Fixtures::makeSet(std::move(list));
}

/// Runs `c` through the algorithm as a host does, in place or into a copy, and gives what each
/// image of the set it computed into holds afterwards (the input set, or the copy).
inline std::vector<std::vector<float>> run(const Images& images, const Compute& c, bool inPlace) {
  auto input = setOf(images, c.input);
  input->setSelection(Selection(c.selected));
  std::unique_ptr<SharedImageSet> right = c.right.empty() ? nullptr : setOf(images, c.right);
  SharedImageArithmeticAlgorithm algorithm(*input, right.get());
  Properties settings;
  settings.setParam("mode", c.mode);
  settings.setParam("inPlace", inPlace);
  settings.setParam("rightHandSide", c.scalar);
  settings.setParam("channelIndices", std::vector<unsigned long>{1, 0, 2, 3});
  algorithm.configure(&settings);
  algorithm.compute();
  std::unique_ptr<SharedImageSet> copy;
  if (!inPlace) {
    OwningDataList output = algorithm.takeOutput();
    std::unique_ptr<Data> data = output.take(0);
    copy.reset(dynamic_cast<SharedImageSet*>(data.release()));
    if (!copy) throw std::logic_error("out of place, compute() left no copy");
  }
  const SharedImageSet& target = inPlace ? *input : *copy;
  std::vector<std::vector<float>> out;
  for (int i = 0; i < target.size(); ++i) out.push_back(held(*target.get(i)));
  return out;
}

}  // namespace SharedBufferTests
}  // namespace Tessvane
