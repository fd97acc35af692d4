// GL side: operation texts, scalar uniform naming, declaration and arguments, the tagging key and
// its hash, forwarding through unary, binary and swizzle faces, and the host's generated program.
#include "ExpressionTestSupport.h"

#include <tessvane/gl/GlAssignment.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <thread>

using namespace Tessvane;
using namespace Tessvane::Sorvantel;
using namespace Tessvane::Sorvantel::TestSupport;
using Fixtures::makeImage;

namespace {

// ---- operation texts ----

struct BinaryTextCase {
  const char* name;
  std::shared_ptr<ImgOps::BinaryImgOpGl> op;
  std::string ofAB;                          // text for a = "A", b = "BB"
  std::string ofEmpty;                       // text for empty operands
  // The added constant is the operation's fixed text: add wraps each operand in "()" and puts one
  // operator between them, so 2 + 2 + 1 = 5.
  std::function<size_t(size_t, size_t)> length;  // length for operand lengths m, n
};

// Checking the length against a formula over several operand pairs shows each operand is pasted in
// verbatim, and shows how many times, without trimming or escaping.
TEST(OperationTexts, BinaryTextsAndLengths) {
  // For pow, "pow((A), vec4(BB))" has 18 characters, and 1 + 2 + 15 = 18. In divideIfNotZero the
  // right operand appears three times, in two length() calls and one sum, so "A" with "BB" gives 1
  // + 3·2 + 57 = 64.
  const std::vector<BinaryTextCase> cases{
      {"add", std::make_shared<ImgOps::add>(), "(A)+(BB)", "()+()", [](size_t m, size_t n) { return m + n + 5; }},
      {"minus", std::make_shared<ImgOps::minus>(), "(A)-(BB)", "()-()", [](size_t m, size_t n) { return m + n + 5; }},
      {"mult", std::make_shared<ImgOps::mult>(), "(A)*(BB)", "()*()", [](size_t m, size_t n) { return m + n + 5; }},
      {"divide", std::make_shared<ImgOps::divide>(), "(A)/(BB)", "()/()", [](size_t m, size_t n) { return m + n + 5; }},
      {"pow", std::make_shared<ImgOps::pow>(), "pow((A), vec4(BB))", "pow((), vec4())",
       [](size_t m, size_t n) { return m + n + 15; }},
      {"divideIfNotZero", std::make_shared<ImgOps::divideIfNotZero>(),
       "(float(length(BB) != 0.0) * (A))/(BB + float(length(BB) == 0.0))",
       "(float(length() != 0.0) * ())/( + float(length() == 0.0))", [](size_t m, size_t n) { return m + 3 * n + 57; }},
  };
  // The pairs mix empty operands with real uniform names, so the formulas are checked at both
  // ends.
  const std::vector<std::pair<std::string, std::string>> operands{{"", ""}, {"x", ""}, {"", "yy"}, {"image0", "scalarf1"}};
  for (const BinaryTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op->evalString("A", "BB"), c.ofAB);
    EXPECT_EQ(c.op->evalString("", ""), c.ofEmpty);
    for (const auto& [a, b] : operands) EXPECT_EQ(c.op->evalString(a, b).size(), c.length(a.size(), b.size()));
  }
}

TEST(OperationTexts, UnaryTextsAndLengths) {
  const ImgOps::unaryMinus neg;
  const ImgOps::abs abs;
  EXPECT_EQ(neg.evalString("A"), "-(A)");
  EXPECT_EQ(abs.evalString("A"), "abs(A)");
  EXPECT_EQ(neg.evalString(""), "-()");
  EXPECT_EQ(abs.evalString(""), "abs()");
  // A full texture call as the operand shows that nested text is wrapped as given, not parsed.
  for (const std::string a : {"", "x", "texture(image0, texCoord)"}) {
    EXPECT_EQ(neg.evalString(a).size(), a.size() + 3);
    EXPECT_EQ(abs.evalString(a).size(), a.size() + 5);
  }
}

// ---- scalar uniform ----

