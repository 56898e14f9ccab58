// Must not compile on the CPU runtime: a barrier wider than a block would need blocks that run
// side by side, which an ordinary launch does not promise.
#include "cuda_names/cuda/barrier"

__global__ void device_wide(int* out) {
  __shared__ cuda::barrier<cuda::thread_scope_device> bar;
  if (threadIdx.x == 0) init(&bar, blockDim.x);
  __syncthreads();
  bar.arrive_and_wait();
  out[threadIdx.x] = 1;
}
