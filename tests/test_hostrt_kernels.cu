// Kernels written as CUDA programmers write them (shared memory, barriers, warp functions,
// atomics, 2-D grids), checked against serial references on whichever backend is built, and
// the launches a GPU refuses.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "support/device_buffer.hpp"
#include "support/support.hpp"

#if defined(RAVUZAV_BACKEND_HOST)
#include <cfenv>
#include <string>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif
#endif

namespace {

using ravuzav::test::device_buffer;

std::vector<int> random_ints(std::size_t n, int lo, int hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<int> v(n);
  for (int& x : v)
    x = dist(gen);
  return v;
}

constexpr int max_block = 1024;

__global__ void block_sum_kf(const int* in, int n, int* out) {
  __shared__ int partial[max_block];
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  partial[t] = i < static_cast<unsigned>(n) ? in[i] : 0;
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = partial[0];
}

TEST(ClassicKernels, BlockTreeReductionInSharedMemory) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    int nblocks, nthreads, n;
  };
  const Case cases[] = {{1, 1, 1},         {1, 2, 2},       {3, 32, 90},
                        {256, 256, 65536}, {7, 1024, 7000}, {300, 64, 19000}};
  for (const Case& c : cases) {
    const std::vector<int> in = random_ints(std::size_t(c.n), -1000, 1000, 7u + c.nthreads);
    device_buffer<int> din(in), dout(std::size_t(c.nblocks), -1);
    ravuzav::launch(block_sum_kf, c.nblocks, c.nthreads, din.ptr, c.n, dout.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int> got = dout.get();
    int wrong = 0;
    for (int b = 0; b < c.nblocks; ++b) {
      const int first = std::min(c.n, b * c.nthreads), last = std::min(c.n, first + c.nthreads);
      wrong += got[b] != std::accumulate(in.begin() + first, in.begin() + last, 0);
    }
    EXPECT_EQ(wrong, 0) << c.nblocks << "x" << c.nthreads;
  }
}

constexpr int tile = 32, tile_rows = 8;

__global__ void transpose_kf(const float* in, float* out, int width, int height) {
  __shared__ float block_tile[tile][tile + 1];
  int x = blockIdx.x * tile + threadIdx.x;
  int y = blockIdx.y * tile + threadIdx.y;
  for (int j = 0; j < tile; j += tile_rows)
    if (x < width && y + j < height)
      block_tile[threadIdx.y + j][threadIdx.x] = in[(y + j) * width + x];
  __syncthreads();
  x = blockIdx.y * tile + threadIdx.x;
  y = blockIdx.x * tile + threadIdx.y;
  for (int j = 0; j < tile; j += tile_rows)
    if (x < height && y + j < width)
      out[(y + j) * height + x] = block_tile[threadIdx.x][threadIdx.y + j];
}

TEST(ClassicKernels, TiledTransposeOnATwoDimensionalGrid) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    int width, height;
  };
  const Case cases[] = {{1, 1}, {33, 70}, {256, 128}, {100, 1}, {1, 65}};
  for (const Case& c : cases) {
    std::vector<float> in(std::size_t(c.width) * c.height);
    std::iota(in.begin(), in.end(), 0.5f);
    device_buffer<float> din(in), dout(in.size(), -1.0f);
    const dim3 grid((c.width + tile - 1) / tile, (c.height + tile - 1) / tile);
    ravuzav::launch(transpose_kf, grid, dim3(tile, tile_rows), din.ptr, dout.ptr, c.width,
                    c.height);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> got = dout.get();
    int wrong = 0;
    for (int r = 0; r < c.height; ++r)
      for (int col = 0; col < c.width; ++col)
        wrong += got[std::size_t(col) * c.height + r] != in[std::size_t(r) * c.width + col];
    EXPECT_EQ(wrong, 0) << c.width << "x" << c.height;
  }
}

constexpr int bins = 256;

__global__ void histogram_kf(const unsigned char* data, int n, unsigned* counts) {
  __shared__ unsigned local[bins];
  for (int b = threadIdx.x; b < bins; b += blockDim.x)
    local[b] = 0;
  __syncthreads();
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    atomicAdd(&local[data[i]], 1u);
  __syncthreads();
  for (int b = threadIdx.x; b < bins; b += blockDim.x)
    atomicAdd(&counts[b], local[b]);
}

