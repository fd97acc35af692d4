// A seeded generator of sharing states, checked through compute() as a host uses it: images over
// shared CPU buffers, in the target set, the right-hand set or both, some with GPU copies, some of
// those newer than their CPU copies; host writes and copies back between computes; graphics
// attempts accepted, declined or mixed; chains of computes with selections, in every mode but the
// power (whose GLSL has an error of its own). Each compute runs in place and, on the same state
// replayed, into a copy; both must give what a reference computes from what the sets held before
// it, where they are not refused. In some cases the images over one buffer hold floats under a
// descriptor that says short, so that a compute that selects one is refused for its CPU copy. A
// refusal must be the one the rules name and must change nothing. Half the cases run against a
// host that keeps no count on its buffers: there, no image of a compute's sets may be left with a
// GPU copy that differs from its buffer while marked current, neither after the compute nor when
// a GPU copy it left newer is copied back later; where such a host leaves a GPU copy stale that no
// compute could know of, the case is judged no further. A failing case prints its seed;
// SORVANTEL_SHARING_SEED=<seed> runs that case alone, SORVANTEL_SHARING_CASES=<n> sets how many run.
#include "SharedBufferImages.h"

#include <tessvane/gl/GlAssignment.h>
#include <tessvane/testing/LogCapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace Tessvane {
namespace SharedBufferTests {
namespace {

using Alg = SharedImageArithmeticAlgorithm;

/// How the host answers the graphics attempts of one compute.
enum class Answer { Accept, Decline, Mixed };

/// A host action, or a compute with the host's answer to its attempts.
struct Action {
  enum Kind { MakeNewer, WriteThrough, SyncMem, Run } kind = Run;
  char image = 'A';
  float value = 0.f;  ///< MakeNewer: the GPU copy's first channel; WriteThrough: what is added
  Compute compute;
  Answer answer = Answer::Accept;
  std::string declining;  ///< Mixed: the images whose attempts decline
};

struct Case {
  std::uint64_t seed = 0;
  std::map<char, std::vector<float>> values;  ///< the upper-case images, two channels each
  std::string seconds;
  std::string gpuCopies;
  std::vector<Action> actions;
  bool hostCounts = true;  ///< whether the host keeps a count on its buffers
  /// Upper-case images whose buffers hold floats under a descriptor that says short (so do the
  /// second images over them). They have no GPU copies and are in no right-hand set.
  std::string broken;
};

/// Whether the image's CPU copy holds other elements than its pixel type says.
bool isBroken(const Case& c, char name) {
  return c.broken.find(static_cast<char>(std::toupper(static_cast<unsigned char>(name)))) != std::string::npos;
}

const char* modeName(int mode) {
  static const char* const names[] = {"Add", "Minus", "Mult", "Divide", "Pow", "UnaryMinus", "Abs", "Swizzle"};
  return mode >= 0 && mode <= 7 ? names[mode] : "NoMode";
}

std::string describe(const Case& c) {
  std::ostringstream out;
  out << "seed " << c.seed << (c.hostCounts ? "" : ", host keeps no count on its buffers") << "; images";
  for (const auto& [name, channels] : c.values) out << " " << name << "=(" << channels[0] << "," << channels[1] << ")";
  out << "; second images '" << c.seconds << "'; GPU copies '" << c.gpuCopies << "'";
  if (!c.broken.empty()) out << "; floats described as short over the buffer of '" << c.broken << "'";
  for (const Action& a : c.actions) {
    out << "\n  ";
    switch (a.kind) {
      case Action::MakeNewer: out << a.image << ": GPU copy newer, " << a.value; break;
      case Action::WriteThrough: out << a.image << ": host write +" << a.value; break;
      case Action::SyncMem: out << a.image << ": syncMem"; break;
      case Action::Run: {
        const Compute& k = a.compute;
        out << "{" << k.input << "} " << modeName(k.mode) << " ";
        if (k.right.empty())
          out << k.scalar;
        else
          out << "{" << k.right << "}";
        out << " selection {";
        for (int i : k.selected) out << " " << i;
        out << " }, attempts "
            << (a.answer == Answer::Accept ? "accepted" : a.answer == Answer::Decline ? "declined" : "mixed");
        if (a.answer == Answer::Mixed) out << " (declining '" << a.declining << "')";
        break;
      }
    }
  }
  return out.str();
}

// ---------------------------------------------------------------- the generator

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : m_random(seed), m_seed(seed) {}