TEST(ScalarGl, NamingInTaggingOrderWithPrefix) {
  internal::TagMap tags;
  internal::TypeCounterMap counters;
  // Each first tagging bumps the per-type counter, so names follow tagging order: a, b and c
  // become scalarf0, scalarf1 and scalarf2.
  Scalar<float> a(1.f), b(2.f), c(3.f);
  a.tagAndAssignNames(tags, counters, "");
  EXPECT_EQ(a.name, "scalarf0");
  EXPECT_TRUE(a.namePrefix.empty());
  EXPECT_TRUE(a.ownsUniform);
  EXPECT_EQ(counters.at(std::type_index(typeid(Scalar<float>))), 1);
  // A scalar's key is the address of its value with no type. The entry points at the scalar's name
  // string, which is how a later visit of the same value finds the name.
  const internal::TaggingIndex key{&a.value, std::nullopt};
  ASSERT_EQ(tags.count(key), 1u);
  EXPECT_EQ(tags.at(key), static_cast<const void*>(&a.name));
  b.tagAndAssignNames(tags, counters, "");
  c.tagAndAssignNames(tags, counters, "");
  EXPECT_EQ(b.name, "scalarf1");
  EXPECT_EQ(c.name, "scalarf2");

  internal::TagMap otherTags;
  internal::TypeCounterMap otherCounters;
  Scalar<float> p(1.f);
  // Counters live in the maps passed in, so with fresh maps p starts again at 0. The prefix goes
  // in front of the name and is kept in namePrefix.
  p.tagAndAssignNames(otherTags, otherCounters, "p");
  EXPECT_EQ(p.name, "pscalarf0");
  EXPECT_EQ(p.namePrefix, "p");
}

// The second tagging finds the key already present. It keeps the name, gives up ownership and
// leaves the counter at 1.
TEST(ScalarGl, TaggedTwiceWithTheSameMapsKeepsTheNameAndSharesTheUniform) {
  internal::TagMap tags;
  internal::TypeCounterMap counters;
  Scalar<float> s(1.f);
  s.tagAndAssignNames(tags, counters, "");
  s.tagAndAssignNames(tags, counters, "");
  EXPECT_EQ(s.name, "scalarf0");
  EXPECT_FALSE(s.ownsUniform);
  EXPECT_EQ(counters.at(std::type_index(typeid(Scalar<float>))), 1);
  std::string out;
  // Only an owner declares the uniform and binds its argument, so a value reached twice appears
  // once in the program.
  s.getUniformDefinitionList(out, {}, "");
  EXPECT_TRUE(out.empty());
  GL::Program program;
  // setArguments returns false when it added no argument.
  EXPECT_FALSE(s.setArguments(program, {}, ""));
  EXPECT_TRUE(program.arguments().empty());
}

TEST(ScalarGl, UntaggedScalarDeclaresAndSetsNothing) {
  const Scalar<float> s(1.f);
  // Without tagging the name is still "uninitialized".
  EXPECT_EQ(s.evalString(false), "uninitialized");
  std::string out = "keep";
  // Even with a prefix and a non-empty list, an untagged scalar leaves the text unchanged: "keep"
  // survives both calls.
  s.getUniformDefinitionList(out, {1, 2}, "p");
  s.getVariableDefinitionList(out, {1, 2}, "p");
  EXPECT_EQ(out, "keep");
  GL::Program program;
  EXPECT_FALSE(s.setArguments(program, {}, "q"));
  EXPECT_TRUE(program.arguments().empty());
}

TEST(ScalarGl, EvalStringWithTagNamesAndDeclaresOneLine) {
  const Scalar<float> s(1.f);
  // evalString(true) tags from this node with fresh maps, even on a const scalar, so the naming
  // state can be written through a const reference.
  EXPECT_EQ(s.evalString(true), "scalarf0");
  EXPECT_TRUE(s.ownsUniform);
  std::string out;
  // The declaration uses the stored name. The prefix passed here does not rename it.
  s.getUniformDefinitionList(out, {}, "ignored");
  EXPECT_EQ(out, "uniform float scalarf0;\n");
  // A scalar adds no variable definitions, so the text is unchanged.
  s.getVariableDefinitionList(out, {}, "");
  EXPECT_EQ(out, "uniform float scalarf0;\n");
}

struct ArgumentCase {
  std::string tagPrefix;
  std::string callPrefix;
  std::string expected;
};

