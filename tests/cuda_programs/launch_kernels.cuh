#pragma once
// Kernels and a launch in a header of the program's own, which the rewrite must reach too;
// static, as two files of the program include it.

#include <cuda_runtime.h>

static __global__ void add_one(int* data) {
  data[blockIdx.x * blockDim.x + threadIdx.x] += 1;
}

// Rotates each block's values by one place through dynamic shared memory.
static __global__ void rotate_block(int* data) {
  extern __shared__ unsigned char bytes[];
  int* staged = reinterpret_cast<int*>(bytes);
  const unsigned t = threadIdx.x, i = blockIdx.x * blockDim.x + t;
  staged[t] = data[i];
  __syncthreads();
  data[i] = staged[(t + 1) % blockDim.x];
}

inline void rotate_in_header(int* data, int blocks, int threads) {
  rotate_block<<<blocks, threads, threads * sizeof(int)>>>(data);
}

inline int header_line() {
  return __LINE__;  // header-line-marker
}
inline const char* header_file() {
  return __FILE__;
}