  Case make() {
    Case c;
    c.seed = m_seed;
    c.hostCounts = m_seed % 2 == 0;
    const int buffers = pick(2, 3);
    for (int b = 0; b < buffers; ++b) {
      const char name = static_cast<char>('A' + b);
      c.values[name] = {value(), value()};
      if (chance(0.6)) c.seconds += static_cast<char>('a' + b);
    }
    // A buffer of floats described as short: a compute that selects an image over it is refused
    // for that image's CPU copy before anything is made current. Such images get no GPU copy
    // (whose attempt would not look at the CPU copy) and stay out of the right-hand sets (whose
    // current image names the type the others are read as).
    if (chance(0.3)) c.broken = std::string(1, static_cast<char>('A' + pick(0, buffers - 1)));
    std::string names;
    for (const auto& entry : c.values) names += entry.first;
    names += c.seconds;
    std::string operands;  // the images a right-hand set may hold, and those with GPU copies
    for (char name : names)
      if (!isBroken(c, name)) operands += name;
    for (char name : operands)
      if (chance(0.6)) c.gpuCopies += name;
    const auto hostAction = [&] {
      Action a;
      const int kind = pick(0, 2);
      if (kind == 0 && !c.gpuCopies.empty()) {
        a.kind = Action::MakeNewer;
        a.image = from(c.gpuCopies);
        a.value = value();
      } else if (kind == 1) {
        a.kind = Action::WriteThrough;
        a.image = from(names);
        a.value = 0.5f * static_cast<float>(pick(1, 6));
      } else {
        a.kind = Action::SyncMem;
        a.image = from(names);
      }
      return a;
    };
    for (char name : c.gpuCopies)
      if (chance(0.4)) c.actions.push_back({Action::MakeNewer, name, value(), {}, Answer::Accept, ""});
    const int computes = pick(1, 3);
    for (int k = 0; k < computes; ++k) {
      const int actions = k == 0 ? 0 : pick(0, 2);
      for (int a = 0; a < actions; ++a) c.actions.push_back(hostAction());
      c.actions.push_back(compute(names, operands));
    }
    return c;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
  bool chance(double p) { return std::bernoulli_distribution(p)(m_random); }
  char from(const std::string& names) {
    return names[static_cast<size_t>(pick(0, static_cast<int>(names.size()) - 1))];
  }
  float value() {
    static const float values[] = {-3.5f, -1.f, 0.f, 0.25f, 1.f, 1.5f, 2.f, 6.f, 10.f};
    return values[pick(0, 8)];
  }
  std::string setFrom(const std::string& names, int size) {
    std::string set;
    for (int i = 0; i < size; ++i) set += from(names);
    return set;
  }

  Action compute(const std::string& names, const std::string& operands) {
    Action a;
    Compute& k = a.compute;
    k.input = setFrom(names, pick(1, 3));
    const int n = static_cast<int>(k.input.size());
    const int kind = pick(0, 19);
    if (kind < 9) {
      // Add, minus, mult with a right-hand set. (Its divide guards each voxel on the graphics
      // path and each channel on the CPU, which differ where one channel of a divisor is zero.)
      k.mode = pick(0, 2);
      k.right = setFrom(operands, chance(0.5) ? 1 : n);
    } else if (kind == 9) {
      k.mode = Alg::UnaryMinus;  // applies to no right-hand set: computes nothing
      k.right = setFrom(operands, 1);
    } else if (kind < 16) {
      k.mode = pick(0, 3);
      static const float scalars[] = {-1.25f, 0.5f, 2.f, 3.f};
      k.scalar = scalars[pick(0, 3)];
    } else {
      k.mode = pick(5, 7);
    }
    const int selection = pick(0, 9);
    if (selection >= 6 && selection < 9) {
      for (int i = 0; i < n; ++i)
        if (chance(0.5)) k.selected.push_back(i);
    } else if (selection == 9) {
      k.selected = {7};  // selects no image of the set
    }
    const int answer = pick(0, 2);
    a.answer = static_cast<Answer>(answer);
    if (a.answer == Answer::Mixed)
      for (char name : names)
        if (chance(0.5)) a.declining += name;
    return a;
  }

  std::mt19937_64 m_random;
  std::uint64_t m_seed;
};

// ---------------------------------------------------------------- running a case

void answer(const Images& images, const Action& a) {
  GL::Testing::setAssignGlDeclines(a.answer == Answer::Decline);
  std::vector<const SharedImage*> declining;
  for (char name : a.declining) declining.push_back(images.at(name).get());
  GL::Testing::setAssignGlDeclinesFor(declining);
}

/// The images of every set of `c`, as names.
std::string setsOf(const Compute& c) { return c.input + c.right; }

bool contains(const std::string& names, char name) { return names.find(name) != std::string::npos; }

const MemImage* bufferOf(const Images& images, char name) { return images.at(name)->mem(); }

/// The case's images: each image over a buffer that `broken` names is made over a float buffer
/// described as short, as a host may wrap one.
Images imagesOf(const Case& c) {
  Images images = makeImages(c.values, c.seconds, c.gpuCopies);
  for (char name : c.broken) {
    const std::vector<float>& channels = c.values.at(name);
    auto buffer = std::make_shared<TypedImage<float>>(
        ImageDescriptor(Short, 1, 1, 1, static_cast<int>(channels.size())));
    std::copy(channels.begin(), channels.end(), buffer->pointer());
    images[name] = std::make_shared<SharedImage>(buffer);
    const char second = static_cast<char>(name - 'A' + 'a');
    if (images.count(second) != 0) images[second] = std::make_shared<SharedImage>(buffer);
  }
  return images;
}

/// Whether the image's GPU copy differs from its buffer while marked current.
bool gpuCopyIsStale(const SharedImage& image) {
  if (image.hasGl() == nullptr || image.copyState() != SharedImage::CopyState::Same) return false;
  std::vector<float> gpu;
  image.readGl([&](const MemImage& values) {
    const auto& typed = dynamic_cast<const TypedImage<float>&>(values);
    gpu.assign(typed.pointer(), typed.pointer() + typed.size());
  });
  const auto& cpu = dynamic_cast<const TypedImage<float>&>(*image.mem());
  return gpu != std::vector<float>(cpu.pointer(), cpu.pointer() + cpu.size());
}

/// The images whose GPU copy is newer than their CPU copy.
std::string newerOf(const Images& images) {
  std::string newer;
  for (const auto& [name, image] : images)
    if (image->copyState() == SharedImage::CopyState::GpuNewer) newer += name;
  return newer;
}

/// A case's images as its actions leave them, computed on in place.
///
/// A host that keeps no count on its buffers marks what it writes itself, and nothing else: a
/// newer GPU copy copied back (by a host syncMem, a copy, a compute) changes the buffer under the
/// GPU copies of the other images over it, which stay marked current. The plugin keeps the images
/// of a compute's sets right: it marks those over a buffer it writes, and leaves no image's GPU
/// copy newer over a buffer that another image of its sets with a GPU copy shares, as a later copy
/// back would leave that one stale. So after every action, a GPU copy left stale is a fault where
/// it is in the sets of the compute just run, or in the sets of a compute that left the GPU copy
/// copied back newer. The others no compute could know of (the images outside its sets, a GPU copy
/// made newer by the host): such a host leaves them stale, as the host it stands for would, and
/// from there on what the images hold is beyond what a plugin can keep right, so the case's
/// computes are judged no further.
class Chain {
 public:
  explicit Chain(const Case& c) : m_case(c), m_images(imagesOf(c)) {}

