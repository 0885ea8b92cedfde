// Hands the pages of freed heap memory back to the system.
//
// Memory freed after a large phase (a tree load, a patch's filtering) stays
// in the allocator's arenas and still counts in the process's resident size;
// a later phase whose allocations land in other arenas adds to it instead of
// reusing it. Called at the ends of such phases, not per item: one call walks
// every arena (a few milliseconds for hundreds of MiB). Works on glibc's
// allocator and on jemalloc, whichever the executable runs on.
#pragma once

namespace tulvo::rt {

void ReleaseFreeHeap();

}  // namespace tulvo::rt
