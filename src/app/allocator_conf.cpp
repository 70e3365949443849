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
// Measured against these settings in the proxy benchmark, where 32 connections sending 200 KB
// bodies peak at 46-48 MiB: two arenas lowered the CPU per request by 1-10% on every line, and
// caches up to 1.5, 2 or 4 KiB by up to 9% on some, but each added 1-2 MiB to that peak (up to
// 48.3-49.4 MiB); caches up to 16 or 32 KiB took it to 55-56 MiB, four arenas to 50-52 and an
// arena per CPU to 58-68. Two arenas with 8-block caches and pages purged after 100 ms stayed
// under 48 MiB but lost the gain, and purging at once doubled the CPU. Small-block bins split
// in two or four, purging after a quarter or a whole second, a longer interval between cache
// clean-ups and no lock spinning saved nothing that showed above the run-to-run spread.
// Caches up to 14 KiB holding few blocks of the large sizes (slots as many as a slab has
// blocks, at least two) took a 2 KB request's allocator work from about 48k to 32k
// instructions, and caches up to 32 KiB with two blocks of each large size to 29k, but they
// raised that peak by 1-2 and 2-3 MiB; caches up to 1.25 KiB saved 1k.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "narenas:1,tcache_max:1024,lg_tcache_nslots_mul:-1,tcache_nslots_small_max:16,"
    "dirty_decay_ms:500";
}
