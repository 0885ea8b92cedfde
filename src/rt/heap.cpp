#include "rt/heap.h"

#include <malloc.h>

#include <cstddef>

// Present when the executable runs on jemalloc, whose free pages
// malloc_trim would not reach.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace tulvo::rt {

void ReleaseFreeHeap() {
  // 4096 stands for every arena.
  if (mallctl) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace tulvo::rt
