// Image-set and image assignment of image mult image, for every right-operand element type.
#include "assignment/AssignmentImpl.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_ASSIGNMENT_IMAGE_OP(, mult)
}  // namespace Sorvantel
}  // namespace Tessvane
