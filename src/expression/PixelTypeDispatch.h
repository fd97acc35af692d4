#pragma once
// The one place where a run-time pixel type becomes a compile-time element type: 5120..5126 and
// 5130 map to their types, 5131 (half float, held in memory as float) to float.
#include "expression/TypeLists.h"

#include <tessvane/core/ImageDescriptor.h>

namespace Tessvane {
namespace Sorvantel {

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
