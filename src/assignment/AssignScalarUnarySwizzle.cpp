// Image-set and image assignment of the scalar, unary and channel-swizzle expressions.
#include "assignment/AssignmentImpl.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_FOR_EACH_SCALAR_OP(SORVANTEL_ASSIGNMENT_SCALAR_OP, )
SORVANTEL_FOR_EACH_UNARY_OP(SORVANTEL_ASSIGNMENT_UNARY_OP, )
SORVANTEL_ASSIGNMENT_SWIZZLE()
}  // namespace Sorvantel
}  // namespace Tessvane
