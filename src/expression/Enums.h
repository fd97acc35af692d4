#pragma once
// Where a node may be evaluated; the sampler settings (MagFilter, Wrap) come from the GL side.
// A tree combines the strategies of its nodes by taking the smallest value.
#include <tessvane/gl/GlEnums.h>

namespace Tessvane {
namespace Sorvantel {

enum DeviceStrategy : int {
  Cpu = 0,   ///< central processor only
  Gpu = 1,   ///< graphics processor whenever the target allows it (never held by a node)
  Auto = 2,  ///< graphics processor when the target image already has a GPU copy
};

inline DeviceStrategy minStrategy(DeviceStrategy a, DeviceStrategy b) { return a < b ? a : b; }

}  // namespace Sorvantel
}  // namespace Tessvane