  Images& images() { return m_images; }
  /// A host that keeps no count has left a GPU copy stale that no compute could know of.
  bool beyondThePlugin() const { return m_beyondThePlugin; }

  /// Runs the case's actions before action `end`; refusals change nothing, and the chain goes on.
  void replay(size_t end) {
    for (size_t s = 0; s < end; ++s) {
      const Action& a = m_case.actions[s];
      if (a.kind != Action::Run) {
        host(a, "");
        continue;
      }
      const std::string newer = newerOf(m_images);
      answer(m_images, a);
      bool refused = false;
      try {
        run(m_images, a.compute, true);
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      settle(newer, &a.compute, refused, "");
    }
  }

  /// A host action; returns what went wrong, a line each, after `how`.
  std::string host(const Action& a, const std::string& how) {
    SharedImage& image = *m_images.at(a.image);
    const std::string newer = newerOf(m_images);
    switch (a.kind) {
      case Action::MakeNewer: {
        // The second channel another value, so that a swizzle shows.
        std::unique_ptr<MemImage> values = MemImage::create(image.descriptor());
        auto& typed = dynamic_cast<TypedImage<float>&>(*values);
        typed.pointer()[0] = a.value;
        typed.pointer()[1] = a.value + 0.5f;
        if (!image.writeGl(typed)) throw std::logic_error("a GPU copy made newer on an image without one");
        m_knownTo[a.image].clear();  // made newer where no compute of the plugin could see
        return "";
      }
      case Action::WriteThrough:
        writeThrough(image, a.value);
        // The host's own write: it marks the other images over the buffer it wrote.
        if (!m_case.hostCounts)
          for (const auto& [name, other] : m_images)
            if (other.get() != &image && other->mem() == image.mem()) other->setDirtyMem();
        break;
      case Action::SyncMem: image.syncMem(); break;
      case Action::Run: return "";
    }
    return settle(newer, nullptr, false, how);
  }

  /// With a host that keeps no count, after an action (`k` the compute run on these images, if
  /// any; `newer` the images whose GPU copy was newer before it): reports the GPU copies left
  /// stale that a compute could have kept right, and marks the others. Returns what went wrong,
  /// a line each, after `how`.
  std::string settle(const std::string& newer, const Compute* k, bool refused, const std::string& how) {
    if (m_case.hostCounts) return "";
    const std::string inSets = k != nullptr ? setsOf(*k) : "";
    std::string wrong;
    for (const auto& [name, image] : m_images) {
      if (!gpuCopyIsStale(*image)) continue;
      // An image over the buffer whose newer GPU copy was copied back, left so by a compute that knew both.
      char copiedBack = 0;
      for (char other : newer) {
        const auto known = m_knownTo.find(other);
        if (other != name && bufferOf(m_images, other) == image->mem() &&
            m_images.at(other)->copyState() != SharedImage::CopyState::GpuNewer && known != m_knownTo.end() &&
            contains(known->second, name))
          copiedBack = other;
      }
      if (copiedBack != 0)
        wrong += how + "the GPU copy of " + name + " differs from its buffer, marked current, since " + copiedBack +
                 "'s newer GPU copy was copied back, which a compute with both in its sets had left newer\n";
      else if (contains(inSets, name))
        wrong += how + "the GPU copy of " + name + " differs from its buffer, marked current\n";
      else
        m_beyondThePlugin = true;
    }
    for (char name : newer)
      if (m_images.at(name)->copyState() != SharedImage::CopyState::GpuNewer) m_knownTo.erase(name);
    if (k != nullptr && !refused)
      for (char name : inSets)
        if (m_images.at(name)->copyState() == SharedImage::CopyState::GpuNewer) m_knownTo[name] += inSets;
    return wrong;
  }

 private:
  const Case& m_case;
  Images m_images;
  /// Per image whose GPU copy is newer than its buffer: the images of the sets of the computes it
  /// went through since it was made newer.
  std::map<char, std::string> m_knownTo;
  bool m_beyondThePlugin = false;
};

// ---------------------------------------------------------------- the reference

/// Whether `k` selects index i of its input set (an empty selection selects every image).
bool selects(const Compute& k, int i) {
  return k.selected.empty() || std::find(k.selected.begin(), k.selected.end(), i) != k.selected.end();
}

/// Whether `k`'s mode computes anything: with a right-hand set only the binary modes do.
bool appliesTo(const Compute& k) { return k.right.empty() ? k.mode >= 0 && k.mode <= 7 : k.mode >= 0 && k.mode <= 4; }

double applyOperation(int mode, double a, double b) {
  switch (mode) {
    case Alg::BinaryAdd: return a + b;
    case Alg::BinaryMinus: return a - b;
    case Alg::BinaryMult: return a * b;
    default: return a / b;
  }
}

/// What a compute gives into a copy of the input set, from what the sets hold before it: every
/// image with a GPU copy newer than its CPU copy over a buffer that another image of the sets
/// shares is made current first, the input set's images in order and then the right-hand set's.
/// Of two such over one buffer, a host that counts the changes of its buffers keeps the first
/// (the later one's values were computed from what the buffer held before); one that does not
/// keeps what was copied back last.
std::vector<std::vector<float>> reference(const Images& images, const Compute& k, bool hostCounts) {
  std::map<const MemImage*, std::vector<float>> madeCurrent;
  std::string taken;  // each image once, where it first comes
  for (char name : setsOf(k)) {
    if (taken.find(name) != std::string::npos) continue;
    taken += name;
    const SharedImage& image = *images.at(name);
    if (image.copyState() != SharedImage::CopyState::GpuNewer) continue;
    if (!hostCounts || !madeCurrent.count(image.mem())) madeCurrent[image.mem()] = held(image);
  }
  const auto holds = [&](char name) {
    const auto found = madeCurrent.find(bufferOf(images, name));
    return found != madeCurrent.end() ? found->second : held(*images.at(name));
  };
  const int n = static_cast<int>(k.input.size());
  const auto selected = [&](int i) { return selects(k, i); };
  const bool applies = appliesTo(k);
  std::vector<std::vector<float>> out;
  for (int i = 0; i < n; ++i) {
    const std::vector<float> left = holds(k.input[static_cast<size_t>(i)]);
    if (!applies || !selected(i)) {
      out.push_back(left);
      continue;
    }
    std::vector<float> result(left.size());
    for (size_t ch = 0; ch < left.size(); ++ch) {
      double r = 0;
      const double a = left[ch];
      if (!k.right.empty()) {
        const char right = k.right.size() == 1 ? k.right[0] : k.right[static_cast<size_t>(i)];
        const double b = holds(right)[ch];
        r = k.mode == Alg::BinaryDivide && b == 0 ? 0.0 : applyOperation(k.mode, a, b);
      } else if (k.mode <= Alg::BinaryDivide) {
        r = applyOperation(k.mode, a, static_cast<double>(k.scalar));
      } else if (k.mode == Alg::UnaryMinus) {
        r = -a;
      } else if (k.mode == Alg::UnaryAbs) {
        r = std::fabs(a);
      } else {
        r = left[1 - ch];  // the list 1 0 swaps the two channels
      }
      result[ch] = static_cast<float>(r + 0.0);  // stored with shift 0 and scale 1: -0 becomes 0
    }
    out.push_back(result);
  }
  return out;
}

/// Whether the rules refuse `k` in place: a selected target image whose buffer the target set
/// also holds at an index outside the selection, or one buffer at two selected indices with
/// different right operands.
bool refusedInPlace(const Images& images, const Compute& k) {
  const int n = static_cast<int>(k.input.size());
  const auto selected = [&](int i) { return selects(k, i); };
  const bool applies = appliesTo(k);
  if (!applies) return false;
  const auto target = [&](int i) { return bufferOf(images, k.input[static_cast<size_t>(i)]); };
  const auto right = [&](int i) -> const MemImage* {
    if (k.right.empty()) return nullptr;
    return bufferOf(images, k.right.size() == 1 ? k.right[0] : k.right[static_cast<size_t>(i)]);
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (i == j || !selected(i) || target(i) != target(j)) continue;
      if (!selected(j) || right(i) != right(j)) return true;
    }
  return false;
}

/// What `k` is refused with (a part of the message), empty when it computes: in place the
/// sharing rules first; then, in place and into a copy, the first selected image whose CPU copy
/// holds floats under a descriptor that says short.
std::string refusal(const Case& c, const Images& images, const Compute& k, bool inPlace) {
  if (!appliesTo(k)) return "";
  if (inPlace && refusedInPlace(images, k)) return "the target image is also image";
  for (size_t i = 0; i < k.input.size(); ++i)
    if (selects(k, static_cast<int>(i)) && isBroken(c, k.input[i]))
      return "Image set assignment: image " + std::to_string(i) +
             ": target CPU copy holds elements of pixel type float (5126), not those of its pixel type short (5122)";
  return "";
}

/// What every image holds, and the counts a refusal must leave as they are.
struct Snapshot {
  std::map<char, std::vector<float>> held;
  std::map<char, int> copyBacks, marks;
};

Snapshot snapshot(const Images& images) {
  Snapshot s;
  for (const auto& [name, image] : images) {
    s.held[name] = held(*image);
    s.copyBacks[name] = image->copyBackCount();
    s.marks[name] = image->dirtyCount();
  }
  return s;
}

std::string text(const std::vector<float>& image) {
  std::ostringstream out;
  out << "(";
  for (size_t ch = 0; ch < image.size(); ++ch) out << (ch ? "," : "") << image[ch];
  out << ")";
  return out.str();
}

std::string text(const std::vector<std::vector<float>>& values) {
  std::string out;
  for (const auto& image : values) out += " " + text(image);
  return out;
}

/// What changed from `before` to `after`, empty when nothing did.
std::string changes(const Snapshot& before, const Snapshot& after) {
  std::ostringstream out;
  for (const auto& [name, values] : before.held) {
    if (after.held.at(name) != values)
      out << " " << name << " holds " << text(after.held.at(name)) << " not " << text(values) << ";";
    if (after.copyBacks.at(name) != before.copyBacks.at(name))
      out << " " << name << " copied back " << after.copyBacks.at(name) - before.copyBacks.at(name) << " times;";
    if (after.marks.at(name) != before.marks.at(name))
      out << " " << name << " marked " << after.marks.at(name) - before.marks.at(name) << " times;";
  }
  return out.str();
}

bool sameBits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t ch = 0; ch < a[i].size(); ++ch)
      if (std::memcmp(&a[i][ch], &b[i][ch], sizeof(float)) != 0) return false;
  }
  return true;
}

