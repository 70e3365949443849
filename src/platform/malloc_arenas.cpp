#include "platform/malloc_arenas.hpp"

#include <malloc.h>

namespace tallowby::platform {

bool limit_malloc_arenas(int arenas) { return mallopt(M_ARENA_MAX, arenas) == 1; }

bool steady_malloc_thresholds() {
  return mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024) == 1 &&
         mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024) == 1 && mallopt(M_TOP_PAD, 512 * 1024) == 1;
}

}  // namespace tallowby::platform
