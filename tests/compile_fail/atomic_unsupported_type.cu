// Must not compile on the CPU runtime: CUDA has no atomicAdd on long, so neither does it.
#include "ravuzav/platform.hpp"

__global__ void add_longs(long* total) { atomicAdd(total, 1L); }