/// Runs the compute of `a` on the chain's images, in place or into a copy, against what it must
/// give: the reference's values, or the refusal, which changes nothing. Returns what went wrong.
std::string runChecked(Chain& chain, const Action& a, bool inPlace, const std::string& refused,
                       const std::vector<std::vector<float>>& expected, const std::string& where) {
  const std::string how = where + (inPlace ? "in place" : "into a copy");
  std::ostringstream wrong;
  Images& images = chain.images();
  const Snapshot before = snapshot(images);
  const std::string newer = newerOf(images);
  answer(images, a);
  bool wasRefused = false;
  try {
    const std::vector<std::vector<float>> got = run(images, a.compute, inPlace);
    if (!refused.empty())
      wrong << how << " was not refused (\"" << refused << "\")\n";
    else if (!sameBits(got, expected))
      wrong << how << " gave" << text(got) << ", the reference" << text(expected) << "\n";
  } catch (const std::invalid_argument& e) {
    wasRefused = true;
    if (refused.empty() || std::string(e.what()).find(refused) == std::string::npos)
      wrong << how << " was refused: " << e.what() << "\n";
    const std::string changed = changes(before, snapshot(images));
    if (!changed.empty()) wrong << how << ", the refusal \"" << e.what() << "\" changed images:" << changed << "\n";
  }
  wrong << chain.settle(newer, &a.compute, wasRefused, how + ": ");
  return wrong.str();
}

