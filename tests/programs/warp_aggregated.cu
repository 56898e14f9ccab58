// Stream compaction with warp-aggregated atomics: instead of one atomicAdd per kept element,
// one lane of each warp reserves room for all of the warp's kept elements and hands each lane
// its slot. Once inside the branch that keeps an element, with the lanes there named by
// __activemask; once with every lane voting through __ballot_sync. The kept elements must be
// the host's, each exactly once. __activemask in a partial warp names the lanes present.

#include <algorithm>
#include <vector>

#include "program_check.cuh"

__device__ unsigned lanes_below() {
  return (1u << (threadIdx.x % warpSize)) - 1;
}

// The lanes that call this together get consecutive slots from one atomicAdd by their leader.
__device__ int aggregated_increment(int* counter) {
  const unsigned active = __activemask();
  const int leader = __ffs(active) - 1;
  int first = 0;
  if (static_cast<int>(threadIdx.x % warpSize) == leader)
    first = atomicAdd(counter, __popc(active));
  first = __shfl_sync(active, first, leader);
  return first + __popc(active & lanes_below());
}

__global__ void keep_positive_active(const int* in, int* out, int* count, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n && in[i] > 0) out[aggregated_increment(count)] = in[i];
}

// Every lane of a warp runs the loop the same number of times, so the votes take all lanes.
__global__ void keep_positive_ballot(const int* in, int* out, int* count, int n) {
  for (int base = blockIdx.x * blockDim.x; base < n; base += gridDim.x * blockDim.x) {
    const int i = base + threadIdx.x;
    const bool keep = i < n && in[i] > 0;
    const unsigned votes = __ballot_sync(0xffffffffu, keep);
    const int leader = __ffs(votes) - 1;
    int first = 0;
    if (votes != 0) {
      if (static_cast<int>(threadIdx.x % warpSize) == leader)
        first = atomicAdd(count, __popc(votes));
      first = __shfl_sync(0xffffffffu, first, leader);
    }
    if (keep) out[first + __popc(votes & lanes_below())] = in[i];
  }
}

__global__ void active_masks(unsigned* masks) {
  masks[blockIdx.x * blockDim.x + threadIdx.x] = __activemask();
}

int main() {
  require_device("warp_aggregated");
  mismatches bad{"warp_aggregated"};
  const int n = 300007;
  std::vector<int> host(n), want;
  unsigned state = 99u;
  for (int i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    host[i] = static_cast<int>(state >> 20) - 1500 + i % 3;  // about 28% kept
    if (host[i] > 0) want.push_back(host[i]);
  }
  std::sort(want.begin(), want.end());
  int *in, *out, *count;
  CHECK(cudaMalloc(&in, n * sizeof(int)));
  CHECK(cudaMalloc(&out, n * sizeof(int)));
  CHECK(cudaMalloc(&count, sizeof(int)));
  CHECK(cudaMemcpy(in, host.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  for (int variant = 0; variant < 2; ++variant) {
    const char* name = variant == 0 ? "__activemask in the branch" : "__ballot_sync";
    CHECK(cudaMemset(count, 0, sizeof(int)));
    CHECK(cudaMemset(out, 0, n * sizeof(int)));
    if (variant == 0) keep_positive_active<<<(n + 255) / 256, 256>>>(in, out, count, n);
    if (variant == 1) keep_positive_ballot<<<40, 96>>>(in, out, count, n);
    CHECK(cudaGetLastError());
    int kept = 0;
    CHECK(cudaMemcpy(&kept, count, sizeof kept, cudaMemcpyDeviceToHost));
    if (!bad.expect(kept == static_cast<int>(want.size()), "%s: %d kept, expected %zu", name, kept,
                    want.size()))
      continue;
    std::vector<int> got(kept);
    CHECK(cudaMemcpy(got.data(), out, kept * sizeof(int), cudaMemcpyDeviceToHost));
    std::sort(got.begin(), got.end());
    bad.expect(got == want, "%s: the kept elements differ from the host's", name);
  }

  const int threads = 80, blocks = 3;  // the third warp of each block has 16 lanes
  unsigned* masks;
  CHECK(cudaMalloc(&masks, threads * blocks * sizeof(unsigned)));
  active_masks<<<blocks, threads>>>(masks);
  CHECK(cudaGetLastError());
  std::vector<unsigned> got_masks(threads * blocks);
  CHECK(cudaMemcpy(got_masks.data(), masks, got_masks.size() * sizeof(unsigned),
                   cudaMemcpyDeviceToHost));
  for (int t = 0; t < threads * blocks; ++t) {
    const unsigned want_mask = t % threads < 64 ? 0xffffffffu : 0xffffu;
    bad.expect(got_masks[t] == want_mask, "__activemask() in thread %d: 0x%08x, expected 0x%08x", t,
               got_masks[t], want_mask);
  }
  CHECK(cudaFree(in));
  CHECK(cudaFree(out));
  CHECK(cudaFree(count));
  CHECK(cudaFree(masks));
  return bad.finish();
}
