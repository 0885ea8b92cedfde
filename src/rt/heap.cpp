#include "rt/heap.h"

#include <malloc.h>

namespace tulvo::rt {

void ReleaseFreeHeap() { ::malloc_trim(0); }

}  // namespace tulvo::rt
