#pragma once
// The element types and operation families the engine is built for, as type lists (for code)
// and as X-macros (for explicit instantiation lists, which must be spelled out as declarations).
#include "expression/ImgOps.h"

namespace Tessvane {
namespace Sorvantel {

template <typename T>
struct TypeTag {
  using type = T;
};

template <typename... Ts>
struct TypeList {};

using ElementTypes = TypeList<char, unsigned char, short, unsigned short, int, unsigned int, float, double>;
/// Operations with an image right operand.
using ImageOps = TypeList<ImgOps::add, ImgOps::minus, ImgOps::mult, ImgOps::divideIfNotZero, ImgOps::pow>;
/// Operations with the scalar right operand.
using ScalarOps = TypeList<ImgOps::add, ImgOps::minus, ImgOps::mult, ImgOps::divide, ImgOps::pow>;
using UnaryOps = TypeList<ImgOps::unaryMinus, ImgOps::abs>;

/// Calls f(TypeTag<T>{}) for every T of the list, in order.
template <typename... Ts, typename F>
void forEachType(TypeList<Ts...>, F&& f) {
  (f(TypeTag<Ts>{}), ...);
}

}  // namespace Sorvantel
}  // namespace Tessvane

// X-macros: X(args..., item) for every item. The _2 copies allow one list inside another.
// Pass at least one argument before the item (it may be empty).
#define SORVANTEL_FOR_EACH_ELEMENT_TYPE(X, ...) \
  X(__VA_ARGS__, char)                          \
  X(__VA_ARGS__, unsigned char)                 \
  X(__VA_ARGS__, short)                         \
  X(__VA_ARGS__, unsigned short)                \
  X(__VA_ARGS__, int)                           \
  X(__VA_ARGS__, unsigned int)                  \
  X(__VA_ARGS__, float)                         \
  X(__VA_ARGS__, double)

#define SORVANTEL_FOR_EACH_ELEMENT_TYPE_2(X, ...) \
  X(__VA_ARGS__, char)                            \
  X(__VA_ARGS__, unsigned char)                   \
  X(__VA_ARGS__, short)                           \
  X(__VA_ARGS__, unsigned short)                  \
  X(__VA_ARGS__, int)                             \
  X(__VA_ARGS__, unsigned int)                    \
  X(__VA_ARGS__, float)                           \
  X(__VA_ARGS__, double)

#define SORVANTEL_FOR_EACH_IMAGE_OP(X, ...) \
  X(__VA_ARGS__, add)                       \
  X(__VA_ARGS__, minus)                     \
  X(__VA_ARGS__, mult)                      \
  X(__VA_ARGS__, divideIfNotZero)           \
  X(__VA_ARGS__, pow)

#define SORVANTEL_FOR_EACH_SCALAR_OP(X, ...) \
  X(__VA_ARGS__, add)                        \
  X(__VA_ARGS__, minus)                      \
  X(__VA_ARGS__, mult)                       \
  X(__VA_ARGS__, divide)                     \
  X(__VA_ARGS__, pow)

#define SORVANTEL_FOR_EACH_UNARY_OP(X, ...) \
  X(__VA_ARGS__, unaryMinus)                \
  X(__VA_ARGS__, abs)