// setArguments cuts the tagging prefix from the front of the stored name and puts the call prefix
// in its place. For example, "ab_scalarf0" with "x_" becomes "x_scalarf0", and in the "s" row only
// the leading s of "sscalarf0" is replaced.
TEST(ScalarGl, ArgumentNameReplacesOnlyTheLeadingPrefix) {
  const std::vector<ArgumentCase> cases{
      {"", "", "scalarf0"},   {"", "q", "qscalarf0"}, {"p", "q", "qscalarf0"},
      {"s", "q", "qscalarf0"},  // the old prefix also occurs inside the name
      {"a", "", "scalarf0"},  {"ab_", "x_", "x_scalarf0"},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE("tag prefix '" + c.tagPrefix + "', call prefix '" + c.callPrefix + "'");
    Scalar<float> s(-1.25f);
    // tagAndAssignNamesHelper tags the scalar with fresh maps under the given prefix.
    internal::tagAndAssignNamesHelper(s, c.tagPrefix);
    GL::Program program;
    EXPECT_TRUE(s.setArguments(program, {}, c.callPrefix));
    ASSERT_EQ(program.arguments().size(), 1u);
    EXPECT_EQ(program.arguments()[0].name, c.expected);
    EXPECT_EQ(std::get<float>(program.arguments()[0].value), -1.25f);
  }
}

// A NaN reaches the argument untouched. It is checked with isnan because NaN never compares equal.
TEST(ScalarGl, ValueIsPassedUnchanged) {
  Scalar<float> s(std::nanf(""));
  internal::tagAndAssignNamesHelper(s, "");
  GL::Program program;
  s.setArguments(program, {}, "");
  EXPECT_TRUE(std::isnan(std::get<float>(program.arguments().at(0).value)));
}

// ---- tagging key ----

TEST(TaggingIndex, EqualityTable) {
  // Equality needs both the same address and the same optional type. An absent type never equals a
  // present one.
  int x = 0, y = 0;
  const std::type_index ti(typeid(int)), tf(typeid(float));
  struct Case {
    internal::TaggingIndex a, b;
    bool equal;
  };
  const std::vector<Case> cases{
      {{&x, std::nullopt}, {&x, std::nullopt}, true}, {{&x, ti}, {&x, ti}, true},
      {{&x, std::nullopt}, {&y, std::nullopt}, false}, {{&x, ti}, {&x, std::nullopt}, false},
      {{&x, ti}, {&x, tf}, false},                     {{&x, ti}, {&y, ti}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal);
    EXPECT_EQ(cases[i].a != cases[i].b, !cases[i].equal);
  }
}

// Without a type, the hash is the address itself. With a type, the type's hash is mixed by a
// multiply, an xor-shift by 47 and a second multiply with m, xored into the address, multiplied by
// m and offset by the second constant.
TEST(TaggingIndex, ExactHash) {
  const std::hash<internal::TaggingIndex> hash;
  // A fixed address keeps the expected hash reproducible. The hash only reads the pointer's value.
  const void* address = reinterpret_cast<const void*>(std::uintptr_t{0x7f00001234});
  EXPECT_EQ(hash({address, std::nullopt}), 0x7f00001234u);
  for (const std::type_index type : {std::type_index(typeid(int)), std::type_index(typeid(SharedImageSet))}) {
    const std::uint64_t m = 14313749767032793493ULL;  // 0xc6a4a7935bd1e995
    std::uint64_t k = std::hash<std::type_index>()(type);
    k = k * m;
    k = k ^ (k >> 47);
    k = k * m;
    const std::uint64_t expected = (std::uint64_t{0x7f00001234} ^ k) * m + 3864292196ULL;  // 0xe6546b64
    EXPECT_EQ(hash({address, type}), expected);
  }
  // The same address with and without a type gives two separate entries.
  internal::TagMap tags;
  tags[{address, std::nullopt}] = nullptr;
  tags[{address, std::type_index(typeid(int))}] = nullptr;
  EXPECT_EQ(tags.size(), 2u);
}

// The pixel type, shift and scale come from the first descriptor, and the extents are taken field
// by field as maxima. Width is max(4, 2) = 4, height max(1, 3) = 3, slices max(2, 1) = 2 and
// channels max(1, 3) = 3.
TEST(CombineImageDescriptors, FirstDescriptorWithTheLargestExtents) {
  ImageDescriptor a(Float, 4, 1, 2, 1, 0.5, 2.0);
  ImageDescriptor b(Byte, 2, 3, 1, 3, 1.0, 1.0);
  ImageDescriptor d = internal::combineImageDescriptors({a, b}, false, std::nullopt);
  EXPECT_EQ(d.pixelType, Float);
  EXPECT_EQ(d.width, 4);
  EXPECT_EQ(d.height, 3);
  EXPECT_EQ(d.slices, 2);
  EXPECT_EQ(d.channels, 3);
  EXPECT_EQ(d.shift, 0.5);
  EXPECT_EQ(d.scale, 2.0);
  // A given pixel type overrides the first descriptor's. An empty list yields a default
  // descriptor.
  EXPECT_EQ(internal::combineImageDescriptors({a, b}, false, Double).pixelType, Double);
  EXPECT_EQ(internal::combineImageDescriptors({}, false, std::nullopt), ImageDescriptor());
}

