// jemalloc's settings for the program and its benchmarks (read by jemalloc at start; the
// MALLOC_CONF environment variable still overrides them).
//
// One arena, and thread caches only for blocks up to 1 KiB: the proxy runs a thread per
// client connection, and with jemalloc's defaults (four arenas per core, caches up to 32 KiB)
// each of them kept freed request and answer buffers for itself, which doubled the peak
// resident memory at 32 connections; these settings cost a few percent of conversion speed.
// A thread caches at most 16 blocks of each small size (jemalloc's default is twice a slab's
// count of blocks, up to 200): with some sixty threads the caches held 2-3 MiB of freed small
// blocks. Sixteen cost no measurable speed; eight did.
// Freed pages go back to the system after half a second instead of ten: bursts of large bodies
// otherwise leave several MiB of them resident on top of the next burst.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "narenas:1,tcache_max:1024,lg_tcache_nslots_mul:-1,tcache_nslots_small_max:16,"
    "dirty_decay_ms:500";
}
