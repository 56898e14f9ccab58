// Sums and a maximum of one array, reduced four ways: a shared-memory tree per block, warp
// shuffles per block, both as the first pass of a two-pass reduction whose second pass is one
// block, and a single pass that adds block results atomically. Integer data keeps every order
// of addition exact, so each result must equal the host's.

#include <algorithm>
#include <cfloat>
#include <vector>

#include "program_check.cuh"

// Grid-strided sums per thread, then the block halves its partial sums in dynamic shared memory.
template <unsigned BLOCK>
__global__ void tree_sums(const long long* in, long long* out, int n) {
  extern __shared__ long long partial[];
  long long sum = 0;
  for (int i = blockIdx.x * BLOCK + threadIdx.x; i < n; i += gridDim.x * BLOCK)
    sum += in[i];
  partial[threadIdx.x] = sum;
  __syncthreads();
  for (unsigned half = BLOCK / 2; half > 0; half /= 2) {
    if (threadIdx.x < half) partial[threadIdx.x] += partial[threadIdx.x + half];
    __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = partial[0];
}

__device__ long long warp_sum(long long v) {
  for (int offset = warpSize / 2; offset > 0; offset /= 2)
    v += __shfl_down_sync(0xffffffffu, v, offset);
  return v;
}

// Each warp reduces with shuffles; lane 0 of each leaves its sum in shared memory, and the first
// warp reduces those. The block size must be a multiple of the warp size.
__global__ void shuffle_sums(const long long* in, long long* out, int n) {
  __shared__ long long warp_sums[32];
  long long sum = 0;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    sum += in[i];
  sum = warp_sum(sum);
  const int lane = threadIdx.x % warpSize, warp = threadIdx.x / warpSize;
  if (lane == 0) warp_sums[warp] = sum;
  __syncthreads();
  if (warp == 0) {
    const int warps = blockDim.x / warpSize;
    sum = warp_sum(lane < warps ? warp_sums[lane] : 0);
    if (lane == 0) out[blockIdx.x] = sum;
  }
}

// One pass: every block's shuffled sum goes straight into the total.
__global__ void atomic_total(const long long* in, unsigned long long* total, int n) {
  __shared__ long long warp_sums[32];
  long long sum = 0;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    sum += in[i];
  sum = warp_sum(sum);
  if (threadIdx.x % warpSize == 0) warp_sums[threadIdx.x / warpSize] = sum;
  __syncthreads();
  if (threadIdx.x == 0) {
    long long block = 0;
    for (unsigned w = 0; w < blockDim.x / warpSize; ++w)
      block += warp_sums[w];
    atomicAdd(total, static_cast<unsigned long long>(block));
  }
}

// A butterfly leaves the warp's maximum in every lane; one float per block is written.
__global__ void butterfly_max(const float* in, float* out, int n) {
  __shared__ float warp_max[32];
  float m = -FLT_MAX;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    m = fmaxf(m, in[i]);
  for (int mask = warpSize / 2; mask > 0; mask /= 2)
    m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, mask));
  if (threadIdx.x % warpSize == 0) warp_max[threadIdx.x / warpSize] = m;
  __syncthreads();
  if (threadIdx.x == 0) {
    for (unsigned w = 1; w < blockDim.x / warpSize; ++w)
      m = fmaxf(m, warp_max[w]);
    out[blockIdx.x] = m;
  }
}

int main() {
  require_device("reduce_family");
  mismatches bad{"reduce_family"};
  const int n = 200003, blocks = 24;
  std::vector<long long> host(n);
  std::vector<float> hostf(n);
  unsigned state = 12345u;
  for (int i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    host[i] = static_cast<long long>(state >> 8) - (1 << 23);
    hostf[i] = static_cast<float>(static_cast<int>(state >> 12) - (1 << 19)) / 64.0f;
  }
  long long want = 0;
  for (long long v : host)
    want += v;
  const float want_max = *std::max_element(hostf.begin(), hostf.end());

  long long *in, *partial, *result;
  unsigned long long* total;
  float *inf, *partialf;
  CHECK(cudaMalloc(&in, n * sizeof(long long)));
  CHECK(cudaMalloc(&partial, blocks * sizeof(long long)));
  CHECK(cudaMalloc(&result, sizeof(long long)));
  CHECK(cudaMalloc(&total, sizeof(unsigned long long)));
  CHECK(cudaMalloc(&inf, n * sizeof(float)));
  CHECK(cudaMalloc(&partialf, blocks * sizeof(float)));
  CHECK(cudaMemcpy(in, host.data(), n * sizeof(long long), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(inf, hostf.data(), n * sizeof(float), cudaMemcpyHostToDevice));

  long long got = 0;
  tree_sums<256><<<blocks, 256, 256 * sizeof(long long)>>>(in, partial, n);
  CHECK(cudaGetLastError());
  tree_sums<128><<<1, 128, 128 * sizeof(long long)>>>(partial, result, blocks);
  CHECK(cudaMemcpy(&got, result, sizeof got, cudaMemcpyDeviceToHost));
  bad.expect(got == want, "two passes of shared-memory trees: %lld, expected %lld", got, want);

  // The partial sums themselves, so a wrong block shows which.
  std::vector<long long> partials(blocks);
  CHECK(cudaMemcpy(partials.data(), partial, blocks * sizeof(long long), cudaMemcpyDeviceToHost));
  for (int b = 0; b < blocks; ++b) {
    long long s = 0;
    for (int i = b * 256; i < n; i += blocks * 256)
      for (int t = 0; t < 256 && i + t < n; ++t)
        s += host[i + t];
    bad.expect(partials[b] == s, "block %d's tree sum: %lld, expected %lld", b, partials[b], s);
  }

  for (int threads : {32, 256, 1024}) {
    shuffle_sums<<<blocks, threads>>>(in, partial, n);
    CHECK(cudaGetLastError());
    shuffle_sums<<<1, 64>>>(partial, result, blocks);
    CHECK(cudaMemcpy(&got, result, sizeof got, cudaMemcpyDeviceToHost));
    bad.expect(got == want, "two passes of shuffles, %d threads: %lld, expected %lld", threads, got,
               want);
  }

  CHECK(cudaMemset(total, 0, sizeof(unsigned long long)));
  atomic_total<<<blocks, 512>>>(in, total, n);
  CHECK(cudaGetLastError());
  unsigned long long got_total = 0;
  CHECK(cudaMemcpy(&got_total, total, sizeof got_total, cudaMemcpyDeviceToHost));
  bad.expect(static_cast<long long>(got_total) == want, "atomic single pass: %lld, expected %lld",
             static_cast<long long>(got_total), want);

  butterfly_max<<<blocks, 256>>>(inf, partialf, n);
  CHECK(cudaGetLastError());
  butterfly_max<<<1, 128>>>(partialf, partialf, blocks);
  float got_max = 0;
  CHECK(cudaMemcpy(&got_max, partialf, sizeof got_max, cudaMemcpyDeviceToHost));
  bad.expect(got_max == want_max, "butterfly maximum: %g, expected %g", got_max, want_max);

  CHECK(cudaFree(in));
  CHECK(cudaFree(partial));
  CHECK(cudaFree(result));
  CHECK(cudaFree(total));
  CHECK(cudaFree(inf));
  CHECK(cudaFree(partialf));
  return bad.finish();
}