// ---- forwarding faces ----

TEST(UnaryOpGl, TagsOnceAtTheRootAndAsksTheOperandWithoutTag) {
  auto image = makeImage<float>(1, 1, 1, 1, {1.f});
  auto set = setOf(image);
  const internal::UnaryOpTpl<ImgOps::unaryMinus, SetLeaf<>> neg(setLeaf(*set));
  // Untagged text shows the leaf's placeholder name inside the texture lookup.
  EXPECT_EQ(neg.evalString(false), "-(texture(uninitialized, texCoord))");
  EXPECT_EQ(neg.operandNode.name, "uninitialized");
  // Tagging at the root names the set's sampler image0.
  EXPECT_EQ(neg.evalString(true), "-(texture(image0, texCoord))");
  EXPECT_TRUE(neg.operandNode.ownsUniform);  // a second visit would have made it a sharer
  // Each tagging pass starts with fresh maps.
  EXPECT_EQ(neg.evalString(true), "-(texture(image0, texCoord))");
  EXPECT_TRUE(neg.operandNode.ownsUniform);

  std::string uniforms;
  neg.getUniformDefinitionList(uniforms, {}, "");
  // A set leaf declares a sampler3D uniform and adds no variables.
  EXPECT_EQ(uniforms, "uniform sampler3D image0;\n");
  std::string variables;
  neg.getVariableDefinitionList(variables, {}, "");
  EXPECT_TRUE(variables.empty());
  GL::Program program;
  EXPECT_TRUE(neg.setArguments(program, {}, ""));
  ASSERT_EQ(program.arguments().size(), 1u);
  EXPECT_EQ(program.arguments()[0].name, "image0");
  // A set leaf's argument value is the address of its SharedImageSet.
  EXPECT_EQ(std::get<const void*>(program.arguments()[0].value), set.get());

  const internal::UnaryOpTpl<ImgOps::abs, SetLeaf<>> abs(setLeaf(*set));
  EXPECT_EQ(abs.evalString(true), "abs(texture(image0, texCoord))");
}

TEST(BinaryOpGl, SetLevelTextsOfEveryOperation) {
  auto set = setOf(makeImage<float>(1, 1, 1, 1, {1.f}));
  auto right = setOf(makeImage<short>(1, 1, 1, 1, {1}));
  const auto leaf = setLeaf(*set);
  const std::string L = "texture(image0, texCoord)";
  const std::string R = "texture(image1, texCoord)";
  // Combining a leaf with a float wraps the float in a scalar node. It is the first scalar tagged,
  // so it becomes scalarf0.
  EXPECT_EQ((leaf + 2.f).evalString(true), "(" + L + ")+(scalarf0)");
  EXPECT_EQ((leaf * 2.f).evalString(true), "(" + L + ")*(scalarf0)");
  EXPECT_EQ(leaf.pow(2.f).evalString(true), "pow((" + L + "), vec4(scalarf0))");
  using internal::BinaryOpTpl;
  // Leaves over different sets are named in tagging order, left first: image0, then image1.
  EXPECT_EQ((BinaryOpTpl<ImgOps::add, SetLeaf<>, SetLeaf<short>>(leaf, setLeaf<short>(*right), {}).evalString(true)),
            "(" + L + ")+(" + R + ")");
  EXPECT_EQ((BinaryOpTpl<ImgOps::divideIfNotZero, SetLeaf<>, SetLeaf<>>(leaf, setLeaf(*right), {}).evalString(true)),
            "(float(length(" + R + ") != 0.0) * (" + L + "))/(" + R + " + float(length(" + R + ") == 0.0))");
  // Two leaves over one set share its uniform: the first owns it.
  BinaryOpTpl<ImgOps::minus, SetLeaf<>, SetLeaf<>> same(leaf, leaf, {});
  EXPECT_EQ(same.evalString(true), "(" + L + ")-(" + L + ")");
  // The left leaf is tagged first and owns the sampler. The right leaf finds the set's key present
  // and only shares it.
  EXPECT_TRUE(same.lhsNode.ownsUniform);
  EXPECT_FALSE(same.rhsNode.ownsUniform);
  std::string uniforms;
  same.getUniformDefinitionList(uniforms, {}, "");
  EXPECT_EQ(uniforms, "uniform sampler3D image0;\n");
  GL::Program program;
  EXPECT_TRUE(same.setArguments(program, {}, ""));
  // Only the owner binds an argument, so the shared sampler is passed once.
  EXPECT_EQ(program.arguments().size(), 1u);
}

