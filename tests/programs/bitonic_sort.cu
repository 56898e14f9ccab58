// A bitonic sort of keys padded to a power of two. Merges whose partners lie within one chunk of
// CHUNK keys run in shared memory, all of their steps in one launch; wider steps run one
// launch each over global memory. The sorted keys must equal std::sort's.

#include <algorithm>
#include <climits>
#include <vector>

#include "program_check.cuh"

constexpr unsigned CHUNK = 1024;

// The keys of one pair of a step: lo and its partner lo + j; ascending where the global index
// of lo has bit k clear.
__device__ void compare_swap(unsigned* keys, unsigned lo, unsigned j, bool ascending) {
  const unsigned a = keys[lo], b = keys[lo + j];
  if ((a > b) == ascending) {
    keys[lo] = b;
    keys[lo + j] = a;
  }
}

__device__ unsigned pair_low(unsigned pair, unsigned j) {
  return 2 * j * (pair / j) + pair % j;
}

// Steps k = 2 .. CHUNK within each chunk, when first is true; otherwise the steps j < CHUNK of
// the merge of width k. One block of CHUNK / 2 threads per chunk, each thread one pair.
__global__ void bitonic_shared(unsigned* keys, unsigned k_merge, bool first) {
  __shared__ unsigned chunk[CHUNK];
  const unsigned base = blockIdx.x * CHUNK, t = threadIdx.x;
  chunk[t] = keys[base + t];
  chunk[t + CHUNK / 2] = keys[base + t + CHUNK / 2];
  __syncthreads();
  for (unsigned k = first ? 2 : k_merge; k <= (first ? CHUNK : k_merge); k *= 2) {
    for (unsigned j = (k / 2 < CHUNK / 2 ? k / 2 : CHUNK / 2); j > 0; j /= 2) {
      const unsigned lo = pair_low(t, j);
      compare_swap(chunk, lo, j, ((base + lo) & k) == 0);
      __syncthreads();
    }
  }
  keys[base + t] = chunk[t];
  keys[base + t + CHUNK / 2] = chunk[t + CHUNK / 2];
}

// One step (k, j) over the whole array, one thread per pair.
__global__ void bitonic_global(unsigned* keys, unsigned n, unsigned k, unsigned j) {
  const unsigned pair = blockIdx.x * blockDim.x + threadIdx.x;
  if (pair >= n / 2) return;
  const unsigned lo = pair_low(pair, j);
  compare_swap(keys, lo, j, (lo & k) == 0);
}

void bitonic_sort(unsigned* keys, unsigned n) {
  const unsigned chunks = n / CHUNK, threads = 256, blocks = (n / 2 + threads - 1) / threads;
  bitonic_shared<<<chunks, CHUNK / 2>>>(keys, 0, true);
  for (unsigned k = 2 * CHUNK; k <= n; k *= 2) {
    for (unsigned j = k / 2; j >= CHUNK; j /= 2)
      bitonic_global<<<blocks, threads>>>(keys, n, k, j);
    bitonic_shared<<<chunks, CHUNK / 2>>>(keys, k, false);
  }
}

int main() {
  require_device("bitonic_sort");
  mismatches bad{"bitonic_sort"};
  // One chunk alone, and sizes that need global steps and padding.
  for (unsigned count : {1000u, 1024u, 5000u, 1u << 14}) {
    unsigned n = CHUNK;
    while (n < count)
      n *= 2;
    std::vector<unsigned> host(n, UINT_MAX);
    unsigned state = count;
    for (unsigned i = 0; i < count; ++i) {
      state = state * 1103515245u + 12345u;
      host[i] = (state >> 4) % (count / 2 + 1);  // duplicates on purpose
    }
    unsigned* keys;
    CHECK(cudaMalloc(&keys, n * sizeof(unsigned)));
    CHECK(cudaMemcpy(keys, host.data(), n * sizeof(unsigned), cudaMemcpyHostToDevice));
    bitonic_sort(keys, n);
    CHECK(cudaGetLastError());
    std::vector<unsigned> got(n);
    CHECK(cudaMemcpy(got.data(), keys, n * sizeof(unsigned), cudaMemcpyDeviceToHost));
    CHECK(cudaFree(keys));
    std::sort(host.begin(), host.end());
    unsigned wrong = 0, first = n;
    for (unsigned i = 0; i < n; ++i)
      if (got[i] != host[i]) {
        ++wrong;
        first = std::min(first, i);
      }
    bad.expect(wrong == 0, "%u keys (padded to %u): %u out of place, first at %u (%u, expected %u)",
               count, n, wrong, first, wrong ? got[first] : 0, wrong ? host[first] : 0);
  }
  return bad.finish();
}