/// Checks every compute of the case, up to where a host that keeps no count leaves images beyond
/// what a plugin can keep right (`endedEarly`); returns what went wrong, empty when nothing did.
std::string check(const Case& c, bool& endedEarly) {
  SharedImage::followBufferChanges(c.hostCounts);
  std::ostringstream wrong;
  Chain inPlace(c);
  endedEarly = false;
  for (size_t s = 0; s < c.actions.size() && !endedEarly; ++s) {
    const Action& a = c.actions[s];
    if (a.kind != Action::Run) {
      wrong << inPlace.host(a, "action " + std::to_string(s) + ", the host's: ");
      endedEarly = inPlace.beyondThePlugin();
      continue;
    }
    const Compute& k = a.compute;
    const std::string where = "action " + std::to_string(s) + ", the compute ";
    const std::vector<std::vector<float>> expected = reference(inPlace.images(), k, c.hostCounts);

    wrong << runChecked(inPlace, a, true, refusal(c, inPlace.images(), k, true), expected, where);
    Chain intoACopy(c);
    intoACopy.replay(s);
    wrong << runChecked(intoACopy, a, false, refusal(c, intoACopy.images(), k, false), expected, where);
    endedEarly = inPlace.beyondThePlugin();
  }
  // In the end a host that keeps no count reads every image, which copies back the GPU copies the
  // computes left newer.
  if (!c.hostCounts)
    for (const auto& entry : inPlace.images())
      wrong << inPlace.host({Action::SyncMem, entry.first, 0.f, {}, Answer::Accept, ""},
                            std::string("the host's last read, of ") + entry.first + ": ");
  GL::Testing::resetAssignGl();
  SharedImage::followBufferChanges(true);
  return wrong.str();
}

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

