// Typed assignment of image minus image, for every pair of target and right-operand types.
#include "kernels/TypedAssignment.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_KERNEL_IMAGE_OP(, minus)
}  // namespace Sorvantel
}  // namespace Tessvane
