// Typed assignment of unary minus, absolute value and the channel swizzle, for every target type.
#include "kernels/TypedAssignment.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_KERNEL_UNARY_OP(, unaryMinus)
SORVANTEL_KERNEL_UNARY_OP(, abs)
SORVANTEL_KERNEL_SWIZZLE()
}  // namespace Sorvantel
}  // namespace Tessvane
