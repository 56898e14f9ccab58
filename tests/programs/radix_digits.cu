// The pieces of a radix sort's digit pass and of a stream compaction, written with warp votes and
// bit intrinsics: lanes with the same 4-bit digit find each other from four __ballot_sync votes,
// the leader of each group adds the group's count to a shared histogram; a block compacts the
// keys it keeps with a __shfl_up_sync scan, in order; a 64-bit atomicAdd sums the keys and an
// atomicCAS loop keeps a float maximum; __activemask inside a branch names the lanes that took
// it; __brev, __clz, __ffs and __popc (and their 64-bit forms) and bytewise SIMD intrinsics per
// key, and a bit-reversal permutation. Every result is exact, so every one is compared with the
// host's exactly.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "program_check.cuh"

constexpr int digits = 16;
// Spelled as libraries spell it, so that a macro can carry it.
#define UNROLL_FULLY _Pragma("unroll")
constexpr int block = 256;

__device__ unsigned lanes_below() {
  return (1u << (threadIdx.x % 32)) - 1;
}

__global__ void digit_histogram(const unsigned* keys, unsigned* histogram, int n, int shift) {
  __shared__ unsigned counts[digits];
  if (threadIdx.x < digits) counts[threadIdx.x] = 0;
  __syncthreads();
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const bool present = i < n;
  const unsigned digit = present ? (keys[i] >> shift) & (digits - 1) : 0;
  const unsigned voters = __ballot_sync(0xffffffffu, present);
  unsigned peers = voters;
#pragma unroll
  for (int bit = 0; bit < 4; ++bit) {
    const unsigned set = __ballot_sync(0xffffffffu, present && ((digit >> bit) & 1));
    peers &= ((digit >> bit) & 1) ? set : ~set;
  }
  if (present && (peers & lanes_below()) == 0) atomicAdd(&counts[digit], __popc(peers));
  __syncthreads();
  if (threadIdx.x < digits) atomicAdd(&histogram[threadIdx.x], counts[threadIdx.x]);
}

// Keeps the keys whose low byte is below `limit`, in order, at the start of the block's slice of
// `out`; kept[block] is how many.
__global__ void compact_block(const unsigned* keys, unsigned* out, int* kept, int n,
                              unsigned limit) {
  __shared__ int warp_totals[block / 32];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  const int flag = i < n && (keys[i] & 0xffu) < limit;
  int scan = flag;
#pragma unroll
  for (int d = 1; d < 32; d *= 2) {
    const int up = __shfl_up_sync(0xffffffffu, scan, d);
    if (lane >= d) scan += up;
  }
  if (lane == 31) warp_totals[warp] = scan;
  __syncthreads();
  if (warp == 0) {
    int total = lane < block / 32 ? warp_totals[lane] : 0;
    UNROLL_FULLY
    for (int d = 1; d < 32; d *= 2) {
      const int up = __shfl_up_sync(0xffffffffu, total, d);
      if (lane >= d) total += up;
    }
    if (lane < block / 32) warp_totals[lane] = total;
  }
  __syncthreads();
  const int before = (warp > 0 ? warp_totals[warp - 1] : 0) + scan - flag;
  if (flag) out[blockIdx.x * blockDim.x + before] = keys[i];
  if (threadIdx.x == blockDim.x - 1) kept[blockIdx.x] = warp_totals[block / 32 - 1];
}

__device__ float atomic_max_float(float* address, float value) {
  int* bits = reinterpret_cast<int*>(address);
  // The first read is atomic too: a plain one races with other blocks' exchanges, which a GPU
  // tolerates but a CPU's memory model does not.
  int old = atomicAdd(bits, 0);
  while (__int_as_float(old) < value) {
    const int seen = atomicCAS(bits, old, __float_as_int(value));
    if (seen == old) break;
    old = seen;
  }
  return __int_as_float(old);
}

struct bit_facts {
  unsigned brev, clz, ffs, popc;
  unsigned long long brevll;
  unsigned clzll, ffsll, popcll;
  unsigned odd_lanes;  // __popc(__activemask()) inside the branch odd keys take, else 0
  unsigned low_bytes;  // bytes of the key below 0x40
  unsigned sad;        // sum of byte differences from its neighbour key
  unsigned max_bytes;  // bytewise maximum with its neighbour
};

