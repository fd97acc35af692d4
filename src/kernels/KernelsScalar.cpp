// Typed assignment of the five operations with a scalar right operand, for every target type.
#include "kernels/TypedAssignment.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_KERNEL_SCALAR_OP(, add)
SORVANTEL_KERNEL_SCALAR_OP(, minus)
SORVANTEL_KERNEL_SCALAR_OP(, mult)
SORVANTEL_KERNEL_SCALAR_OP(, divide)
SORVANTEL_KERNEL_SCALAR_OP(, pow)
}  // namespace Sorvantel
}  // namespace Tessvane
