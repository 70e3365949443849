// jemalloc's settings for the program and its benchmarks (read by jemalloc at start; the
// MALLOC_CONF environment variable still overrides them).
//
// One arena, and thread caches only for blocks up to 4 KiB: the proxy runs a thread per
// client connection, and with jemalloc's defaults (four arenas per core, caches up to 32 KiB)
// each of them kept freed request and answer buffers for itself, which doubled the peak
// resident memory at 32 connections; these settings cost a few percent of conversion speed.
// A thread caches as many blocks of each small size as one slab holds, at least two and at
// most 16 (jemalloc's default is twice a slab's count, 20 to 200): several sizes from 512 bytes
// up come few to a slab (four of 1 KiB, two of 2 KiB, one of 4 KiB), so their caches stay small.
// With some sixty threads, 16 blocks of every size up to 1 KiB held 2-3 MiB of freed small
// blocks; sixteen cost no measurable speed, eight everywhere did.
// Freed pages go back to the system after half a second instead of ten: bursts of large bodies
// otherwise leave several MiB of them resident on top of the next burst.
// Measured in the proxy benchmark (callgrind on the 2 KB JSON request at one connection; peak
// resident memory of 32 connections sending 200 KB bodies, which sat at 38-39 MiB with caches
// up to 1 KiB of 16 blocks): caches up to 4 KiB took a 2 KB request's allocator work from about
// 67k to 49k instructions (and its total by 5-6%), and a 200 KB request's by some 20k, for
// 2.5-3 MiB of that peak, to 42 MiB; 16 blocks of every size up to 4 KiB cost the same and held
// 0.5 MiB more. Caches up to 8 KiB saved 2k instructions more and up to 14 KiB 6k more, but
// took the peak to 43 and 45 MiB; 16 blocks of every size up to 14 KiB or 32 KiB to 48-50 MiB.
// A second arena added 1-2.5 MiB and showed no gain above the run-to-run spread of the CPU
// time. Earlier, against caches up to 1 KiB: four arenas peaked 4 MiB and an arena per CPU
// 10-20 MiB higher; two arenas with 8-block caches and pages purged after 100 ms lost the
// gain, and purging at once doubled the CPU. Small-block bins split in two or four, purging
// after a quarter or a whole second, a longer interval between cache clean-ups and no lock
// spinning saved nothing that showed above the run-to-run spread.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "narenas:1,tcache_max:4096,lg_tcache_nslots_mul:0,tcache_nslots_small_min:2,"
    "tcache_nslots_small_max:16,dirty_decay_ms:500";
}
