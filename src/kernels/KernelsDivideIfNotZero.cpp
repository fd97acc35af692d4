// Typed assignment of image divideIfNotZero image, for every pair of target and right-operand types.
#include "kernels/TypedAssignment.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_KERNEL_IMAGE_OP(, divideIfNotZero)
}  // namespace Sorvantel
}  // namespace Tessvane
