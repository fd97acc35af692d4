// Explicit instances: leaves, the scalar, unary nodes and swizzle views, with their retyping.
// The lists live in Instances.h; the binary families have one file per operation.
#include "expression/Expression.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_LEAF_INSTANCES()
}  // namespace Sorvantel
}  // namespace Tessvane
