#include "support/malloc_arenas.hpp"

#include <malloc.h>

namespace korvex {

void bound_malloc_arenas()
{
    mallopt(M_ARENA_MAX, 1);
    // Fixed, so that glibc does not raise it to the size of the largest block freed so far.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Fixing the mapping threshold also fixes the trim threshold at 128 KiB: the heap would be
    // handed back after every poll cycle and grown again by the next. What one cycle frees is
    // kept for the next; only a surplus beyond that goes back.
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TOP_PAD, 1024 * 1024);
}

} // namespace korvex
