// Image-set and image assignment of image minus image, for every right-operand element type.
#include "assignment/AssignmentImpl.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_ASSIGNMENT_IMAGE_OP(, minus)
}  // namespace Sorvantel
}  // namespace Tessvane
