// GL faces of unary, binary and swizzle nodes, and the set leaf's current-image descriptor.
// Each face reaches its node by a cross-cast to the node's expression-side base.
#include "expression/Array.h"
#include "expression/GlFaces.h"
#include "expression/Nodes.h"

namespace Tessvane {
namespace Sorvantel {
namespace internal {

// The shared pointer keeps the current image alive only while its descriptor is copied out, and
// the copy is returned by value.
ImageDescriptor currentImageDescriptor(const SharedImageSet& set) {
  if (std::shared_ptr<SharedImage> current = set.getShared(-1)) return current->descriptor();
  return ImageDescriptor();
}

// A unary node keeps its operand's descriptor (size, channels and the rest) and replaces only the
// pixel type with the one the node reports.
ImageDescriptor UnaryOpBase::imgDesc() const {
  ImageDescriptor d = operand().exprInterface().imgDesc();
  d.pixelType = resultPixelType;
  return d;
}

// The left descriptor comes first in the list given to combineImageDescriptors; only the pixel
// type of the combined result is overridden afterwards.
ImageDescriptor BinaryOpBase::imgDesc() const {
  const std::vector<ImageDescriptor> both{lhs().exprInterface().imgDesc(), rhs().exprInterface().imgDesc()};
  ImageDescriptor d = combineImageDescriptors(both, false, std::nullopt);
  d.pixelType = resultPixelType;
  return d;
}

// Only the channel count changes, to one per index, and the pixel type stays the operand's. For
// example, indices {2, 1, 0} over a four-channel operand give three channels.
ImageDescriptor ChannelSwizzleViewBase::imgDesc() const {
  ImageDescriptor d = operand().exprInterface().imgDesc();
  d.channels = static_cast<int>(indices.size());
  return d;
}

namespace {

// The GL face and the expression-side base are sibling bases of one node, so only a dynamic_cast
// reaches one from the other. A reference cast to a base the object lacks throws std::bad_cast.
const UnaryOpBase& unaryNode(const UnaryOpGl& face) { return dynamic_cast<const UnaryOpBase&>(face); }
UnaryOpBase& unaryNode(UnaryOpGl& face) { return dynamic_cast<UnaryOpBase&>(face); }
const BinaryOpBase& binaryNode(const BinaryOpGl& face) { return dynamic_cast<const BinaryOpBase&>(face); }
BinaryOpBase& binaryNode(BinaryOpGl& face) { return dynamic_cast<BinaryOpBase&>(face); }
const ChannelSwizzleViewBase& swizzleNode(const ChannelSwizzleViewGl& face) {
  return dynamic_cast<const ChannelSwizzleViewBase&>(face);
}
ChannelSwizzleViewBase& swizzleNode(ChannelSwizzleViewGl& face) { return dynamic_cast<ChannelSwizzleViewBase&>(face); }

}  // namespace

// ---- unary ----

std::string UnaryOpGl::evalString(bool tag) const {
  // With tag set, names are assigned from this node down before the text is built, so no leaf text
  // still reads "uninitialized".
  if (tag) tagAndAssignNamesHelper(*this, "");
  const ImgOps::UnaryImgOpGl& op = unaryNode(*this).op();
  // The operand's text is built untagged because naming has already run once from the top.
  return op.evalString(unaryNode(*this).operand().evalString(false));
}

void UnaryOpGl::tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters, const std::string& prefix) const {
  unaryNode(*this).operand().tagAndAssignNames(tags, typeCounters, prefix);
}

void UnaryOpGl::getUniformDefinitionList(std::string& out, const std::vector<int>& units,
                                         const std::string& prefix) const {
  unaryNode(*this).operand().getUniformDefinitionList(out, units, prefix);
}

void UnaryOpGl::getVariableDefinitionList(std::string& out, const std::vector<int>& units,
                                          const std::string& prefix) const {
  unaryNode(*this).operand().getVariableDefinitionList(out, units, prefix);
}

bool UnaryOpGl::setArguments(GL::Program& program, const std::vector<int>& units, const std::string& prefix) const {
  return unaryNode(*this).operand().setArguments(program, units, prefix);
}

std::vector<GlExprInterface*> UnaryOpGl::children() { return {&unaryNode(*this).operand()}; }

std::vector<const GlExprInterface*> UnaryOpGl::children() const { return {&unaryNode(*this).operand()}; }

// ---- binary ----

std::string BinaryOpGl::evalString(bool tag) const {
  // Text for a binary node is only the operation's wrapping of both operands' texts. Naming, when
  // tagged, covers the whole subtree first.
  if (tag) tagAndAssignNamesHelper(*this, "");
  const BinaryOpBase& node = binaryNode(*this);
  return node.op().evalString(node.lhs().evalString(false), node.rhs().evalString(false));
}

void BinaryOpGl::tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters, const std::string& prefix) const {
  const BinaryOpBase& node = binaryNode(*this);
  // The left operand is named before the right one, so it takes the lower counter. In a+b over two
  // containers, a gets image0 and b gets image1. Over one container both read image0, and only a
  // owns the uniform.
  node.lhs().tagAndAssignNames(tags, typeCounters, prefix);
  node.rhs().tagAndAssignNames(tags, typeCounters, prefix);
}

void BinaryOpGl::getUniformDefinitionList(std::string& out, const std::vector<int>& units,
                                          const std::string& prefix) const {
  const BinaryOpBase& node = binaryNode(*this);
  node.lhs().getUniformDefinitionList(out, units, prefix);
  node.rhs().getUniformDefinitionList(out, units, prefix);
}

void BinaryOpGl::getVariableDefinitionList(std::string& out, const std::vector<int>& units,
                                           const std::string& prefix) const {
  const BinaryOpBase& node = binaryNode(*this);
  node.lhs().getVariableDefinitionList(out, units, prefix);
  node.rhs().getVariableDefinitionList(out, units, prefix);
}

bool BinaryOpGl::setArguments(GL::Program& program, const std::vector<int>& units, const std::string& prefix) const {
  const BinaryOpBase& node = binaryNode(*this);
  // Both sides are called, with no short-circuit, so each sets its own arguments. The result is
  // true when either side set one.
  const bool left = node.lhs().setArguments(program, units, prefix);
  const bool right = node.rhs().setArguments(program, units, prefix);
  return left || right;
}

std::vector<GlExprInterface*> BinaryOpGl::children() {
  BinaryOpBase& node = binaryNode(*this);
  return {&node.lhs(), &node.rhs()};
}

std::vector<const GlExprInterface*> BinaryOpGl::children() const {
  const BinaryOpBase& node = binaryNode(*this);
  return {&node.lhs(), &node.rhs()};
}

// ---- swizzle ----

std::string ChannelSwizzleViewGl::evalString(bool tag) const {
  if (tag) tagAndAssignNamesHelper(*this, "");
  const ChannelSwizzleViewBase& node = swizzleNode(*this);
  // Views with no GLSL form give an empty text. The check also keeps each index below 4, so the
  // lookup into "xyzw" below stays in range.
  if (!swizzleHasGlText(node.indices)) return "";
  std::string components;
  // Each index picks one component letter. Indices {2, 1, 0} give "zyx", and the text becomes
  // "(operand text).zyx".
  for (unsigned long i : node.indices) components += "xyzw"[i];
  return "(" + node.operand().evalString(false) + ")." + components;
}

void ChannelSwizzleViewGl::tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters,
                                             const std::string& prefix) const {
  swizzleNode(*this).operand().tagAndAssignNames(tags, typeCounters, prefix);
}

void ChannelSwizzleViewGl::getUniformDefinitionList(std::string& out, const std::vector<int>& units,
                                                    const std::string& prefix) const {
  swizzleNode(*this).operand().getUniformDefinitionList(out, units, prefix);
}

void ChannelSwizzleViewGl::getVariableDefinitionList(std::string& out, const std::vector<int>& units,
                                                     const std::string& prefix) const {
  swizzleNode(*this).operand().getVariableDefinitionList(out, units, prefix);
}

bool ChannelSwizzleViewGl::setArguments(GL::Program& program, const std::vector<int>& units,
                                        const std::string& prefix) const {
  return swizzleNode(*this).operand().setArguments(program, units, prefix);
}

// The swizzle node's single child is its operand, the same node the naming and argument calls
// forward to.
std::vector<GlExprInterface*> ChannelSwizzleViewGl::children() { return {&swizzleNode(*this).operand()}; }

std::vector<const GlExprInterface*> ChannelSwizzleViewGl::children() const {
  return {&swizzleNode(*this).operand()};
}

}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
