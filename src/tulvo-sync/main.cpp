#include <malloc.h>

#include <cstdlib>

#include "tulvo-sync/cmd/cmd.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Where glibc allocates (the GUI, sanitizer builds; the agent runs on
  // jemalloc): one arena per busy thread (up to eight per core) keeps what
  // each thread freed away from the others, and a first sync of 100,000 files
  // peaked about a fifth higher that way. MALLOC_ARENA_MAX, when set, still
  // decides.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 4);
#endif
  return tulvo::agent::cmd::Main(argc, argv);
}
