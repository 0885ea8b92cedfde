// The agent's allocator settings, read by jemalloc when it starts (the
// agent's build links it; MALLOC_CONF still overrides them).
//
// A first two-way sync of 100,000 files frees its diff's trees while the
// patch built from them lives on: glibc's arenas kept about 60 MB of those
// holes resident under the transfers, jemalloc's size classes reuse them.
// Four arenas, as glibc had, and freed pages given back after a quarter of
// a second by one background thread instead of on the next allocations.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:4,background_thread:true,max_background_threads:1,dirty_decay_ms:250,muzzy_decay_ms:0";
}
