#include "platform/malloc_arenas.hpp"

#include <malloc.h>

namespace tallowby::platform {

bool limit_malloc_arenas(int arenas) { return mallopt(M_ARENA_MAX, arenas) == 1; }

}  // namespace tallowby::platform
