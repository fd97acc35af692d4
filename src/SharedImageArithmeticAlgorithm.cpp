#include "SharedImageArithmeticAlgorithm.h"

#include "assignment/Assignment.h"
#include "expression/Expression.h"
#include "expression/PixelTypeDispatch.h"

#include <tessvane/core/Progress.h>
#include <tessvane/core/SharedImageSet.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace Tessvane {

using Sorvantel::Array;
using Sorvantel::BorderColor;
using Sorvantel::ClampToEdge;
using Sorvantel::Nearest;
namespace ImgOps = Sorvantel::ImgOps;
namespace Nodes = Sorvantel::internal;

namespace {

using Alg = SharedImageArithmeticAlgorithm;
using Mode = Alg::Mode;
using VoidSetLeaf = Array<SharedImageSet, void, false>;
template <typename U>
using TypedSetLeaf = Array<SharedImageSet, U, false>;

const char kAllModeLabels[] =
    "BinaryAdd, BinaryMinus, BinaryMult, BinaryDivide, BinaryPow, UnaryMinus, UnaryAbs, UnaryChannelSwizzle";
const char kBinaryModeLabels[] = "BinaryAdd, BinaryMinus, BinaryMult, BinaryDivide, BinaryPow";

// Every leaf the algorithm builds samples the same way.
template <typename Leaf>
Leaf makeLeaf(SharedImageSet& set) {
  return Leaf(set, false, Nearest, ClampToEdge, BorderColor::Zero());
}

// Modes are compared as unsigned numbers, so negative values fall outside every range.
unsigned modeNumber(Mode mode) { return static_cast<unsigned>(static_cast<int>(mode)); }
bool isBinaryMode(Mode mode) { return modeNumber(mode) <= 4; }

bool hasCurrentImage(const SharedImageSet& set) { return set.size() > 0 && set.img(-1) != nullptr; }

// Calls f(Op{}) with the image-by-image operation of a binary mode (0 to 4).
template <typename F>
void withImageOperation(Mode mode, F&& f) {
  switch (modeNumber(mode)) {
    case Alg::BinaryAdd: f(ImgOps::add()); break;
    case Alg::BinaryMinus: f(ImgOps::minus()); break;
    case Alg::BinaryMult: f(ImgOps::mult()); break;
    case Alg::BinaryDivide: f(ImgOps::divideIfNotZero()); break;
    case Alg::BinaryPow: f(ImgOps::pow()); break;
    default: break;
  }
}

std::string updateEvalString(Mode mode, SharedImageSet& input, SharedImageSet* rightHandSide, float scalar,
                             const std::vector<unsigned long>& channelIndices) {
  // Without a current image there is no expression to show.
  if (!hasCurrentImage(input) || (rightHandSide && !hasCurrentImage(*rightHandSide))) return {};
  const VoidSetLeaf left = makeLeaf<VoidSetLeaf>(input);
  std::string text;
  if (rightHandSide) {
    const VoidSetLeaf right = makeLeaf<VoidSetLeaf>(*rightHandSide);
    withImageOperation(mode, [&](auto op) {
      const Nodes::BinaryOpTpl<decltype(op), VoidSetLeaf, VoidSetLeaf> node(left, right, op);
      text = node.evalString(true);
    });
    return text;
  }
  switch (modeNumber(mode)) {
    case Alg::BinaryAdd: return (left + scalar).evalString(true);
    case Alg::BinaryMinus: return (left - scalar).evalString(true);
    case Alg::BinaryMult: return (left * scalar).evalString(true);
    case Alg::BinaryDivide: return (left / scalar).evalString(true);
    case Alg::BinaryPow: return left.pow(scalar).evalString(true);
    case Alg::UnaryMinus: return Nodes::UnaryOpTpl<ImgOps::unaryMinus, VoidSetLeaf>(left).evalString(true);
    case Alg::UnaryAbs: return Nodes::UnaryOpTpl<ImgOps::abs, VoidSetLeaf>(left).evalString(true);
    case Alg::UnaryChannelSwizzle: return Nodes::ChannelSwizzleViewTpl<VoidSetLeaf>(left, channelIndices).evalString(true);
    default: return {};
  }
}

// The right operand's element type U is fixed here; left operand and target stay run-time typed.
// `evaluate` assigns the node to the target.
template <typename U, typename Evaluate>
void typeLessOperatorHelper(Mode mode, const VoidSetLeaf& left, const TypedSetLeaf<U>& right, Evaluate&& evaluate) {
  withImageOperation(mode, [&](auto op) {
    evaluate(Nodes::BinaryOpTpl<decltype(op), VoidSetLeaf, TypedSetLeaf<U>>(left, right, op));
  });
}

// The images of `set` that a computation into `set` (or its copy) writes.
template <typename F>
void forEachSelected(const SharedImageSet& set, F&& f) {
  const Selection selection = set.selection();
  for (int i = 0; i < set.size(); ++i)
    if (selection.isSelected(i, Selection::NoneSelectsAll)) f(i);
}

// Output channel c takes input channel channelIndices[c]: the first C entries are used, C being
// the image's channel count, and later entries are never looked at.
void checkChannelIndices(const SharedImageSet& input, const std::vector<unsigned long>& channelIndices) {
  forEachSelected(input, [&](int i) {
    const int channels = input.img(i)->descriptor().channels;
    if (channelIndices.size() < static_cast<size_t>(channels))
      throw std::invalid_argument("channelIndices holds " + std::to_string(channelIndices.size()) +
                                  " entries, but image " + std::to_string(i) + " has " + std::to_string(channels) +
                                  " channels");
    for (int c = 0; c < channels; ++c)
      if (channelIndices[static_cast<size_t>(c)] >= static_cast<unsigned long>(channels))
        throw std::invalid_argument("channelIndices entry " + std::to_string(channelIndices[static_cast<size_t>(c)]) +
                                    " for channel " + std::to_string(c) + " is not a channel of image " +
                                    std::to_string(i) + ", which has " + std::to_string(channels) + " channels");
  });
}

// The right operand is read as the element type of its current image, so every right-hand
// image the assignment pairs with a target image must hold that element type.
void checkRightHandImages(const SharedImageSet& input, const SharedImageSet& rightHandSide, PixelType current) {
  const auto sameElementType = [](PixelType a, PixelType b) {
    const auto normal = [](PixelType t) { return t == HalfFloat ? Float : t; };
    return normal(a) == normal(b);
  };
  const int count = rightHandSide.size();
  const auto check = [&](int index) {
    const Image* image = rightHandSide.img(index);
    if (image == nullptr)
      throw std::invalid_argument("right-hand image set holds " + std::to_string(count) +
                                  " images, too few for the input set's " + std::to_string(input.size()));
    const PixelType type = image->descriptor().pixelType;
    if (!sameElementType(type, current))
      throw std::invalid_argument("right-hand image " + std::to_string(index) + " has pixel type " +
                                  Sorvantel::pixelTypeText(type) + ", but the set's current image has " +
                                  Sorvantel::pixelTypeText(current));
  };
  if (count == 1)
    check(0);
  else
    forEachSelected(input, check);
}

}  // namespace

