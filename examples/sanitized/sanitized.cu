// Kernels that touch every per-thread variable of the host backend: coordinates, the block a
// worker runs, static and dynamic shared memory, barriers and warp exchanges. Exits non-zero on
// a wrong result; the sanitizer ends it at its first report.

#include <cstdio>
#include <vector>

#include "ravuzav/platform.hpp"

namespace {

constexpr int block_threads = 128;

// Each block reverses its slice through shared memory, across a barrier.
__global__ void reverse_in_blocks(const int* in, int* out) {
  __shared__ int slice[block_threads];
  const int base = blockIdx.x * blockDim.x;
  slice[threadIdx.x] = in[base + threadIdx.x];
  __syncthreads();
  out[base + threadIdx.x] = slice[blockDim.x - 1 - threadIdx.x];
}

// Warp sums of a 2-D block, staged in dynamic shared memory and added by thread 0.
__global__ void block_sums(const int* in, int* sums) {
  RAVUZAV_DYNAMIC_SHARED(int, warp_sums);
  const unsigned t = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned block = blockIdx.y * gridDim.x + blockIdx.x;
  int v = in[block * blockDim.x * blockDim.y + t];
  for (int offset = warpSize / 2; offset > 0; offset /= 2)
    v += __shfl_down_sync(0xffffffffu, v, offset);
  if (t % warpSize == 0) warp_sums[t / warpSize] = v;
  __syncthreads();
  if (t == 0) {
    int s = 0;
    for (unsigned w = 0; w < blockDim.x * blockDim.y / warpSize; ++w)
      s += warp_sums[w];
    sums[block] = s;
  }
}

}  // namespace

int main() {
  const int nblocks = 64, n = nblocks * block_threads;
  std::vector<int> host(n);
  for (int i = 0; i < n; ++i)
    host[i] = i % 1000 - 500;
  int *in = nullptr, *out = nullptr, *sums = nullptr;
  cudaMalloc(&in, n * sizeof(int));
  cudaMalloc(&out, n * sizeof(int));
  cudaMalloc(&sums, nblocks * sizeof(int));
  cudaMemcpy(in, host.data(), n * sizeof(int), cudaMemcpyHostToDevice);

  ravuzav::launch(reverse_in_blocks, nblocks, block_threads, in, out);
  const dim3 grid(8, 8), block(32, block_threads / 32);
  cudaLaunchConfig_t config = {};
  config.gridDim = grid;
  config.blockDim = block;
  config.dynamicSmemBytes = block_threads / 32 * sizeof(int);
  cudaLaunchKernelEx(&config, block_sums, static_cast<const int*>(in), sums);
  if (cudaDeviceSynchronize() != cudaSuccess) {
    std::printf("sanitized: a launch failed\n");
    return 1;
  }

  std::vector<int> reversed(n), block_total(nblocks);
  cudaMemcpy(reversed.data(), out, n * sizeof(int), cudaMemcpyDeviceToHost);
  cudaMemcpy(block_total.data(), sums, nblocks * sizeof(int), cudaMemcpyDeviceToHost);
  cudaFree(in);
  cudaFree(out);
  cudaFree(sums);

  int wrong = 0;
  for (int b = 0; b < nblocks; ++b) {
    int want = 0;
    for (int t = 0; t < block_threads; ++t) {
      want += host[b * block_threads + t];
      wrong += reversed[b * block_threads + t] != host[b * block_threads + block_threads - 1 - t];
    }
    wrong += block_total[b] != want;
  }
  std::printf("sanitized: %d wrong values\n", wrong);
  return wrong == 0 ? 0 : 1;
}
