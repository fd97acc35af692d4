#pragma once
// The expression-template engine: include this one header. Node templates, their queries and GL
// faces, the scalar operators and retyping, for the exact set of instances the system uses.
#include "expression/Array.h"
#include "expression/Enums.h"
#include "expression/ExprInterface.h"
#include "expression/GlFaces.h"
#include "expression/ImgOps.h"
#include "expression/Nodes.h"
#include "expression/PixelTypeDispatch.h"
#include "expression/Retyping.h"
#include "expression/Scalar.h"
#include "expression/ScalarOperators.h"
#include "expression/TypeLists.h"
#include "expression/Instances.h"