// Indices 0 to 3 become x, y, z and w after the parenthesised text. An empty list, more than four
// indices, or an index above 3 gives empty text.
TEST(ChannelSwizzleViewGl, ComponentSelectionOrNoText) {
  auto set = setOf(makeImage<float>(1, 1, 1, 4, {1.f, 2.f, 3.f, 4.f}));
  struct Case {
    std::vector<unsigned long> indices;
    std::string text;
  };
  const std::vector<Case> cases{
      {{2, 1, 0}, "(texture(image0, texCoord)).zyx"}, {{0, 1, 2, 3}, "(texture(image0, texCoord)).xyzw"},
      {{3}, "(texture(image0, texCoord)).w"},         {{}, ""},
      {{0, 1, 2, 3, 0}, ""},                          {{0, 4}, ""},
  };
  for (const Case& c : cases) {
    const internal::ChannelSwizzleViewTpl<SetLeaf<>> view(setLeaf(*set), c.indices);
    EXPECT_EQ(view.evalString(true), c.text);
    std::string uniforms;
    view.getUniformDefinitionList(uniforms, {}, "");
    // Even when the text is empty, the underlying sampler is still declared.
    EXPECT_EQ(uniforms, "uniform sampler3D image0;\n");
  }
}

// ---- the host's generated program ----

// The host wrapper's conversion of a float, vec2, vec3 or vec4 text to the vec4 result.
constexpr char kToResult[] =
    "vec4 toResult(float v) { return vec4(v, 0.0, 0.0, 0.0); }\n"
    "vec4 toResult(vec2 v) { return vec4(v, 0.0, 0.0); }\n"
    "vec4 toResult(vec3 v) { return vec4(v, 0.0); }\n"
    "vec4 toResult(vec4 v) { return v; }\n";

// Resetting before and after each test keeps switches, call counts and records from leaking
// between tests.
class AssignGl : public ::testing::Test {
 protected:
  void SetUp() override { GL::Testing::resetAssignGl(); }
  void TearDown() override { GL::Testing::resetAssignGl(); }
};

TEST_F(AssignGl, DeclinesWithoutTouchingTheExpression) {
  // An image without a GPU copy, and one with a GPU copy while the decline switch is on.
  for (const bool gpuCopy : {false, true}) {
    GL::Testing::resetAssignGl();
    // The decline switch is on only in the iteration with a GPU copy, so each iteration declines
    // for its own reason.
    GL::Testing::setAssignGlDeclines(gpuCopy);
    auto image = makeImage<float>(1, 1, 1, 1, {1.f});
    if (gpuCopy) image->attachGl(std::make_shared<GlImage>());
    auto target = imageLeaf(*image);
    const internal::BinaryOpTpl<ImgOps::add, ImageLeaf<>, Scalar<float>> expr(imageLeaf(*image), Scalar<float>(1.f), {});
    EXPECT_FALSE(target.assignGl(expr)) << "GPU copy " << gpuCopy;
    EXPECT_EQ(GL::Testing::assignGlCalls(), 1) << "GPU copy " << gpuCopy;
    // Declining happens before tagging, so the scalar still has no name.
    EXPECT_EQ(expr.rhsNode.name, "uninitialized") << "GPU copy " << gpuCopy;
    EXPECT_TRUE(GL::Testing::takeRecordedAssignments().empty()) << "GPU copy " << gpuCopy;
    // Attaching a GPU copy leaves the state Same, and no copy leaves NoGpuCopy. A declined call
    // changes neither this state nor the pixels.
    EXPECT_EQ(image->copyState(), gpuCopy ? SharedImage::CopyState::Same : SharedImage::CopyState::NoGpuCopy);
    EXPECT_EQ(Fixtures::pixels<float>(*image), std::vector<float>{1.f}) << "GPU copy " << gpuCopy;
  }
}