TEST(ClassicKernels, HistogramWithAtomicsFromManyBlocks) {
  RAVUZAV_REQUIRE_DEVICE();
  const int n = 1 << 20;
  std::vector<unsigned char> data(n);
  std::mt19937 gen(3);
  for (unsigned char& d : data)
    d = static_cast<unsigned char>(gen() % 7 == 0 ? 42 : gen());  // one crowded bin
  std::vector<unsigned> want(bins, 0);
  for (unsigned char d : data)
    ++want[d];
  device_buffer<unsigned char> ddata(data);
  device_buffer<unsigned> dcounts(std::size_t(bins), 0u);
  ravuzav::launch(histogram_kf, 120, 128, ddata.ptr, n, dcounts.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(dcounts.get(), want);
}

// Every atomic from every thread of a grid at once; the final values are independent of order,
// and the counters' returned values each occur a known number of times.
__global__ void atomics_kf(int* ints, unsigned* words, unsigned long long* wide, float* f,
                           double* d, unsigned* incs, unsigned* decs) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(&ints[0], 2);
  atomicSub(&ints[1], 3);
  atomicMin(&ints[2], -i);
  atomicMax(&ints[3], i);
  atomicExch(&ints[4], 7);
  atomicOr(&words[0], 1u << (i % 32));
  atomicXor(&words[1], 1u << (i % 32));
  atomicAnd(&words[2], ~(1u << (i % 29)));
  atomicAdd(&words[3], 1u);
  atomicMin(&words[4], static_cast<unsigned>(i) + 5u);
  atomicAdd(&wide[0], 1ull << 33);
  atomicMax(&wide[1], static_cast<unsigned long long>(i) << 40);
  atomicAdd(&f[0], 0.5f);
  atomicAdd(&d[0], 0.25);
  incs[i] = atomicInc(&words[5], 9u);
  decs[i] = atomicDec(&words[6], 4u);
  // A lock built on atomicCAS and atomicExch guards a plain counter.
  while (atomicCAS(&ints[5], 0, 1) != 0) {
  }
  __threadfence();
  ints[6] += 1;
  __threadfence();
  atomicExch(&ints[5], 0);
}

TEST(ClassicKernels, AtomicsAreExactAcrossBlocksAndFollowCudasRules) {
  RAVUZAV_REQUIRE_DEVICE();
  const int nblocks = 64, nthreads = 160, n = nblocks * nthreads;  // n is a multiple of 10 and 5
  device_buffer<int> ints(std::vector<int>{0, 0, 0, 0, 0, 0, 0});
  device_buffer<unsigned> words(std::vector<unsigned>{0u, 0u, ~0u, 0u, ~0u, 0u, 0u});
  device_buffer<unsigned long long> wide(std::size_t(2), 0ull);
  device_buffer<float> f(std::size_t(1), 0.0f);
  device_buffer<double> d(std::size_t(1), 0.0);
  device_buffer<unsigned> incs(std::size_t(n), 0u), decs(std::size_t(n), 0u);
  ravuzav::launch(atomics_kf, nblocks, nthreads, ints.ptr, words.ptr, wide.ptr, f.ptr, d.ptr,
                  incs.ptr, decs.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(ints.get(), (std::vector<int>{2 * n, -3 * n, -(n - 1), n - 1, 7, 0, n}));
  // n is even, so every xor bit is toggled an even number of times.
  EXPECT_EQ(words.get(), (std::vector<unsigned>{~0u, 0u, 0xe0000000u, unsigned(n), 5u,
                                                unsigned(n % 10), unsigned(4 - (n - 1) % 5)}));
  EXPECT_EQ(wide.get(), (std::vector<unsigned long long>{
                            (1ull << 33) * n, static_cast<unsigned long long>(n - 1) << 40}));
  EXPECT_EQ(f.get()[0], 0.5f * n);
  EXPECT_EQ(d.get()[0], 0.25 * n);
  // atomicInc(…, 9) counts 0 .. 9 and wraps; atomicDec(…, 4) from 0 wraps to 4 and counts down.
  std::vector<int> inc_seen(10, 0), dec_seen(5, 0);
  for (unsigned v : incs.get())
    if (v < 10) ++inc_seen[v];
  for (unsigned v : decs.get())
    if (v < 5) ++dec_seen[v];
  EXPECT_EQ(inc_seen, std::vector<int>(10, n / 10));
  EXPECT_EQ(dec_seen, std::vector<int>(5, n / 5));
}

__global__ void block_reverse_kf(int* data, int per_thread) {
  RAVUZAV_DYNAMIC_SHARED(int, staged);
  const int span = blockDim.x * per_thread;
  int* mine = data + blockIdx.x * span;
  for (int j = 0; j < per_thread; ++j)
    staged[threadIdx.x * per_thread + j] = mine[threadIdx.x * per_thread + j];
  __syncthreads();
  for (int j = 0; j < per_thread; ++j)
    mine[threadIdx.x * per_thread + j] = staged[span - 1 - (threadIdx.x * per_thread + j)];
}

TEST(ClassicKernels, BlockReverseWithDynamicSharedMemory) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    unsigned nblocks, nthreads;
    int per_thread;
  };
  // The last case takes 64 KiB, more than a launch may ask for without the kernel's attribute.
  const Case cases[] = {{1, 1, 1}, {5, 96, 1}, {3, 1024, 3}, {2, 1024, 16}};
  ASSERT_EQ(cudaFuncSetAttribute(block_reverse_kf, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 64 * 1024),
            cudaSuccess);
  for (const Case& c : cases) {
    const std::size_t span = std::size_t(c.nthreads) * c.per_thread;
    std::vector<int> in(span * c.nblocks);
    std::iota(in.begin(), in.end(), 1);
    device_buffer<int> data(in);
    cudaLaunchConfig_t config = {};
    config.gridDim = dim3(c.nblocks);
    config.blockDim = dim3(c.nthreads);
    config.dynamicSmemBytes = span * sizeof(int);
    ASSERT_EQ(cudaLaunchKernelEx(&config, block_reverse_kf, data.ptr, c.per_thread), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<int> want = in;
    for (unsigned b = 0; b < c.nblocks; ++b)
      std::reverse(want.begin() + b * span, want.begin() + (b + 1) * span);
    EXPECT_EQ(data.get(), want) << c.nblocks << "x" << c.nthreads << "x" << c.per_thread;
  }
}