__global__ void per_key(const unsigned* keys, const float* values, bit_facts* facts,
                        unsigned long long* sum, float* max, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const unsigned k = keys[i];
  const unsigned long long wide = (static_cast<unsigned long long>(k) << 29) ^ (k >> 3);
  bit_facts f;
  f.brev = __brev(k);
  f.clz = __clz(static_cast<int>(k));
  f.ffs = __ffs(static_cast<int>(k));
  f.popc = __popc(k);
  f.brevll = __brevll(wide);
  f.clzll = __clzll(static_cast<long long>(wide));
  f.ffsll = __ffsll(static_cast<long long>(wide));
  f.popcll = __popcll(wide);
  f.odd_lanes = 0;
  if (k & 1) f.odd_lanes = __popc(__activemask());
  const unsigned neighbour = keys[(i ^ 1) < n ? i ^ 1 : i];
  f.low_bytes = __popc(__vcmpltu4(k, 0x40404040u)) / 8;
  f.sad = __vsadu4(k, neighbour);
  f.max_bytes = __vmaxu4(k, neighbour);
  facts[i] = f;
  atomicAdd(sum, static_cast<unsigned long long>(k) * 4099u);
  atomic_max_float(max, values[i]);
}

// Element i goes to the index with its low `log2n` bits reversed.
__global__ void bit_reverse(const unsigned* in, unsigned* out, int log2n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < (1u << log2n)) out[__brev(i) >> (32 - log2n)] = in[i];
}

static unsigned host_brev(unsigned x) {
  unsigned r = 0;
  for (int b = 0; b < 32; ++b)
    r |= ((x >> b) & 1u) << (31 - b);
  return r;
}

