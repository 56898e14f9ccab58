#pragma once

namespace bench {

// Nanoseconds per switch in a ring of fibers jumping one to the next with Boost.Context's raw
// jump_fcontext, on the calling core: the best of repeats rings of rounds laps each.
double ring_switch_ns(int fibers, int rounds, int repeats);
// The same with the host runtime's own switch; 0 where it has none.
double own_ring_switch_ns(int fibers, int rounds, int repeats);

}  // namespace bench