// A block's sum: each warp reduces with shuffles, then the first warp reduces the warps' sums.
__device__ int warp_sum(int v) {
  for (int offset = warpSize / 2; offset > 0; offset /= 2)
    v += __shfl_down_sync(0xffffffffu, v, offset);
  return v;
}

__global__ void warp_reduce_kf(const int* in, int* out) {
  __shared__ int warp_sums[max_block / 32];
  const int lane = threadIdx.x % warpSize, warp = threadIdx.x / warpSize;
  const int v = warp_sum(in[blockIdx.x * blockDim.x + threadIdx.x]);
  if (lane == 0) warp_sums[warp] = v;
  __syncthreads();
  if (warp == 0) {
    const int nwarps = blockDim.x / warpSize;
    const int total = warp_sum(lane < nwarps ? warp_sums[lane] : 0);
    if (lane == 0) out[blockIdx.x] = total;
  }
}

TEST(ClassicKernels, WarpShuffleReduction) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    int nblocks, nthreads;
  };
  const Case cases[] = {{1, 32}, {4, 64}, {64, 1024}, {33, 96}};
  for (const Case& c : cases) {
    const std::vector<int> in =
        random_ints(std::size_t(c.nblocks) * c.nthreads, -50000, 50000, 11u + c.nblocks);
    device_buffer<int> din(in), dout(std::size_t(c.nblocks), -1);
    ravuzav::launch(warp_reduce_kf, c.nblocks, c.nthreads, din.ptr, dout.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<int> want(std::size_t(c.nblocks));
    for (int b = 0; b < c.nblocks; ++b)
      want[b] = std::accumulate(in.begin() + b * c.nthreads, in.begin() + (b + 1) * c.nthreads, 0);
    EXPECT_EQ(dout.get(), want) << c.nblocks << "x" << c.nthreads;
  }
}

// Each lane records what every warp function gives it, on blocks whose warps are full or not.
constexpr int warp_results = 9;

__global__ void warp_functions_kf(int* out) {
  const int t = threadIdx.x, lane = t % warpSize;
  const int v = 100 * blockIdx.x + t;
  int* mine = out + (blockIdx.x * blockDim.x + t) * warp_results;
  mine[0] = __shfl_sync(0xffffffffu, v, 5);
  mine[1] = __shfl_sync(0xffffffffu, v, lane + 3, 8);
  mine[2] = __shfl_up_sync(0xffffffffu, v, 3, 8);
  mine[3] = __shfl_down_sync(0xffffffffu, v, 2, 16);
  mine[4] = __shfl_xor_sync(0xffffffffu, v, 5, 16);
  mine[5] = static_cast<int>(__ballot_sync(0xffffffffu, lane % 3 == 0));
  mine[6] = __any_sync(0xffffffffu, lane == 7) + 2 * __all_sync(0xffffffffu, lane < 40) +
            4 * __all_sync(0xffffffffu, lane != 4);
  mine[7] = static_cast<int>(__shfl_xor_sync(0xffffffffu, 0.5 * v, 1) * 2);
  // Only the even lanes take part: the odd ones neither meet nor are waited for.
  mine[8] = -1;
  if (lane % 2 == 0) mine[8] = __shfl_down_sync(0x55555555u, v, 2);
  __syncwarp();
}

