// Typed assignment of image mult image, for every pair of target and right-operand types.
#include "kernels/TypedAssignment.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_KERNEL_IMAGE_OP(, mult)
}  // namespace Sorvantel
}  // namespace Tessvane
