#pragma once
// Allocations that fail on demand, counted per thread: the test programs of this folder replace
// the global allocation functions with these.

namespace FailingAllocation {

/// Allocations this thread may still make before the next one throws std::bad_alloc;
/// negative: no limit (the start of every thread).
void allow(long count);

}  // namespace FailingAllocation