TEST(ClassicKernels, WarpFunctionsFollowCudasLaneRules) {
  RAVUZAV_REQUIRE_DEVICE();
  const int nblocks = 2, nthreads = 64;
  device_buffer<int> dout(std::size_t(nblocks) * nthreads * warp_results, 0);
  ravuzav::launch(warp_functions_kf, nblocks, nthreads, dout.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = dout.get();
  for (int b = 0; b < nblocks; ++b) {
    for (int t = 0; t < nthreads; ++t) {
      const int lane = t % 32, first = t - lane;
      auto value = [&](int l) { return 100 * b + first + l; };
      const int seg8 = lane & ~7;
      const int want[warp_results] = {
          value(5),
          value(seg8 + ((lane + 3) & 7)),
          (lane & 7) < 3 ? value(lane) : value(lane - 3),
          (lane & 15) + 2 >= 16 ? value(lane) : value(lane + 2),
          value(lane ^ 5),
          static_cast<int>(0x49249249u),
          1 + 2 + 0,
          value(lane ^ 1),
          lane % 2 != 0 ? -1 : (lane + 2 < 32 ? value(lane + 2) : value(lane)),
      };
      for (int k = 0; k < warp_results; ++k)
        EXPECT_EQ(got[(std::size_t(b) * nthreads + t) * warp_results + k], want[k])
            << "block " << b << " thread " << t << " result " << k;
    }
  }
}

// What __activemask names in each case: the lanes that reach the same call together, never
// lanes that took another branch or exited.
enum activemask_case { all_lanes, odd_lanes, both_branches, after_early_exit, after_barrier };

__global__ void activemask_kf(int which, unsigned* out) {
  const unsigned t = threadIdx.x, lane = t % warpSize;
  out[t] = 0;
  switch (which) {
    case all_lanes:
      out[t] = __activemask();
      break;
    case odd_lanes:
      if (lane % 2 == 1) out[t] = __activemask();
      break;
    case both_branches:
      // The branches differ after the call, so no compiler merges them into one call.
      if (lane < 5)
        out[t] = __activemask();
      else
        out[t] = ~__activemask();
      break;
    case after_early_exit:
      if (t >= 40) return;
      out[t] = __activemask();
      break;
    case after_barrier:
      __syncthreads();
      if (lane % 2 == 1) out[t] = __activemask();
      break;
  }
}

TEST(ClassicKernels, ActivemaskNamesTheLanesThatReachItTogether) {
  RAVUZAV_REQUIRE_DEVICE();
  for (int nthreads : {64, 48}) {
    for (int which : {all_lanes, odd_lanes, both_branches, after_early_exit, after_barrier}) {
      device_buffer<unsigned> dout(std::size_t(nthreads), 0);
      ravuzav::launch(activemask_kf, 1, nthreads, which, dout.ptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const std::vector<unsigned> got = dout.get();
      for (int t = 0; t < nthreads; ++t) {
        const unsigned lane = t % 32, first = t - lane;
        const unsigned left = std::min(40u, static_cast<unsigned>(nthreads)) - first;
        const unsigned present = nthreads - first >= 32 ? ~0u : (1u << (nthreads - first)) - 1;
        unsigned want = present;
        if (which == odd_lanes || which == after_barrier)
          want = lane % 2 ? present & 0xaaaaaaaau : 0;
        if (which == both_branches) want = lane < 5 ? 0x1fu : present & ~0x1fu;
        const unsigned g = which == both_branches && lane >= 5 ? ~got[t] : got[t];
        if (which == after_early_exit) want = t >= 40 ? 0 : left >= 32 ? ~0u : (1u << left) - 1;
#if defined(RAVUZAV_BACKEND_HOST)
        EXPECT_EQ(g, want) << "case " << which << ", " << nthreads << " threads, thread " << t;
#else
        // A GPU may split a branch's lanes further; it never names a lane outside it.
        EXPECT_EQ(g & ~want, 0u) << "case " << which << ", thread " << t;
        if (want != 0) EXPECT_NE(g & (1u << lane), 0u) << "case " << which << ", thread " << t;
#endif
      }
    }
  }
}

__global__ void block_votes_kf(const int* in, int threshold, int* out) {
  const int p = in[blockIdx.x * blockDim.x + threadIdx.x] > threshold;
  const int count = __syncthreads_count(p);
  const int all = __syncthreads_and(p);
  const int any = __syncthreads_or(p);
  if (threadIdx.x == blockDim.x - 1) {
    out[3 * blockIdx.x] = count;
    out[3 * blockIdx.x + 1] = all;
    out[3 * blockIdx.x + 2] = any;
  }
}

TEST(ClassicKernels, SyncthreadsCountAndAndOr) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    int nthreads, threshold;
  };
  // Thresholds under, inside and over the data's range, for all, some and no predicates true.
  const Case cases[] = {{1, 50}, {256, -1}, {256, 50}, {1000, 100}, {1024, 99}};
  const int nblocks = 9;
  for (const Case& c : cases) {
    const std::vector<int> in = random_ints(std::size_t(nblocks) * c.nthreads, 0, 99, 5u);
    device_buffer<int> din(in), dout(std::size_t(3 * nblocks), -1);
    ravuzav::launch(block_votes_kf, nblocks, c.nthreads, din.ptr, c.threshold, dout.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<int> want;
    for (int b = 0; b < nblocks; ++b) {
      const int count = static_cast<int>(std::count_if(in.begin() + b * c.nthreads,
                                                       in.begin() + (b + 1) * c.nthreads,
                                                       [&](int x) { return x > c.threshold; }));
      want.insert(want.end(), {count, count == c.nthreads, count > 0});
    }
    EXPECT_EQ(dout.get(), want) << c.nthreads << " threads over " << c.threshold;
  }
}

__global__ void mark_kf(int* hits) {
  atomicAdd(&hits[0], 1);
}

TEST(LaunchLimits, ConfigurationsOverTheLimitsLaunchNothing) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    dim3 grid, block;
    bool valid;
  };
  const Case cases[] = {
      {dim3(1), dim3(1024), true},          {dim3(1), dim3(1025), false},
      {dim3(1), dim3(1, 1024), true},       {dim3(1), dim3(1, 1025), false},
      {dim3(1), dim3(1, 1, 64), true},      {dim3(1), dim3(1, 1, 65), false},
      {dim3(1), dim3(32, 32, 2), false},    {dim3(1), dim3(0), false},
      {dim3(2, 3, 4), dim3(4, 4, 4), true}, {dim3(1, 65535), dim3(1), true},
      {dim3(1, 65536), dim3(1), false},     {dim3(1, 1, 65536), dim3(1), false},
      {dim3(0x80000000u), dim3(1), false},  {dim3(0, 1), dim3(1), false},
  };
  for (const Case& c : cases) {
    device_buffer<int> hits(std::size_t(1), 0);
    ravuzav::launch(mark_kf, c.grid, c.block, hits.ptr);
    const cudaError_t launched = cudaGetLastError();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const long long threads =
        static_cast<long long>(c.grid.x) * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
    EXPECT_EQ(launched, c.valid ? cudaSuccess : cudaErrorInvalidConfiguration)
        << c.grid.x << "," << c.grid.y << "," << c.grid.z << " x " << c.block.x << "," << c.block.y
        << "," << c.block.z;
    EXPECT_EQ(hits.get()[0], c.valid ? threads : 0);
  }
}

