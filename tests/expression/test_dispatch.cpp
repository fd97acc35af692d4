// Run-time pixel type to compile-time element type, and the type lists of the instance set.
#include "expression/PixelTypeDispatch.h"
#include "expression/TypeLists.h"

#include <tessvane/core/Utils.h>

#include <gtest/gtest.h>

#include <typeindex>
#include <vector>

using namespace Tessvane;
using namespace Tessvane::Sorvantel;

namespace {

// Each row needs withElementType to return true, call the callback exactly once, and pass a tag
// whose nested type maps back through pixelTypeId to the expected pixel type.
TEST(PixelTypeDispatch, KnownTypesCallOnceWithTheirElementType) {
  struct Case {
    PixelType type;
    PixelType elementPixelType;
  };
  // HalfFloat is the only row whose element type differs from itself: it dispatches as float, so
  // the round trip yields Float.
  const std::vector<Case> cases{{Byte, Byte},   {UnsignedByte, UnsignedByte}, {Short, Short},
                                {UnsignedShort, UnsignedShort}, {Int, Int},   {UnsignedInt, UnsignedInt},
                                {Float, Float}, {Double, Double},             {HalfFloat, Float}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    int calls = 0;
    PixelType seen = PixelTypeUnknown;
    // decltype(tag)::type is the element type chosen at compile time, and pixelTypeId turns it
    // back into a run-time value that can be compared.
    EXPECT_TRUE(withElementType(c.type, [&](auto tag) {
      ++calls;
      seen = Utils::pixelTypeId<typename decltype(tag)::type>();
    }));
    // Counting calls catches a dispatcher that falls through and runs the callback for more than
    // one type.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, c.elementPixelType);
  }
}

TEST(PixelTypeDispatch, OtherValuesCallNothing) {
  // 0 and 5127 to 5129 have names in pixelTypeText below but no element type, so they must return
  // false without calling.
  for (int value : {0, 5119, 5127, 5128, 5129, 5132, -1}) {
    int calls = 0;
    EXPECT_FALSE(withElementType(static_cast<PixelType>(value), [&](auto) { ++calls; })) << value;
    EXPECT_EQ(calls, 0);
  }
}

// Named values read "name (value)", and values without a name give the bare number, as 5132 and -1
// show.
TEST(PixelTypeDispatch, MessagesNameEveryPixelTypeWithItsValue) {
  struct Case {
    int value;
    const char* text;
  };
  const std::vector<Case> cases{
      {5120, "char (5120)"},   {5121, "unsigned char (5121)"}, {5122, "short (5122)"}, {5123, "unsigned short (5123)"},
      {5124, "int (5124)"},    {5125, "unsigned int (5125)"},  {5126, "float (5126)"}, {5127, "2 bytes (5127)"},
      {5128, "3 bytes (5128)"}, {5129, "4 bytes (5129)"},      {5130, "double (5130)"}, {5131, "half float (5131)"},
      {0, "unknown (0)"},      {5132, "5132"},                 {-1, "-1"}};
  for (const Case& c : cases) EXPECT_EQ(pixelTypeText(static_cast<PixelType>(c.value)), c.text) << c.value;
}

// Each list is compared in full and in order, so adding, dropping or reordering a type fails.
TEST(TypeLists, FamiliesInOrder) {
  std::vector<std::type_index> seen;
  // One collector serves all four lists and records each tag's nested type.
  auto collect = [&](auto tag) { seen.emplace_back(typeid(typename decltype(tag)::type)); };
  forEachType(ElementTypes{}, collect);
  EXPECT_EQ(seen, (std::vector<std::type_index>{typeid(char), typeid(unsigned char), typeid(short),
                                                 typeid(unsigned short), typeid(int), typeid(unsigned int),
                                                 typeid(float), typeid(double)}));
  seen.clear();
  // Image-operand operations divide with divideIfNotZero, while the scalar list below uses plain
  // divide.
  forEachType(ImageOps{}, collect);
  EXPECT_EQ(seen, (std::vector<std::type_index>{typeid(ImgOps::add), typeid(ImgOps::minus), typeid(ImgOps::mult),
                                                 typeid(ImgOps::divideIfNotZero), typeid(ImgOps::pow)}));
  seen.clear();
  forEachType(ScalarOps{}, collect);
  EXPECT_EQ(seen, (std::vector<std::type_index>{typeid(ImgOps::add), typeid(ImgOps::minus), typeid(ImgOps::mult),
                                                 typeid(ImgOps::divide), typeid(ImgOps::pow)}));
  seen.clear();
  forEachType(UnaryOps{}, collect);
  EXPECT_EQ(seen, (std::vector<std::type_index>{typeid(ImgOps::unaryMinus), typeid(ImgOps::abs)}));
}

}  // namespace
