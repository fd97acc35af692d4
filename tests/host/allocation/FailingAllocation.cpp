// The replaced global allocation functions: malloc and free, with a per-thread allowance.
#include "FailingAllocation.h"

#include <cstdlib>
#include <new>

// The replacement pair below frees what its own operator new took from malloc; GCC 12 warns of a
// mismatch where it inlines the pair into a caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

thread_local long t_allowed = -1;

}  // namespace

void FailingAllocation::allow(long count) { t_allowed = count; }

void* operator new(std::size_t bytes) {
  if (t_allowed == 0) throw std::bad_alloc();
  if (t_allowed > 0) --t_allowed;
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return ::operator new(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
