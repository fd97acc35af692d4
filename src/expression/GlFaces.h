#pragma once
// GL faces of the nodes: leaves (ArrayGl, whose text, naming, uniforms and arguments stand in for
// the host's), the scalar (ScalarGl), and the unary, binary and swizzle faces, which reach their
// node through a cross-cast to its expression-side base.
//
// Leaf GLSL format (deterministic, chosen here):
//   name      prefix + "image" + n, one counter over all leaf types; leaves over the same container
//             share one name, and only the first of them owns the uniform
//   text      "texture(" name ", texCoord)"
//   uniform   "uniform sampler3D " name ";\n" when the leaf owns its uniform; no variables
//   argument  GL::Program::setTexture(name, container) when the leaf owns its uniform
// Swizzle text: "(" operand ")." followed by one of "xyzw" per index, when there are 1 to 4
// indices and each is below 4; "" otherwise (no GLSL form; such views go to the CPU).
#include "expression/ExprInterface.h"

#include <tessvane/gl/GlAssignment.h>
#include <tessvane/gl/GlExprInterface.h>

#include <cctype>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace Tessvane {
namespace Sorvantel {
namespace internal {

/// GL face of the leaf type Leaf. A copy is a fresh face ("uninitialized", no uniform).
template <typename Leaf>
class ArrayGl : public GlExprInterface {
 public:
  mutable std::string name = "uninitialized";
  mutable bool ownsUniform = false;

  ArrayGl() = default;
  ArrayGl(const ArrayGl&) : GlExprInterface() {}
  ArrayGl& operator=(const ArrayGl&) = delete;

  std::string evalString(bool tag) const override;
  void tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters, const std::string& prefix) const override;
  void getUniformDefinitionList(std::string& out, const std::vector<int>& units, const std::string& prefix) const override;
  void getVariableDefinitionList(std::string& out, const std::vector<int>& units, const std::string& prefix) const override;
  bool setArguments(GL::Program& program, const std::vector<int>& units, const std::string& prefix) const override;
  std::vector<GlExprInterface*> children() override { return {}; }
  std::vector<const GlExprInterface*> children() const override { return {}; }
  /// Store the new setting; true when it differs from the stored one.
  bool setMagFilter(MagFilter filter) override;
  bool setWrap(Wrap wrap) override;

  /// The host's GPU assignment of expr into this leaf's image (image leaf of run-time type only).
  template <typename L = Leaf, std::enable_if_t<std::is_same_v<L, Array<SharedImage, void, false>>, int> = 0>
  bool assignGl(const GlExprInterface& expr) const {
    return assignExpressionGl(*this, expr);
  }

 private:
  const Leaf& leaf() const { return static_cast<const Leaf&>(*this); }
  Leaf& leaf() { return static_cast<Leaf&>(*this); }
};

/// GL face of the scalar: one uniform of the value's type. Copies keep name, prefix and role.
template <typename S>
class ScalarGl : public GlExprInterface {
 public:
  mutable std::string name = "uninitialized";
  mutable std::string namePrefix;
  mutable bool ownsUniform = false;

  std::string evalString(bool tag) const override;
  void tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters, const std::string& prefix) const override;
  void getUniformDefinitionList(std::string& out, const std::vector<int>& units, const std::string& prefix) const override;
  void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
  bool setArguments(GL::Program& program, const std::vector<int>& units, const std::string& prefix) const override;
  std::vector<GlExprInterface*> children() override { return {}; }
  std::vector<const GlExprInterface*> children() const override { return {}; }

 private:
  const S& node() const { return static_cast<const S&>(*this); }
};

/// GL face of every unary node: wraps the operand's text, forwards everything else to it.
class UnaryOpGl : public GlExprInterface {
 public:
  std::string evalString(bool tag) const override;
  void tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters, const std::string& prefix) const override;
  void getUniformDefinitionList(std::string& out, const std::vector<int>& units, const std::string& prefix) const override;
  void getVariableDefinitionList(std::string& out, const std::vector<int>& units, const std::string& prefix) const override;
  bool setArguments(GL::Program& program, const std::vector<int>& units, const std::string& prefix) const override;
  std::vector<GlExprInterface*> children() override;
  std::vector<const GlExprInterface*> children() const override;
};