__global__ void shared_fill_kf(int* out) {
  RAVUZAV_DYNAMIC_SHARED(int, staged);
  staged[threadIdx.x] = 1;
  __syncthreads();
  out[threadIdx.x] = staged[threadIdx.x];
}

TEST(LaunchLimits, SharedMemoryOverTheDefaultNeedsTheKernelsAttribute) {
  RAVUZAV_REQUIRE_DEVICE();
  device_buffer<int> out(std::size_t(32), 0);
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(1);
  config.blockDim = dim3(32);
  config.dynamicSmemBytes = 48 * 1024;
  EXPECT_EQ(cudaLaunchKernelEx(&config, shared_fill_kf, out.ptr), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  config.dynamicSmemBytes = 48 * 1024 + 1;
  EXPECT_EQ(cudaLaunchKernelEx(&config, shared_fill_kf, out.ptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(
      cudaFuncSetAttribute(shared_fill_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 1 << 30),
      cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(out.get(), std::vector<int>(32, 1));  // only the first launch ran

  ASSERT_EQ(
      cudaFuncSetAttribute(shared_fill_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024),
      cudaSuccess);
  EXPECT_EQ(cudaLaunchKernelEx(&config, shared_fill_kf, out.ptr), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  config.dynamicSmemBytes = 64 * 1024 + 1;
  EXPECT_EQ(cudaLaunchKernelEx(&config, shared_fill_kf, out.ptr), cudaErrorInvalidValue);
  cudaGetLastError();
}

#if defined(RAVUZAV_BACKEND_HOST)
namespace rt = ravuzav::hostrt;

// Blocks whose threads cannot all meet. Each thread holds heap memory across the barrier, so
// AddressSanitizer's leak check shows whether the stranded threads were unwound.
enum class stranding {
  early_exit,
  uneven_barriers,
  exited_lane,
  upper_lanes_wait,
  lane_outside_mask,
  warp_and_block
};

__global__ void stranded_kf(int* arrived, stranding how) {
  std::vector<int> held(16, 1);
  const unsigned t = threadIdx.x, lane = t % 32;
  switch (how) {
    case stranding::early_exit:
      if (t == 3) return;
      __syncthreads();
      break;
    case stranding::uneven_barriers:
      __syncthreads();
      if (t % 2 == 1) __syncthreads();
      break;
    case stranding::exited_lane:
      if (lane == 31) return;
      held[0] += __shfl_down_sync(0xffffffffu, held[0], 1);
      break;
    case stranding::upper_lanes_wait:
      if (lane < 16) return;
      held[0] += __shfl_sync(0xffffffffu, held[0], 0);
      break;
    case stranding::lane_outside_mask:
      held[0] += __shfl_sync(0x1u, held[0], 0);
      break;
    case stranding::warp_and_block:
      if (t < 16)
        __syncwarp();
      else
        __syncthreads();
      break;
  }
  atomicAdd(arrived, held[0]);
}

TEST(BlocksThatCannotMeet, FailTheLaunchAtTheNextSynchronisationAndReleaseTheirFibers) {
  struct Case {
    stranding how;
    int passed;  // what the threads that got past every meeting of theirs added
  };
  // Three blocks each: the even threads pass the uneven barriers, lane 0 meets alone.
  const Case cases[] = {{stranding::early_exit, 0},
                        {stranding::uneven_barriers, 3 * 32},
                        {stranding::exited_lane, 0},
                        {stranding::upper_lanes_wait, 0},
                        {stranding::lane_outside_mask, 3 * 2},
                        {stranding::warp_and_block, 0}};
  for (const Case& c : cases) {
    device_buffer<int> arrived(std::size_t(1), 0);
    ravuzav::launch(stranded_kf, 3, 64, arrived.ptr, c.how);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << int(c.how);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << int(c.how);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(arrived.get()[0], c.passed) << int(c.how);
  }
  // The workers' fibers are free again and nothing of the stranded meetings is left: blocks
  // that meet still run, whichever worker had a stranded block.
  const std::vector<int> in = random_ints(64 * 1024, -9, 9, 1u);
  device_buffer<int> din(in), sums(std::size_t(64), 0), warp_sums(std::size_t(64), 0);
  ravuzav::launch(block_sum_kf, 64, 1024, din.ptr, 64 * 1024, sums.ptr);
  ravuzav::launch(warp_reduce_kf, 64, 1024, din.ptr, warp_sums.ptr);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> want(64);
  for (int b = 0; b < 64; ++b)
    want[b] = std::accumulate(in.begin() + b * 1024, in.begin() + (b + 1) * 1024, 0);
  EXPECT_EQ(sums.get(), want);
  EXPECT_EQ(warp_sums.get(), want);
}

// The order of a block's float additions is the order its threads arrive in.
__global__ void arrival_order_sum_kf(const float* in, float* out) {
  __shared__ float sum;
  if (threadIdx.x == 0) sum = 0.0f;
  __syncthreads();
  atomicAdd(&sum, in[blockIdx.x * blockDim.x + threadIdx.x]);
  for (int k = 0; k < 3; ++k) {
    __syncthreads();
    atomicAdd(&sum, __shfl_xor_sync(0xffffffffu, sum, k + 1) * 1e-3f);
  }
  __syncthreads();
  if (threadIdx.x == 0) out[blockIdx.x] = sum;
}

TEST(BlocksThatMeet, ResultsAreBitIdenticalWithOneTwoAndAllWorkers) {
  // Enough blocks that the runner spreads them over workers.
  const int nblocks = 80, nthreads = 64;
  std::vector<float> in(std::size_t(nblocks) * nthreads);
  std::mt19937 gen(9);
  for (float& x : in)
    x = std::uniform_real_distribution<float>(-1e4f, 1e4f)(gen);
  device_buffer<float> din(in);
  std::vector<std::vector<float>> results;
  for (int workers : {1, 2, 0}) {
    rt::set_worker_count(workers);
    device_buffer<float> dout(std::size_t(nblocks), 0.0f);
    ravuzav::launch(arrival_order_sum_kf, nblocks, nthreads, din.ptr, dout.ptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    results.push_back(dout.get());
  }
  rt::set_worker_count(0);
  for (std::size_t b = 0; b < std::size_t(nblocks); ++b) {
    EXPECT_EQ(ravuzav::test::bits(results[1][b]), ravuzav::test::bits(results[0][b])) << b;
    EXPECT_EQ(ravuzav::test::bits(results[2][b]), ravuzav::test::bits(results[0][b])) << b;
  }
}

// What a thread keeps while it waits: values the compiler holds in registers across the
// barriers, whatever the block's shape.
struct kept_values {
  unsigned a, b, c, d, e, f;
  double g;
};

__host__ __device__ inline kept_values first_values(uint3 t, unsigned block) {
  const unsigned a = t.x * 7u + 1u, b = t.y * 13u + 2u, c = t.z * 17u + 3u, d = block * 19u + 4u;
  return kept_values{a, b, c, d, a ^ b, c + d, 0.25 * a};
}

__host__ __device__ inline void stir(kept_values& v) {
  v.a += v.b;
  v.b ^= v.c * 3u;
  v.c += v.d;
  v.d ^= v.e;
  v.e += v.f * 5u;
  v.f ^= v.a;
  v.g = v.g * 0.5 + (v.a & 255u);
}

__host__ __device__ inline unsigned digest(const kept_values& v) {
  return v.a ^ (v.b << 1) ^ (v.c << 2) ^ (v.d << 3) ^ (v.e << 4) ^ (v.f << 5) ^
         static_cast<unsigned>(v.g * 1024.0);
}

__global__ void kept_across_barriers_kf(unsigned* out, int rounds) {
  const uint3 t = threadIdx;
  kept_values v = first_values(t, blockIdx.x);
  unsigned moved = 0;
  for (int r = 0; r < rounds; ++r) {
    __syncthreads();
    moved |= (threadIdx.x != t.x) | (threadIdx.y != t.y) | (threadIdx.z != t.z);
    stir(v);
  }
  const unsigned i = blockIdx.x * blockDim.x * blockDim.y * blockDim.z + t.x +
                     blockDim.x * (t.y + blockDim.y * t.z);
  out[2 * i] = digest(v);
  out[2 * i + 1] = moved;
}

TEST(BlocksThatMeet, ThreadsKeepTheirCoordinatesAndValuesAcrossBarriers) {
  const dim3 shapes[] = {dim3(5, 3, 4), dim3(33, 2, 1), dim3(1, 1, 64), dim3(256)};
  const unsigned nblocks = 3;
  const int rounds = 5;
  for (const dim3 shape : shapes) {
    const unsigned nthreads = shape.x * shape.y * shape.z;
    device_buffer<unsigned> out(std::size_t(2) * nblocks * nthreads, ~0u);
    ravuzav::launch(kept_across_barriers_kf, nblocks, shape, out.ptr, rounds);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<unsigned> want;
    for (unsigned b = 0; b < nblocks; ++b)
      for (unsigned z = 0; z < shape.z; ++z)
        for (unsigned y = 0; y < shape.y; ++y)
          for (unsigned x = 0; x < shape.x; ++x) {
            kept_values v = first_values(uint3{x, y, z}, b);
            for (int r = 0; r < rounds; ++r)
              stir(v);
            want.push_back(digest(v));
            want.push_back(0);
          }
    EXPECT_EQ(out.get(), want) << shape.x << "x" << shape.y << "x" << shape.z;
  }
}

__global__ void sometimes_meets_kf(int* out, int meet) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
  if (meet) __syncthreads();
}

// Whether a kernel's threads meet may depend on its arguments: a small grid of a kernel that
// never met before still meets when an argument asks it to, as on a GPU.
TEST(BlocksThatMeet, AKernelThatStartsMeetingLaterStillMeets) {
  device_buffer<int> out(std::size_t(128) * 64, 0);
  ravuzav::launch(sometimes_meets_kf, 128, 64, out.ptr, 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int nblocks : {2, 1}) {
    ravuzav::launch(sometimes_meets_kf, nblocks, 64, out.ptr, 1);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << nblocks;
  }
}

// What one thread computed: 1/3 (to nearest rounds down), 1/10 (to nearest rounds up), half the
// smallest normal double (a denormal), 1/3 through the upward-rounding intrinsic, and the
// rounding mode it found afterwards. Block 0's thread 0 may set the downward mode first.
struct fp_results {
  double third, tenth, denormal, third_up;
  int mode;
};

__global__ void fp_results_kf(double one, double three, double ten, double tiny, bool downward,
                              bool meet, fp_results* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (downward && i == 0) std::fesetround(FE_DOWNWARD);
  if (meet) __syncthreads();
  volatile double a = one, b = three, c = ten, t = tiny;
  const double up = __ddiv_ru(a, b);
  out[i] = fp_results{a / b, a / c, t * 0.5, up, std::fegetround()};
}

// The values under the calling thread's current environment.
fp_results fp_reference() {
  volatile double a = 1.0, b = 3.0, c = 10.0, t = 0x1p-1022;
  return fp_results{a / b, a / c, t * 0.5, 0.0, std::fegetround()};
}

// The rounding mode a thread is in, and on x86-64 the rest of its SSE control word.
struct fp_modes {
  int rounding;
  unsigned sse;
  bool operator==(const fp_modes& o) const { return rounding == o.rounding && sse == o.sse; }
};
fp_modes current_fp_modes() {
#if defined(__x86_64__)
  return fp_modes{std::fegetround(), _mm_getcsr() & ~0x3fu};
#else
  return fp_modes{std::fegetround(), 0};
#endif
}

struct nearest_on_exit {
  ~nearest_on_exit() {
    std::fesetround(FE_TONEAREST);
#if defined(__x86_64__)
    _mm_setcsr(0x1f80);
#endif
  }
};

struct fp_expected {
  fp_results nearest, downward, upward;
};
fp_expected fp_expectations() {
  const nearest_on_exit restore;
  fp_expected e;
  std::fesetround(FE_TONEAREST);
  e.nearest = fp_reference();
  std::fesetround(FE_DOWNWARD);
  e.downward = fp_reference();
  std::fesetround(FE_UPWARD);
  e.upward = fp_reference();
  e.nearest.third_up = e.downward.third_up = e.upward.third;
  return e;
}

// How many of threads [first, last) did not compute want (third_up aside from the mode).
int fp_mismatches(const std::vector<fp_results>& got, std::size_t first, std::size_t last,
                  const fp_results& want) {
  using ravuzav::test::bits;
  int wrong = 0;
  for (std::size_t i = first; i < last; ++i)
    wrong += bits(got[i].third) != bits(want.third) || bits(got[i].tenth) != bits(want.tenth) ||
             bits(got[i].denormal) != bits(want.denormal) ||
             bits(got[i].third_up) != bits(want.third_up) || got[i].mode != want.mode;
  return wrong;
}

// A GPU computes every kernel in round-to-nearest with denormals kept, whatever the launching
// host thread set; here the host thread runs blocks itself (small grids, a waited-for stream), and
// it must get its own environment back.
TEST(FloatingPointEnvironment, KernelsIgnoreTheHostThreadsModesAndLeaveThemInPlace) {
  const fp_expected e = fp_expectations();
  ASSERT_NE(ravuzav::test::bits(e.nearest.third), ravuzav::test::bits(e.upward.third));
  ASSERT_NE(ravuzav::test::bits(e.nearest.tenth), ravuzav::test::bits(e.downward.tenth));
  enum class host_env { upward, flush_denormals };
  struct Case {
    host_env env;
    int nblocks, nthreads;
    bool own_stream;
  };
  const Case cases[] = {
    {host_env::upward, 1, 32, false},
    {host_env::upward, 96, 64, false},
    {host_env::upward, 1, 32, true},
    {host_env::upward, 96, 64, true},
#if defined(__x86_64__)
    {host_env::flush_denormals, 1, 32, false},
    {host_env::flush_denormals, 96, 64, true},
#endif
  };
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  for (const Case& c : cases) {
    const std::size_t n = std::size_t(c.nblocks) * c.nthreads;
    device_buffer<fp_results> out(n, fp_results{});
    const cudaStream_t s = c.own_stream ? stream : nullptr;
    fp_modes host{}, after{};
    {
      const nearest_on_exit restore;
      if (c.env == host_env::upward) std::fesetround(FE_UPWARD);
#if defined(__x86_64__)
      if (c.env == host_env::flush_denormals) _mm_setcsr(0x1f80 | 0x8040);  // FTZ and DAZ
#endif
      host = current_fp_modes();
      cudaLaunchConfig_t config = {};
      config.gridDim = dim3(c.nblocks);
      config.blockDim = dim3(c.nthreads);
      config.stream = s;
      EXPECT_EQ(cudaLaunchKernelEx(&config, fp_results_kf, 1.0, 3.0, 10.0, 0x1p-1022, false, false,
                                   out.ptr),
                cudaSuccess);
      EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
      after = current_fp_modes();
    }
    EXPECT_TRUE(after == host) << int(c.env) << " " << c.nblocks << " " << c.own_stream;
    EXPECT_EQ(fp_mismatches(out.get(), 0, n, e.nearest), 0)
        << int(c.env) << " " << c.nblocks << " " << c.own_stream;
  }
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// A kernel's own fesetround holds for its block's later threads (the environment is its
// worker's), and for no other block, nor for the next launch, whichever worker ran it.
TEST(FloatingPointEnvironment, ABlockThatSetsTheRoundingChangesNoOtherBlock) {
  const fp_expected e = fp_expectations();
  const int nblocks = 96, nthreads = 64;
  const std::size_t n = std::size_t(nblocks) * nthreads;
  for (int workers : {1, 4}) {
    rt::set_worker_count(workers);
    for (bool meet : {false, true}) {
      device_buffer<fp_results> first(n, fp_results{}), second(n, fp_results{});
      ravuzav::launch(fp_results_kf, nblocks, nthreads, 1.0, 3.0, 10.0, 0x1p-1022, true, meet,
                      first.ptr);
      ravuzav::launch(fp_results_kf, nblocks, nthreads, 1.0, 3.0, 10.0, 0x1p-1022, false, meet,
                      second.ptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      EXPECT_EQ(std::fegetround(), FE_TONEAREST);
      const std::vector<fp_results> a = first.get(), b = second.get();
      // Without a barrier block 0's threads run one after another from thread 0 on.
      EXPECT_EQ(fp_mismatches(a, 0, meet ? 1 : nthreads, e.downward), 0) << workers << " " << meet;
      EXPECT_EQ(fp_mismatches(a, nthreads, n, e.nearest), 0) << workers << " " << meet;
      EXPECT_EQ(fp_mismatches(b, 0, n, e.nearest), 0) << workers << " " << meet;
    }
  }
  rt::set_worker_count(0);
}

// A launch goes to a stream only while the runtime knows it, on the launching thread's device.
TEST(LaunchLimits, LaunchesAcceptLiveStreamsAndRefuseDestroyedOnes) {
  device_buffer<int> out(std::size_t(32), 0);
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(1);
  config.blockDim = dim3(32);
  config.dynamicSmemBytes = 32 * sizeof(int);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  const cudaStream_t streams[] = {nullptr, cudaStreamLegacy, cudaStreamPerThread, stream};
  for (cudaStream_t s : streams) {
    config.stream = s;
    EXPECT_EQ(cudaLaunchKernelEx(&config, shared_fill_kf, out.ptr), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  }
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  const unsigned long long launches = ravuzav::hostrt::launch_count();
  EXPECT_EQ(cudaLaunchKernelEx(&config, shared_fill_kf, out.ptr), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(ravuzav::hostrt::launch_count(), launches) << "nothing may run on a dead stream";
}

TEST(LaunchLimits, LaunchAttributesAndMissingConfigurationsAreRefused) {
  device_buffer<int> out(std::size_t(32), 0);
  cudaLaunchAttribute attribute = {};
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(1);
  config.blockDim = dim3(32);
  config.dynamicSmemBytes = 32 * sizeof(int);
  config.attrs = &attribute;
  config.numAttrs = 1;
  EXPECT_EQ(cudaLaunchKernelEx(&config, shared_fill_kf, out.ptr), cudaSuccess);  // ignored entry
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  attribute.id = cudaLaunchAttributeCooperative;
  attribute.val.cooperative = 1;
  EXPECT_EQ(cudaLaunchKernelEx(&config, shared_fill_kf, out.ptr), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  config.gridDim = dim3(static_cast<unsigned>(ravuzav::hostrt::worker_count()) + 1);
  EXPECT_EQ(cudaLaunchKernelEx(&config, shared_fill_kf, out.ptr),
            cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);
  config.gridDim = dim3(1);
  EXPECT_EQ(cudaLaunchKernelEx(nullptr, shared_fill_kf, out.ptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(static_cast<const void*>(nullptr),
                                 cudaFuncAttributeMaxDynamicSharedMemorySize, 0),
            cudaErrorInvalidDeviceFunction);
  cudaGetLastError();
}
#endif

}  // namespace
