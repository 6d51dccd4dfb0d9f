#pragma once
// How the process's allocator keeps memory between poll cycles.

namespace korvex {

// Lets memory freed after a cycle go back to the system: one malloc arena for all threads (a
// thread's own arena would keep the largest body it ever held), and large blocks (bodies, session
// lists) always mapped apart and returned on free rather than kept in the heap. The small blocks
// that one cycle frees stay in the heap for the next (up to 8 MiB at its top), so a cycle does not
// shrink the heap and grow it again. Call it first in main, before any other thread starts.
void bound_malloc_arenas();

} // namespace korvex
