// Explicit instances: every binary node with a scalar right operand, and their retyping.
// The lists live in Instances.h.
#include "expression/Expression.h"

namespace Tessvane {
namespace Sorvantel {
SORVANTEL_FOR_EACH_SCALAR_OP(SORVANTEL_SCALAR_OP_INSTANCES, )
}  // namespace Sorvantel
}  // namespace Tessvane