SharedImageArithmeticAlgorithm::SharedImageArithmeticAlgorithm(SharedImageSet& input, SharedImageSet* rightHandSide)
    : p_evalString("evalString", std::string(), std::string(), this),
      p_inPlace("inPlace", false, false, this),
      p_mode("mode", BinaryAdd, BinaryAdd, this),
      p_rightHandSide("rightHandSide", 1.0f, 1.0f, this),
      p_channelIndices("channelIndices", {0, 1, 2, 3}, std::vector<unsigned long>{0, 1, 2, 3}, this),
      m_input(input),
      m_rightHandSide(rightHandSide) {
  p_mode.setParamType(PropertiesDetail::Enumeration);
  p_mode.setAttribute("values", rightHandSide ? kBinaryModeLabels : kAllModeLabels);
  p_evalString.setAttribute("read-only", "true");
  p_mode.changedSignal.connect([this] { onModeChanged(); });
  p_rightHandSide.changedSignal.connect([this] { refreshEvalString(); });
  p_channelIndices.changedSignal.connect([this] { refreshEvalString(); });
  p_mode.changedSignal.emitSignal();
}

SharedImageArithmeticAlgorithm::~SharedImageArithmeticAlgorithm() { m_output.reset(); }

void SharedImageArithmeticAlgorithm::refreshEvalString() {
  p_evalString.setValue(updateEvalString(p_mode.value(), m_input, m_rightHandSide, p_rightHandSide.value(),
                                         p_channelIndices.value()));
}

void SharedImageArithmeticAlgorithm::onModeChanged() {
  refreshEvalString();
  p_rightHandSide.setAttribute("hidden", "true");
  p_channelIndices.setAttribute("hidden", "true");
  const Mode mode = p_mode.value();
  if (isBinaryMode(mode) && m_rightHandSide == nullptr) p_rightHandSide.setAttribute("hidden", "false");
  if (mode == UnaryChannelSwizzle) p_channelIndices.setAttribute("hidden", "false");
}

bool SharedImageArithmeticAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  const std::vector<SharedImageSet*> sets = data.getImages(0, 0);
  if (sets.empty() || sets.size() > 2) return false;
  SharedImageSet& input = *sets[0];
  // Empty sets have no current image to build an expression on.
  if (input.size() == 0) return false;
  if (sets.size() == 1) {
    if (out != nullptr) *out = new SharedImageArithmeticAlgorithm(input, nullptr);
    return true;
  }

  SharedImageSet& rightHandSide = *sets[1];
  const int r = rightHandSide.size();
  const int n = input.size();
  if (r == 0) return false;
  // Only a one-image right-hand set is broadcast over the input set.
  if (r != 1 && n != r) return false;
  for (int i = 0; i < n; ++i) {
    const Image* other = r == 1 ? rightHandSide.img(-1) : rightHandSide.img(i);
    if (!input.img(i)->compatible(*other, true, false, false)) return false;
  }
  if (out != nullptr) *out = new SharedImageArithmeticAlgorithm(input, &rightHandSide);
  return true;
}

