// Image-set and image assignment of image divideIfNotZero image, for every right-operand element type.
#include "assignment/AssignmentImpl.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_ASSIGNMENT_IMAGE_OP(, divideIfNotZero)
}  // namespace Sorvantel
}  // namespace Tessvane
