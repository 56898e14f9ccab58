// Must not compile on the CPU runtime: an unsized extern __shared__ array has no size to give
// each block there; RAVUZAV_DYNAMIC_SHARED is the portable spelling.
#include "ravuzav/platform.hpp"

__global__ void reverse(float* out) {
  extern __shared__ float staged[];
  staged[threadIdx.x] = out[threadIdx.x];
}