TEST(SharingStates, InPlaceAndIntoACopyGiveTheReferenceAndRefusalsChangeNothing) {
  const std::uint64_t only = fromEnvironment("SORVANTEL_SHARING_SEED", 0);
  const std::uint64_t first = only != 0 ? only : 20261215;
  const std::uint64_t cases = only != 0 ? 1 : fromEnvironment("SORVANTEL_SHARING_CASES", 3500);
  // Where two images over one buffer hold newer GPU values, the host drops one and warns: expected here.
  Testing::LogCapture log;
  int failures = 0;
  int endedEarly = 0;
  for (std::uint64_t seed = first; seed < first + cases; ++seed) {
    const Case c = Generator(seed).make();
    bool ended = false;
    const std::string wrong = check(c, ended);
    endedEarly += ended ? 1 : 0;
    if (wrong.empty()) continue;
    ADD_FAILURE() << describe(c) << "\n" << wrong << "(SORVANTEL_SHARING_SEED=" << seed << " runs this case alone)";
    if (++failures == 5) break;
  }
  std::printf("%llu cases from seed %llu; %d of them judged only up to where a host that keeps no count left a "
              "GPU copy stale that no compute could know of\n",
              static_cast<unsigned long long>(cases), static_cast<unsigned long long>(first), endedEarly);
}

}  // namespace
}  // namespace SharedBufferTests
}  // namespace Tessvane
