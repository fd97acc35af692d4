#pragma once
// The one place where a run-time pixel type becomes a compile-time element type: 5120..5126 and
// 5130 map to their types, 5131 (half float, held in memory as float) to float.
#include "expression/TypeLists.h"

#include <tessvane/core/ImageDescriptor.h>

#include <string>

namespace Tessvane {
namespace Sorvantel {

/// A pixel type as messages name it: its name and its value ("double (5130)"), or the value
/// alone for one that is no pixel type.
inline std::string pixelTypeText(PixelType type) {
  const char* name = nullptr;
  switch (type) {
    case PixelTypeUnknown: name = "unknown"; break;
    case Byte: name = "char"; break;
    case UnsignedByte: name = "unsigned char"; break;
    case Short: name = "short"; break;
    case UnsignedShort: name = "unsigned short"; break;
    case Int: name = "int"; break;
    case UnsignedInt: name = "unsigned int"; break;
    case Float: name = "float"; break;
    case TwoBytes: name = "2 bytes"; break;
    case ThreeBytes: name = "3 bytes"; break;
    case FourBytes: name = "4 bytes"; break;
    case Double: name = "double"; break;
    case HalfFloat: name = "half float"; break;
  }
  const std::string value = std::to_string(static_cast<int>(type));
  return name != nullptr ? name + (" (" + value + ")") : value;
}

/// Calls f(TypeTag<T>{}) with the element type of `type` and returns true; returns false and
/// calls nothing for a pixel type without element type.
template <class F>
bool withElementType(PixelType type, F&& f) {
  switch (type) {
    case Byte: f(TypeTag<char>{}); return true;
    case UnsignedByte: f(TypeTag<unsigned char>{}); return true;
    case Short: f(TypeTag<short>{}); return true;
    case UnsignedShort: f(TypeTag<unsigned short>{}); return true;
    case Int: f(TypeTag<int>{}); return true;
    case UnsignedInt: f(TypeTag<unsigned int>{}); return true;
    case Float:
    case HalfFloat: f(TypeTag<float>{}); return true;
    case Double: f(TypeTag<double>{}); return true;
    default: return false;
  }
}

}  // namespace Sorvantel
}  // namespace Tessvane