int main() {
  require_device("radix_digits");
  mismatches bad{"radix_digits"};
  const int log2n = 16;
  const int n = (1 << log2n) - 37;  // a partial last warp and block
  std::vector<unsigned> keys(n);
  std::vector<float> values(n);
  unsigned state = 2024u;
  for (int i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    keys[i] = state ^ (state >> 13);
    values[i] = static_cast<float>(static_cast<int>(state >> 9) - (1 << 22)) * 0.001f;
  }
  keys[0] = 0;
  keys[1] = 0xffffffffu;
  keys[2] = 0x80000000u;
  keys[3] = 1;
  const int blocks = (n + block - 1) / block;
  unsigned *d_keys, *d_hist, *d_out;
  int* d_kept;
  float *d_values, *d_max;
  bit_facts* d_facts;
  unsigned long long* d_sum;
  CHECK(cudaMalloc(&d_keys, n * sizeof(unsigned)));
  CHECK(cudaMalloc(&d_hist, digits * sizeof(unsigned)));
  CHECK(cudaMalloc(&d_out, (1 << log2n) * sizeof(unsigned)));
  CHECK(cudaMalloc(&d_kept, blocks * sizeof(int)));
  CHECK(cudaMalloc(&d_values, n * sizeof(float)));
  CHECK(cudaMalloc(&d_max, sizeof(float)));
  CHECK(cudaMalloc(&d_facts, n * sizeof(bit_facts)));
  CHECK(cudaMalloc(&d_sum, sizeof(unsigned long long)));
  CHECK(cudaMemcpy(d_keys, keys.data(), n * sizeof(unsigned), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_values, values.data(), n * sizeof(float), cudaMemcpyHostToDevice));

  for (int shift = 0; shift < 32; shift += 4) {
    CHECK(cudaMemset(d_hist, 0, digits * sizeof(unsigned)));
    digit_histogram<<<blocks, block>>>(d_keys, d_hist, n, shift);
    CHECK(cudaGetLastError());
    std::vector<unsigned> got(digits), want(digits, 0);
    CHECK(cudaMemcpy(got.data(), d_hist, digits * sizeof(unsigned), cudaMemcpyDeviceToHost));
    for (unsigned k : keys)
      ++want[(k >> shift) & (digits - 1)];
    for (int d = 0; d < digits; ++d)
      bad.expect(got[d] == want[d], "digit %d at shift %d: %u keys, expected %u", d, shift, got[d],
                 want[d]);
  }

  const unsigned limit = 77;
  compact_block<<<blocks, block>>>(d_keys, d_out, d_kept, n, limit);
  CHECK(cudaGetLastError());
  std::vector<unsigned> out(blocks * block);
  std::vector<int> kept(blocks);
  CHECK(cudaMemcpy(out.data(), d_out, blocks * block * sizeof(unsigned), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(kept.data(), d_kept, blocks * sizeof(int), cudaMemcpyDeviceToHost));
  for (int b = 0; b < blocks; ++b) {
    std::vector<unsigned> want;
    for (int i = b * block; i < std::min(n, (b + 1) * block); ++i)
      if ((keys[i] & 0xffu) < limit) want.push_back(keys[i]);
    bool same = kept[b] == static_cast<int>(want.size());
    for (std::size_t j = 0; same && j < want.size(); ++j)
      same = out[b * block + j] == want[j];
    bad.expect(same, "block %d: kept %d keys, expected %zu in order", b, kept[b], want.size());
  }

  const float lowest = -3.0e38f;
  CHECK(cudaMemset(d_sum, 0, sizeof(unsigned long long)));
  CHECK(cudaMemcpy(d_max, &lowest, sizeof(float), cudaMemcpyHostToDevice));
  per_key<<<blocks, block>>>(d_keys, d_values, d_facts, d_sum, d_max, n);
  CHECK(cudaGetLastError());
  std::vector<bit_facts> facts(n);
  unsigned long long sum = 0;
  float max = 0;
  CHECK(cudaMemcpy(facts.data(), d_facts, n * sizeof(bit_facts), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(&sum, d_sum, sizeof sum, cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(&max, d_max, sizeof max, cudaMemcpyDeviceToHost));
  unsigned long long want_sum = 0;
  for (unsigned k : keys)
    want_sum += static_cast<unsigned long long>(k) * 4099u;
  bad.expect(sum == want_sum, "64-bit sum %llu, expected %llu", sum, want_sum);
  const float want_max = *std::max_element(values.begin(), values.end());
  bad.expect(max == want_max, "float maximum %.9g, expected %.9g", max, want_max);
  for (int i = 0; i < n; ++i) {
    const unsigned k = keys[i];
    const unsigned long long wide = (static_cast<unsigned long long>(k) << 29) ^ (k >> 3);
    const unsigned long long wide_rev =
        static_cast<unsigned long long>(host_brev(static_cast<unsigned>(wide))) << 32 |
        host_brev(static_cast<unsigned>(wide >> 32));
    unsigned odd = 0;
    if (k & 1)
      for (int j = i - i % 32; j < std::min(n, i - i % 32 + 32); ++j)
        odd += keys[j] & 1;
    const bit_facts& f = facts[i];
    bad.expect(f.brev == host_brev(k) && f.clz == (k ? __builtin_clz(k) : 32u) &&
                   f.ffs == static_cast<unsigned>(__builtin_ffs(static_cast<int>(k))) &&
                   f.popc == static_cast<unsigned>(__builtin_popcount(k)),
               "key %08x: brev %08x clz %u ffs %u popc %u", k, f.brev, f.clz, f.ffs, f.popc);
    bad.expect(
        f.brevll == wide_rev && f.clzll == (wide ? __builtin_clzll(wide) : 64u) &&
            f.ffsll == static_cast<unsigned>(__builtin_ffsll(static_cast<long long>(wide))) &&
            f.popcll == static_cast<unsigned>(__builtin_popcountll(wide)),
        "%016llx: brevll %016llx clzll %u ffsll %u popcll %u", wide, f.brevll, f.clzll, f.ffsll,
        f.popcll);
    const unsigned neighbour = keys[(i ^ 1) < n ? i ^ 1 : i];
    unsigned low = 0, sad = 0, max_bytes = 0;
    for (int at = 0; at < 32; at += 8) {
      const unsigned x = (k >> at) & 0xffu, y = (neighbour >> at) & 0xffu;
      low += x < 0x40u;
      sad += x > y ? x - y : y - x;
      max_bytes |= std::max(x, y) << at;
    }
    bad.expect(f.low_bytes == low && f.sad == sad && f.max_bytes == max_bytes,
               "key %08x, neighbour %08x: %u low bytes, sad %u, max %08x", k, neighbour,
               f.low_bytes, f.sad, f.max_bytes);
    bad.expect(f.odd_lanes == odd, "key %d: %u lanes active in the odd branch, expected %u", i,
               f.odd_lanes, odd);
  }

  std::vector<unsigned> in(1 << log2n);
  for (int i = 0; i < (1 << log2n); ++i)
    in[i] = static_cast<unsigned>(i) * 2654435761u;
  unsigned* d_in;
  CHECK(cudaMalloc(&d_in, in.size() * sizeof(unsigned)));
  CHECK(cudaMemcpy(d_in, in.data(), in.size() * sizeof(unsigned), cudaMemcpyHostToDevice));
  bit_reverse<<<(1 << log2n) / block, block>>>(d_in, d_out, log2n);
  CHECK(cudaGetLastError());
  std::vector<unsigned> reversed(1 << log2n);
  CHECK(cudaMemcpy(reversed.data(), d_out, reversed.size() * sizeof(unsigned),
                   cudaMemcpyDeviceToHost));
  for (unsigned i = 0; i < (1u << log2n); ++i) {
    const unsigned to = host_brev(i) >> (32 - log2n);
    bad.expect(reversed[to] == in[i], "element %u at %u: %u, expected %u", i, to, reversed[to],
               in[i]);
  }
  for (void* p :
       {static_cast<void*>(d_keys), static_cast<void*>(d_hist), static_cast<void*>(d_out),
        static_cast<void*>(d_kept), static_cast<void*>(d_values), static_cast<void*>(d_max),
        static_cast<void*>(d_facts), static_cast<void*>(d_sum), static_cast<void*>(d_in)})
    CHECK(cudaFree(p));
  return bad.finish();
}