/// GL face of every binary node: the operation's text around both operands' texts; naming,
/// declarations and arguments go to the left operand, then the right one.
class BinaryOpGl : public GlExprInterface {
 public:
  std::string evalString(bool tag) const override;
  void tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters, const std::string& prefix) const override;
  void getUniformDefinitionList(std::string& out, const std::vector<int>& units, const std::string& prefix) const override;
  void getVariableDefinitionList(std::string& out, const std::vector<int>& units, const std::string& prefix) const override;
  bool setArguments(GL::Program& program, const std::vector<int>& units, const std::string& prefix) const override;
  std::vector<GlExprInterface*> children() override;
  std::vector<const GlExprInterface*> children() const override;
};

/// GL face of every swizzle view: a component selection of the operand's text.
class ChannelSwizzleViewGl : public GlExprInterface {
 public:
  std::string evalString(bool tag) const override;
  void tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters, const std::string& prefix) const override;
  void getUniformDefinitionList(std::string& out, const std::vector<int>& units, const std::string& prefix) const override;
  void getVariableDefinitionList(std::string& out, const std::vector<int>& units, const std::string& prefix) const override;
  bool setArguments(GL::Program& program, const std::vector<int>& units, const std::string& prefix) const override;
  std::vector<GlExprInterface*> children() override;
  std::vector<const GlExprInterface*> children() const override;
};

// ---- ArrayGl ----

template <typename Leaf>
std::string ArrayGl<Leaf>::evalString(bool tag) const {
  if (tag) tagAndAssignNamesHelper(*this, "");
  return "texture(" + name + ", texCoord)";
}

template <typename Leaf>
void ArrayGl<Leaf>::tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters, const std::string& prefix) const {
  using Container = std::remove_pointer_t<decltype(leaf().container)>;
  const TaggingIndex key{static_cast<const void*>(leaf().container), std::type_index(typeid(Container))};
  const auto found = tags.find(key);
  if (found != tags.end()) {
    name = *static_cast<const std::string*>(found->second);
    ownsUniform = false;
    return;
  }
  ownsUniform = true;
  const int n = typeCounters[std::type_index(typeid(ArrayBase))]++;
  name = prefix + "image" + std::to_string(n);
  tags[key] = &name;
}

template <typename Leaf>
void ArrayGl<Leaf>::getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const {
  if (!ownsUniform) return;
  out += "uniform sampler3D ";
  out += name;
  out += ";\n";
}

template <typename Leaf>
void ArrayGl<Leaf>::getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const {}

template <typename Leaf>
bool ArrayGl<Leaf>::setArguments(GL::Program& program, const std::vector<int>&, const std::string&) const {
  if (!ownsUniform) return false;
  program.setTexture(name.c_str(), static_cast<const void*>(leaf().container));
  return true;
}

template <typename Leaf>
bool ArrayGl<Leaf>::setMagFilter(MagFilter filter) {
  if (leaf().magFilter == filter) return false;
  leaf().magFilter = filter;
  return true;
}

template <typename Leaf>
bool ArrayGl<Leaf>::setWrap(Wrap wrap) {
  if (leaf().wrap == wrap) return false;
  leaf().wrap = wrap;
  return true;
}

// ---- ScalarGl ----

template <typename S>
std::string ScalarGl<S>::evalString(bool tag) const {
  if (tag) tagAndAssignNamesHelper(*this, "");
  return name;
}

template <typename S>
void ScalarGl<S>::tagAndAssignNames(TagMap& tags, TypeCounterMap& typeCounters, const std::string& prefix) const {
  const TaggingIndex key{static_cast<const void*>(&node().value), std::nullopt};
  const auto found = tags.find(key);
  namePrefix = prefix;
  if (found != tags.end()) {
    name = *static_cast<const std::string*>(found->second);
    ownsUniform = false;
    return;
  }
  ownsUniform = true;
  std::string typeName;
  for (const char* c = typeid(decltype(node().value)).name(); *c; ++c)
    if (!std::isspace(static_cast<unsigned char>(*c))) typeName += *c;
  const int n = typeCounters[std::type_index(typeid(S))]++;
  name = prefix + "scalar" + typeName + std::to_string(n);
  tags[key] = &name;
}

template <typename S>
void ScalarGl<S>::getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const {
  if (!ownsUniform) return;
  out += "uniform ";
  out += "float";
  out += " ";
  out += name;
  out += ";\n";
}

template <typename S>
bool ScalarGl<S>::setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const {
  if (!ownsUniform) return false;
  std::string argName;
  if (namePrefix.empty())
    argName = prefix + name;
  else if (name.compare(0, namePrefix.size(), namePrefix) == 0)
    argName = prefix + name.substr(namePrefix.size());  // only the leading prefix is the old one
  else
    argName = name;
  program.setArgument<float>(argName.c_str(), node().value);
  return true;
}

}  // namespace internal
}  // namespace Sorvantel
}  // namespace Tessvane