void SharedImageArithmeticAlgorithm::compute() {
  m_status = 1;
  Progress::Task task(m_progress, 0, "Performing arithmetic operation...");

  if (!hasCurrentImage(m_input)) throw std::invalid_argument("the input image set holds no images");
  if (m_rightHandSide && !hasCurrentImage(*m_rightHandSide))
    throw std::invalid_argument("the right-hand image set holds no images");

  const Mode mode = p_mode.value();
  const bool inPlace = p_inPlace.value();
  const std::vector<const SharedImageSet*> sets = {&m_input, m_rightHandSide};
  // Out of place the target is a copy of the input set. The host's copy makes the input's images
  // current, which changes what other images over their buffers hold: so every refusal that can
  // be foreseen comes first, and the images with GPU copies over buffers that another image of the
  // sets shares are made current and marked before it, as an in-place assignment makes them.
  SharedImageSet* targetSet = &m_input;
  // `refused`: the copy is the output of a refusal, and needs only the images over the input's
  // buffers made current; the right-hand images are left as they are.
  const auto makeTarget = [&](bool refused) {
    Sorvantel::internal::makeSharedBuffersCurrent(sets, refused);
    m_output = m_input.clone(0);
    m_output->setModality(m_input.modality());
    targetSet = m_output.get();
  };
  const auto evaluate = [&](const auto& node) {
    if (!inPlace) {
      Sorvantel::internal::checkAssignmentIntoACopy(makeLeaf<VoidSetLeaf>(m_input), node);
      makeTarget(false);
    }
    VoidSetLeaf target = makeLeaf<VoidSetLeaf>(*targetSet);
    target = node;
  };
  // A mode that does not apply evaluates nothing; the images of its sets still end as an
  // assignment leaves them, in place as in the copy.
  const auto evaluateNothing = [&] {
    if (inPlace)
      Sorvantel::internal::makeSharedBuffersCurrent(sets);
    else
      makeTarget(false);
  };

  if (m_rightHandSide) {
    const PixelType type = m_rightHandSide->img(-1)->descriptor().pixelType;
    const bool known = Sorvantel::withElementType(type, [&](auto tag) {
      using U = typename decltype(tag)::type;
      if (!isBinaryMode(mode)) return evaluateNothing();
      checkRightHandImages(m_input, *m_rightHandSide, type);
      const TypedSetLeaf<U> right = makeLeaf<TypedSetLeaf<U>>(*m_rightHandSide);
      const VoidSetLeaf left = makeLeaf<VoidSetLeaf>(m_input);
      typeLessOperatorHelper<U>(mode, left, right, evaluate);
    });
    if (!known) {
      // The copy is the output also when this refusal follows it.
      if (!inPlace) makeTarget(true);
      throw std::invalid_argument("SharedImage does not have a valid MemImage type!");
    }
  } else if (modeNumber(mode) <= 7) {
    if (mode == UnaryChannelSwizzle) checkChannelIndices(m_input, p_channelIndices.value());
    const VoidSetLeaf left = makeLeaf<VoidSetLeaf>(m_input);
    const float scalar = p_rightHandSide.value();
    switch (modeNumber(mode)) {
      case BinaryAdd: evaluate(left + scalar); break;
      case BinaryMinus: evaluate(left - scalar); break;
      case BinaryMult: evaluate(left * scalar); break;
      case BinaryDivide: evaluate(left / scalar); break;
      case BinaryPow: evaluate(left.pow(scalar)); break;
      case UnaryMinus: evaluate(Nodes::UnaryOpTpl<ImgOps::unaryMinus, VoidSetLeaf>(left)); break;
      case UnaryAbs: evaluate(Nodes::UnaryOpTpl<ImgOps::abs, VoidSetLeaf>(left)); break;
      case UnaryChannelSwizzle:
        evaluate(Nodes::ChannelSwizzleViewTpl<VoidSetLeaf>(left, p_channelIndices.value()));
        break;
      default: break;
    }
  } else {
    evaluateNothing();
  }

  m_status = 0;
  computedSignal.emitSignal();
}

OwningDataList SharedImageArithmeticAlgorithm::takeOutput() {
  std::unique_ptr<Data> output = std::move(m_output);
  OwningDataList list;
  list.add(std::move(output));
  return list;
}

void SharedImageArithmeticAlgorithm::configure(const Properties* p) {
  if (p == nullptr) return;
  Configurable::configure(p);
  configuredSignal.emitSignal();
}

void SharedImageArithmeticAlgorithm::configuration(Properties* p) const {
  if (p == nullptr) return;
  Configurable::configuration(p);
}

}  // namespace Tessvane

// Parameter instances of the algorithm's own value types live in this library.
template class Tessvane::Parameter<Tessvane::SharedImageArithmeticAlgorithm::Mode>;
template class Tessvane::Parameter<std::vector<unsigned long>>;
