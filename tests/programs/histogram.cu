// A 256-bin histogram of bytes. Each block counts into its own bins in shared memory with shared
// atomics, reading sixteen bytes at a time as uint4, then adds its bins to the global ones. The
// bytes past the last whole uint4 are read one by one. The bins must equal the host's counts.

#include <cstdint>
#include <vector>

#include "program_check.cuh"

constexpr int BINS = 256;

__device__ void count_word(unsigned* bins, unsigned word) {
  atomicAdd(&bins[word & 0xffu], 1u);
  atomicAdd(&bins[(word >> 8) & 0xffu], 1u);
  atomicAdd(&bins[(word >> 16) & 0xffu], 1u);
  atomicAdd(&bins[word >> 24], 1u);
}

__global__ void histogram(const unsigned char* data, size_t n, unsigned* bins) {
  __shared__ unsigned local[BINS];
  for (int b = threadIdx.x; b < BINS; b += blockDim.x)
    local[b] = 0;
  __syncthreads();
  const uint4* words = reinterpret_cast<const uint4*>(data);
  const size_t vectors = n / sizeof(uint4), stride = size_t(gridDim.x) * blockDim.x;
  for (size_t i = blockIdx.x * size_t(blockDim.x) + threadIdx.x; i < vectors; i += stride) {
    const uint4 v = words[i];
    count_word(local, v.x);
    count_word(local, v.y);
    count_word(local, v.z);
    count_word(local, v.w);
  }
  for (size_t i = vectors * sizeof(uint4) + blockIdx.x * size_t(blockDim.x) + threadIdx.x; i < n;
       i += stride)
    atomicAdd(&local[data[i]], 1u);
  __syncthreads();
  for (int b = threadIdx.x; b < BINS; b += blockDim.x)
    if (local[b] != 0) atomicAdd(&bins[b], local[b]);
}

int main() {
  require_device("histogram");
  mismatches bad{"histogram"};
  // Skewed data, so that many threads hit the same bins at once; sizes with and without a tail.
  for (size_t n : {size_t(15), size_t(16), size_t(1) << 20, (size_t(1) << 20) + 13}) {
    std::vector<unsigned char> host(n);
    std::uint32_t state = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      host[i] = static_cast<unsigned char>(state % 7 == 0 ? 42 : (state >> 8) & (state >> 16));
    }
    std::vector<unsigned> want(BINS, 0), got(BINS);
    for (unsigned char c : host)
      ++want[c];
    unsigned char* data;
    unsigned* bins;
    CHECK(cudaMalloc(&data, n));
    CHECK(cudaMalloc(&bins, BINS * sizeof(unsigned)));
    CHECK(cudaMemcpy(data, host.data(), n, cudaMemcpyHostToDevice));
    CHECK(cudaMemset(bins, 0, BINS * sizeof(unsigned)));
    histogram<<<64, 192>>>(data, n, bins);
    CHECK(cudaGetLastError());
    CHECK(cudaMemcpy(got.data(), bins, BINS * sizeof(unsigned), cudaMemcpyDeviceToHost));
    for (int b = 0; b < BINS; ++b)
      bad.expect(got[b] == want[b], "%zu bytes: bin %d holds %u, expected %u", n, b, got[b],
                 want[b]);
    CHECK(cudaFree(data));
    CHECK(cudaFree(bins));
  }
  return bad.finish();
}
