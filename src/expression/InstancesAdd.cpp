// Explicit instances: every binary node with the image operation add, and their retyping.
// The lists live in Instances.h.
#include "expression/Expression.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_IMAGE_OP_INSTANCES(, add)
}  // namespace Sorvantel
}  // namespace Tessvane
