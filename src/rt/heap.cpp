#include "rt/heap.h"

#include <malloc.h>

#include <cstddef>

// Present when the executable runs on jemalloc, whose free pages
// malloc_trim would not reach.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace tulvo::rt {

void ReleaseFreeHeap() {
  // Advice, as malloc_trim is: a failure only keeps the pages. 4096 stands
  // for every arena.
  if (mallctl) {
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // a hint to the allocator; nothing to do if it declines
    return;
  }
  (void)::malloc_trim(0);  // a hint to the allocator; nothing to do if it declines
}

}  // namespace tulvo::rt
