// Explicit instances: every binary node with the image operation mult, and their retyping.
// The lists live in Instances.h.
#include "expression/Expression.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_IMAGE_OP_INSTANCES(, mult)
}  // namespace Sorvantel
}  // namespace Tessvane