// With recording on, the program is built and recorded even though assignGl returns false here,
// because the image has no GPU copy.
TEST_F(AssignGl, RecordsTheProgramOfAScalarExpression) {
  GL::Testing::setAssignGlRecording(true);
  auto image = makeImage<float>(1, 1, 1, 1, {1.f});
  auto target = imageLeaf(*image);
  const internal::BinaryOpTpl<ImgOps::add, ImageLeaf<>, Scalar<float>> expr(imageLeaf(*image), Scalar<float>(2.5f), {});
  EXPECT_FALSE(target.assignGl(expr));
  const auto records = GL::Testing::takeRecordedAssignments();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  // The target is identified by the address of its GlExprInterface base subobject, which can
  // differ from the leaf's own address.
  EXPECT_EQ(r.target, static_cast<const void*>(static_cast<const internal::GlExprInterface*>(&target)));
  // The target and the left leaf are over one image, so there is one sampler, image0. The scalar
  // is declared after it, in tagging order.
  EXPECT_EQ(r.uniforms, "uniform sampler3D image0;\nuniform float scalarf0;\n");
  EXPECT_EQ(r.expression, "(texture(image0, texCoord))+(scalarf0)");
  // The program holds the version line, the uniforms, the texCoord input, the vec4 output and the
  // toResult overloads, and main passes the expression to toResult.
  EXPECT_EQ(r.program,
            "#version 330\n"
            "uniform sampler3D image0;\n"
            "uniform float scalarf0;\n"
            "in vec3 texCoord;\n"
            "out vec4 result;\n" +
                std::string(kToResult) +
            "void main() { result = toResult((texture(image0, texCoord))+(scalarf0)); }\n");
  ASSERT_EQ(r.arguments.arguments().size(), 2u);
  EXPECT_EQ(r.arguments.arguments()[0].name, "image0");
  // An image leaf's argument value is the address of its SharedImage.
  EXPECT_EQ(std::get<const void*>(r.arguments.arguments()[0].value), image.get());
  EXPECT_EQ(r.arguments.arguments()[1].name, "scalarf0");
  EXPECT_EQ(std::get<float>(r.arguments.arguments()[1].value), 2.5f);
  // The record is made on the thread that called assignGl.
  EXPECT_EQ(r.thread, std::this_thread::get_id());
}

TEST_F(AssignGl, RecordsTheProgramOfABinaryExpressionAndEvaluatesIt) {
  GL::Testing::setAssignGlRecording(true);
  auto left = makeImage<float>(1, 1, 1, 1, {1.f});
  left->attachGl(std::make_shared<GlImage>());
  auto right = makeImage<unsigned char>(1, 1, 1, 1, {2});
  auto target = imageLeaf(*left);
  const internal::BinaryOpTpl<ImgOps::divideIfNotZero, ImageLeaf<>, ImageLeaf<unsigned char>> expr(
      imageLeaf(*left), imageLeaf<unsigned char>(*right), {});
  // With a GPU copy and no decline, assignGl evaluates the expression and returns true.
  EXPECT_TRUE(target.assignGl(expr));
  const auto records = GL::Testing::takeRecordedAssignments();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].program,
            "#version 330\n"
            "uniform sampler3D image0;\n"
            "uniform sampler3D image1;\n"
            "in vec3 texCoord;\n"
            "out vec4 result;\n" +
                std::string(kToResult) +
            "void main() { result = toResult((float(length(texture(image1, texCoord)) != 0.0) * "
            "(texture(image0, texCoord)))/(texture(image1, texCoord) + "
            "float(length(texture(image1, texCoord)) == 0.0))); }\n");
  EXPECT_EQ(records[0].arguments.arguments().size(), 2u);
  EXPECT_EQ(left->copyState(), SharedImage::CopyState::GpuNewer);
  // 1 divided by the nonzero 2 gives 0.5 in the left image, whose GPU copy is marked newer.
  EXPECT_EQ(Fixtures::pixels<float>(*left), std::vector<float>{0.5f});
}

TEST_F(AssignGl, HooksAreSafeFromSeveralThreads) {
  GL::Testing::setAssignGlRecording(true);
  auto image = makeImage<float>(1, 1, 1, 1, {1.f});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // The target and expression are built per call on each thread. Only the image is shared.
        auto target = imageLeaf(*image);
        const internal::UnaryOpTpl<ImgOps::abs, ImageLeaf<>> expr(imageLeaf(*image));
        target.assignGl(expr);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(GL::Testing::assignGlCalls(), 100);
  const auto records = GL::Testing::takeRecordedAssignments();
  ASSERT_EQ(records.size(), 100u);
  // Each call tags with fresh maps, so every record names the sampler image0.
  for (const auto& r : records) EXPECT_EQ(r.expression, "abs(texture(image0, texCoord))");
}

}  // namespace
