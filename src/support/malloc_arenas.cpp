#include "support/malloc_arenas.hpp"

#include <malloc.h>

namespace korvex {

void bound_malloc_arenas()
{
    mallopt(M_ARENA_MAX, 1);
    // Fixed, so that glibc does not raise it to the size of the largest block freed so far.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

} // namespace korvex
