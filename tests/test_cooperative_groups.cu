// Cooperative groups as CUDA programs use them: tiles against a host model of their lanes,
// reductions and scans with each operator, partitions, coalesced groups in divergent code,
// copies into shared memory, and grids that meet under a cooperative launch.

#include <cooperative_groups.h>
#include <cooperative_groups/memcpy_async.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>
#include <cuda/barrier>
#include <cuda/pipeline>
#include <cuda/std/chrono>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "support/device_buffer.hpp"
#include "support/support.hpp"

namespace cg = cooperative_groups;

// A pipeline's shared state has a constructor that does nothing a __shared__ variable needs.
#pragma nv_diag_suppress static_var_with_dynamic_init

namespace {

using ravuzav::test::device_buffer;

__host__ __device__ int lane_value(unsigned t) {
  return static_cast<int>((t * 2654435761u) >> 7) % 1000;
}

struct triple {
  int a, b, c;
};

constexpr int tile_outputs = 13;
constexpr unsigned tile_block = 96;

template <unsigned N>
__global__ void tile_kernel(int* out) {
  const cg::thread_block block = cg::this_thread_block();
  const cg::thread_block_tile<N> tile = cg::tiled_partition<N>(block);
  const unsigned t = block.thread_rank();
  const int v = lane_value(t);
  int* o = out + (blockIdx.x * tile_block + t) * tile_outputs;
  o[0] = tile.shfl(v, tile.thread_rank() * 5 + 1);
  o[1] = tile.shfl_up(v, 1);
  o[2] = tile.shfl_down(v, 2);
  o[3] = tile.shfl_xor(v, 1);
  o[4] = static_cast<int>(tile.ballot(v % 3 == 0));
  o[5] = tile.any(v % 7 == 0);
  o[6] = tile.all(v % 5 != 0);
  o[7] = static_cast<int>(tile.match_any(v % 3));
  int all_same = -1;
  o[8] = static_cast<int>(tile.match_all(t / 64, all_same));
  o[9] = all_same;
  o[10] = static_cast<int>(tile.thread_rank() + 1000 * tile.num_threads());
  o[11] = static_cast<int>(tile.meta_group_rank() + 1000 * tile.meta_group_size());
  // Wider than one exchange moves.
  const triple got = tile.shfl(triple{v, -v, v * 3}, 0);
  o[12] = got.a + got.b + got.c;
}

// What each lane of a tile of n computes, from the values of the tile's ranks.
std::vector<int> tile_model(unsigned n) {
  std::vector<int> out(tile_block * tile_outputs);
  for (unsigned t = 0; t < tile_block; ++t) {
    const unsigned base = t / n * n, r = t % n;
    const auto val = [&](unsigned k) { return lane_value(base + k); };
    int* o = &out[t * tile_outputs];
    o[0] = val((r * 5 + 1) % n);
    o[1] = r >= 1 ? val(r - 1) : val(r);
    o[2] = r + 2 < n ? val(r + 2) : val(r);
    o[3] = (r ^ 1) < n ? val(r ^ 1) : val(r);
    unsigned ballot = 0, same = 0;
    bool any = false, all = true, all_same = true;
    for (unsigned k = 0; k < n; ++k) {
      ballot |= unsigned(val(k) % 3 == 0) << k;
      same |= unsigned(val(k) % 3 == val(r) % 3) << k;
      any |= val(k) % 7 == 0;
      all &= val(k) % 5 != 0;
      all_same &= (base + k) / 64 == t / 64;
    }
    o[4] = static_cast<int>(ballot);
    o[5] = any;
    o[6] = all;
    o[7] = static_cast<int>(same);
    o[8] = all_same ? static_cast<int>(n == 32 ? ~0u : (1u << n) - 1) : 0;
    o[9] = all_same;
    o[10] = static_cast<int>(r + 1000 * n);
    o[11] = static_cast<int>(t / n + 1000 * ((tile_block + n - 1) / n));
    o[12] = 3 * val(0);
  }
  return out;
}

template <unsigned N>
void check_tile() {
  device_buffer<int> out(std::size_t(2) * tile_block * tile_outputs, -7);
  tile_kernel<N><<<2, tile_block>>>(out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = out.get(), want = tile_model(N);
  const char* names[tile_outputs] = {"shfl",      "shfl_up",
                                     "shfl_down", "shfl_xor",
                                     "ballot",    "any",
                                     "all",       "match_any",
                                     "match_all", "match_all predicate",
                                     "rank/size", "meta rank/size",
                                     "wide shfl"};
  for (unsigned block = 0; block < 2; ++block)
    for (unsigned t = 0; t < tile_block; ++t)
      for (int k = 0; k < tile_outputs; ++k)
        ASSERT_EQ(got[(block * tile_block + t) * tile_outputs + k], want[t * tile_outputs + k])
            << names[k] << " of thread " << t << " of block " << block << " in tiles of " << N;
}

TEST(CooperativeGroups, TileExchangesMatchTheModelForEverySize) {
  RAVUZAV_REQUIRE_DEVICE();
  check_tile<1>();
  check_tile<2>();
  check_tile<4>();
  check_tile<8>();
  check_tile<16>();
  check_tile<32>();
}

__global__ void block_kernel(unsigned* out) {
  const cg::thread_block b = cg::this_thread_block();
  const unsigned t = b.thread_rank();
  unsigned* o = out + (blockIdx.x * b.num_threads() + t) * 6;
  const dim3 gi = b.group_index(), ti = b.thread_index(), dt = b.dim_threads();
  o[0] = t;
  o[1] = b.num_threads();
  o[2] = gi.x + 10 * gi.y;
  o[3] = ti.x + 10 * ti.y + 100 * ti.z;
  o[4] = dt.x + 10 * dt.y + 100 * dt.z;
  // A dynamic tile as a type-erased group.
  const cg::thread_group tile = cg::tiled_partition(b, 8);
  tile.sync();
  cg::sync(b);
  o[5] = static_cast<unsigned>(tile.thread_rank() + 100 * tile.size());
}

TEST(CooperativeGroups, ThreadBlockReportsItsShape) {
  RAVUZAV_REQUIRE_DEVICE();
  const dim3 grid(2, 1), block(4, 3, 2);
  const unsigned n = 24;
  device_buffer<unsigned> out(std::size_t(2) * n * 6, 0);
  block_kernel<<<grid, block>>>(out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<unsigned> got = out.get();
  for (unsigned g = 0; g < 2; ++g)
    for (unsigned t = 0; t < n; ++t) {
      const unsigned* o = &got[(g * n + t) * 6];
      EXPECT_EQ(o[0], t);
      EXPECT_EQ(o[1], n);
      EXPECT_EQ(o[2], g);
      EXPECT_EQ(o[3], t % 4 + 10 * (t / 4 % 3) + 100 * (t / 12));
      EXPECT_EQ(o[4], 4u + 30u + 200u);
      EXPECT_EQ(o[5], t % 8 + 800) << "thread " << t;
    }
}

// Each group reduces and scans its members' inputs with op: tiles of 16 and the coalesced
// group of the lanes whose input is not a multiple of 3 (no power of two, folded in rank order).
template <class T, class Op>
__global__ void reduce_scan_kernel(const T* in, T* out) {
  const cg::thread_block block = cg::this_thread_block();
  const unsigned t = block.thread_rank();
  const auto tile = cg::tiled_partition<16>(block);
  T* o = out + t * 6;
  o[0] = cg::reduce(tile, in[t], Op());
  o[1] = cg::inclusive_scan(tile, in[t], Op());
  const T tile_exclusive = cg::exclusive_scan(tile, in[t], Op());
  o[2] = tile.thread_rank() == 0 ? T() : tile_exclusive;
  if (in[t] % 3 != 0) {
    const cg::coalesced_group g = cg::coalesced_threads();
    o[3] = cg::reduce(g, in[t], Op());
    o[4] = cg::inclusive_scan(g, in[t], Op());
    const T exclusive = cg::exclusive_scan(g, in[t], Op());
    o[5] = g.thread_rank() == 0 ? T() : exclusive;
  }
}

template <class T, class Op, class HostOp>
void check_reduce_scan(HostOp op, const char* what) {
  const unsigned n = 64;
  std::vector<T> in(n);
  for (unsigned t = 0; t < n; ++t)
    in[t] = static_cast<T>(lane_value(t) + 1);
  device_buffer<T> din(in), dout(std::size_t(n) * 6, T(0));
  reduce_scan_kernel<T, Op><<<1, n>>>(din.ptr, dout.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << what;
  const std::vector<T> got = dout.get();
  // The members of each group in rank order.
  const auto check = [&](const std::vector<unsigned>& members, int slot) {
    T acc = in[members[0]];
    for (std::size_t r = 0; r < members.size(); ++r) {
      const T* o = &got[members[r] * 6 + slot];
      if (r > 0) {
        EXPECT_EQ(o[2], acc) << what << " exclusive scan, rank " << r;
        acc = op(acc, in[members[r]]);
      }
      EXPECT_EQ(o[1], acc) << what << " inclusive scan, rank " << r;
    }
    for (unsigned m : members)
      EXPECT_EQ(got[m * 6 + slot], acc) << what << " reduce, thread " << m;
  };
  for (unsigned first = 0; first < n; first += 16) {
    std::vector<unsigned> tile(16);
    std::iota(tile.begin(), tile.end(), first);
    check(tile, 0);
  }
  for (unsigned warp = 0; warp < n; warp += 32) {
    std::vector<unsigned> lanes;
    for (unsigned t = warp; t < warp + 32; ++t)
      if (in[t] % 3 != 0) lanes.push_back(t);
    ASSERT_NE(lanes.size() & (lanes.size() - 1), 0u)
        << "the fixture means a group of no power of two";
    check(lanes, 3);
  }
}

TEST(CooperativeGroups, ReduceAndScanWithEachOperator) {
  RAVUZAV_REQUIRE_DEVICE();
  check_reduce_scan<int, cg::plus<int>>(std::plus<int>(), "plus");
  check_reduce_scan<int, cg::less<int>>([](int a, int b) { return std::min(a, b); }, "less");
  check_reduce_scan<int, cg::greater<int>>([](int a, int b) { return std::max(a, b); }, "greater");
  check_reduce_scan<unsigned, cg::bit_and<unsigned>>(std::bit_and<unsigned>(), "bit_and");
  check_reduce_scan<unsigned, cg::bit_or<unsigned>>(std::bit_or<unsigned>(), "bit_or");
  check_reduce_scan<unsigned, cg::bit_xor<unsigned>>(std::bit_xor<unsigned>(), "bit_xor");
  check_reduce_scan<long long, cg::plus<long long>>(std::plus<long long>(), "plus, 64-bit");
}

// Per thread: size, rank and sum of thread indices of its labeled group, then the same for its
// binary partition (of the labeled group).
__global__ void partition_kernel(unsigned* out) {
  const unsigned t = threadIdx.x;
  const auto tile = cg::tiled_partition<32>(cg::this_thread_block());
  const cg::coalesced_group labeled = cg::labeled_partition(tile, lane_value(t) % 4);
  unsigned* o = out + t * 6;
  o[0] = static_cast<unsigned>(labeled.num_threads());
  o[1] = labeled.thread_rank();
  o[2] = cg::reduce(labeled, t, cg::plus<unsigned>());
  const cg::coalesced_group halves = cg::binary_partition(labeled, t % 3 == 0);
  o[3] = static_cast<unsigned>(halves.num_threads());
  o[4] = halves.thread_rank();
  o[5] = cg::reduce(halves, t, cg::plus<unsigned>());
}

TEST(CooperativeGroups, LabeledAndBinaryPartitions) {
  RAVUZAV_REQUIRE_DEVICE();
  const unsigned n = 64;
  device_buffer<unsigned> out(std::size_t(n) * 6, 0);
  partition_kernel<<<1, n>>>(out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<unsigned> got = out.get();
  for (unsigned t = 0; t < n; ++t) {
    unsigned size = 0, rank = 0, sum = 0, hsize = 0, hrank = 0, hsum = 0;
    for (unsigned u = t / 32 * 32; u < t / 32 * 32 + 32; ++u) {
      if (lane_value(u) % 4 != lane_value(t) % 4) continue;
      ++size;
      rank += u < t;
      sum += u;
      if ((u % 3 == 0) != (t % 3 == 0)) continue;
      ++hsize;
      hrank += u < t;
      hsum += u;
    }
    const unsigned* o = &got[t * 6];
    EXPECT_EQ(o[0], size) << t;
    EXPECT_EQ(o[1], rank) << t;
    EXPECT_EQ(o[2], sum) << t;
    EXPECT_EQ(o[3], hsize) << t;
    EXPECT_EQ(o[4], hrank) << t;
    EXPECT_EQ(o[5], hsum) << t;
  }
}

// Warp-aggregated atomics: the lanes that take a branch together claim their slots with one
// atomic per group, by hand in one branch and through invoke_one_broadcast in the other.
__global__ void aggregate_kernel(const int* in, int n, int threshold, int* kept, int* count,
                                 int* rejected, int* rejected_slots, int* rejected_calls,
                                 int* sizes) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  if (in[i] > threshold) {
    const cg::coalesced_group g = cg::coalesced_threads();
    int base = 0;
    if (g.thread_rank() == 0) base = atomicAdd(count, static_cast<int>(g.num_threads()));
    base = g.shfl(base, 0);
    kept[base + static_cast<int>(g.thread_rank())] = in[i];
    sizes[i] = static_cast<int>(g.num_threads());
  } else {
    const cg::coalesced_group g = cg::coalesced_threads();
    const int before = cg::invoke_one_broadcast(
        g, [&] { return atomicAdd(rejected, static_cast<int>(g.num_threads())); });
    cg::invoke_one(g, [&] { atomicAdd(rejected_calls, 1); });
    rejected_slots[before + static_cast<int>(g.thread_rank())] = i;
    sizes[i] = -static_cast<int>(g.num_threads());
  }
}

TEST(CooperativeGroups, CoalescedThreadsInDivergentBranches) {
  RAVUZAV_REQUIRE_DEVICE();
  const int n = 1000, threshold = 600;  // the last warp is partial
  std::vector<int> in(n);
  for (int i = 0; i < n; ++i)
    in[i] = lane_value(static_cast<unsigned>(i));
  device_buffer<int> din(in), kept(std::size_t(n), -1), count(std::size_t(1), 0),
      rejected(std::size_t(1), 0), rejected_slots(std::size_t(n), -1),
      rejected_calls(std::size_t(1), 0), sizes(std::size_t(n), 0);
  aggregate_kernel<<<(n + 127) / 128, 128>>>(din.ptr, n, threshold, kept.ptr, count.ptr,
                                             rejected.ptr, rejected_slots.ptr, rejected_calls.ptr,
                                             sizes.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> want;
  for (int v : in)
    if (v > threshold) want.push_back(v);
  const int k = count.get()[0];
  ASSERT_EQ(k, static_cast<int>(want.size()));
  EXPECT_EQ(rejected.get()[0], n - k);
  // Each rejected thread got its group's start: the slots hold every rejected index once.
  std::vector<int> slots = rejected_slots.get(), rejected_want;
  slots.resize(static_cast<std::size_t>(n - k));
  std::sort(slots.begin(), slots.end());
  int groups = 0;
  for (int i = 0; i < n; ++i)
    if (in[i] <= threshold) rejected_want.push_back(i);
  for (int w = 0; w < n; w += 32)
    groups += std::any_of(in.begin() + w, in.begin() + std::min(n, w + 32),
                          [&](int v) { return v <= threshold; });
  EXPECT_EQ(slots, rejected_want);
  EXPECT_EQ(rejected_calls.get()[0], groups) << "invoke_one runs once per group";
  std::vector<int> got = kept.get();
  got.resize(static_cast<std::size_t>(k));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  const std::vector<int> s = sizes.get();
  for (int i = 0; i < n; ++i) {
    int same = 0;
    for (int j = i / 32 * 32; j < std::min(n, i / 32 * 32 + 32); ++j)
      same += (in[j] > threshold) == (in[i] > threshold);
    EXPECT_EQ(s[i], in[i] > threshold ? same : -same) << "thread " << i;
  }
}

// The block copies a run that is no multiple of its size into shared memory, a tile copies
// its own slice, and every thread reads what others copied.
__global__ void copy_kernel(const float* in, int n, float* out) {
  __shared__ float staged[1000];
  __shared__ float slices[4][40];
  const cg::thread_block block = cg::this_thread_block();
  const auto tile = cg::tiled_partition<32>(block);
  cg::memcpy_async(block, staged, in, sizeof(float) * n);
  cg::memcpy_async(tile, slices[tile.meta_group_rank()], std::size_t(40),
                   in + 40 * tile.meta_group_rank(), std::size_t(40));
  cg::wait_prior<1>(tile);
  cg::wait(block);
  const unsigned t = block.thread_rank();
  float sum = 0;
  for (int i = static_cast<int>(t); i < n; i += static_cast<int>(block.num_threads()))
    sum += staged[n - 1 - i];
  out[t] = sum + 1000.0f * slices[tile.meta_group_rank()][39 - tile.thread_rank()];
}

TEST(CooperativeGroups, MemcpyAsyncIntoSharedMemory) {
  RAVUZAV_REQUIRE_DEVICE();
  const int n = 1000;
  std::vector<float> in(n);
  for (int i = 0; i < n; ++i)
    in[i] = static_cast<float>(i % 97);
  device_buffer<float> din(in), out(std::size_t(128), 0.0f);
  copy_kernel<<<1, 128>>>(din.ptr, n, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<float> got = out.get();
  for (unsigned t = 0; t < 128; ++t) {
    float sum = 0;
    for (int i = static_cast<int>(t); i < n; i += 128)
      sum += in[n - 1 - i];
    const unsigned tile = t / 32, rank = t % 32;
    EXPECT_EQ(got[t], sum + 1000.0f * in[40 * tile + 39 - rank]) << "thread " << t;
  }
}

// One pass: every block adds its share into its own slot, the grid meets, and block 0 adds the
// slots; a second meeting checks that meetings repeat.
__global__ void grid_sum_kernel(const int* in, int n, long long* partial, long long* out,
                                unsigned long long* shape) {
  const cg::grid_group grid = cg::this_grid();
  const cg::thread_block block = cg::this_thread_block();
  __shared__ long long sums[256];
  long long s = 0;
  for (unsigned long long i = grid.thread_rank(); i < static_cast<unsigned long long>(n);
       i += grid.num_threads())
    s += in[i];
  sums[block.thread_rank()] = s;
  block.sync();
  if (block.thread_rank() == 0) {
    long long b = 0;
    for (unsigned k = 0; k < block.num_threads(); ++k)
      b += sums[k];
    partial[grid.block_rank()] = b;
  }
  grid.sync();
  if (grid.block_rank() == 0 && block.thread_rank() == 0) {
    long long total = 0;
    for (unsigned long long k = 0; k < grid.num_blocks(); ++k)
      total += partial[k];
    out[0] = total;
  }
  grid.sync();
  // After the second meeting every block sees the total.
  if (block.thread_rank() == 0) partial[grid.block_rank()] = out[0] - partial[grid.block_rank()];
  if (grid.thread_rank() == 0) {
    shape[0] = grid.is_valid();
    shape[1] = grid.num_threads();
    shape[2] = grid.num_blocks();
  }
}

__global__ void grid_valid_kernel(int* out) {
  out[0] = cg::this_grid().is_valid();
}

TEST(CooperativeGroups, GridSynchronisedReductionUnderCooperativeLaunch) {
  RAVUZAV_REQUIRE_DEVICE();
  int device = 0, sms = 0, per_sm = 0, cooperative = 0;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetAttribute(&cooperative, cudaDevAttrCooperativeLaunch, device),
            cudaSuccess);
  ASSERT_EQ(cooperative, 1);
  ASSERT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device), cudaSuccess);
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, grid_sum_kernel, 256, 0),
            cudaSuccess);
  const int nblocks = std::min(per_sm * sms, 6);
  ASSERT_GE(nblocks, 1);
  const int n = 100003;
  std::vector<int> in(n);
  for (int i = 0; i < n; ++i)
    in[i] = lane_value(static_cast<unsigned>(i)) - 500;
  device_buffer<int> din(in);
  device_buffer<long long> partial(std::size_t(nblocks), 0), out(std::size_t(1), 0);
  device_buffer<unsigned long long> shape(std::size_t(3), 0);
  int count = n;
  void* args[] = {&din.ptr, &count, &partial.ptr, &out.ptr, &shape.ptr};
  ASSERT_EQ(cudaLaunchCooperativeKernel(grid_sum_kernel, dim3(nblocks), dim3(256), args, 0, 0),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const long long want = std::accumulate(in.begin(), in.end(), 0LL);
  EXPECT_EQ(out.get()[0], want);
  const std::vector<long long> p = partial.get();
  EXPECT_EQ(std::accumulate(p.begin(), p.end(), 0LL), want * (nblocks - 1))
      << "every block saw the total after the second meeting";
  EXPECT_EQ(shape.get(), (std::vector<unsigned long long>{
                             1, 256ull * nblocks, static_cast<unsigned long long>(nblocks)}));

  device_buffer<int> valid(std::size_t(1), -1);
  grid_valid_kernel<<<1, 1>>>(valid.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(valid.get()[0], 0) << "an ordinary launch has no grid to meet";

  // More blocks than can be resident at once are refused, through either call.
  const unsigned too_many = static_cast<unsigned>(per_sm * sms + 1);
  EXPECT_EQ(cudaLaunchCooperativeKernel(grid_sum_kernel, dim3(too_many), dim3(256), args, 0, 0),
            cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);
  cudaLaunchAttribute attribute = {};
  attribute.id = cudaLaunchAttributeCooperative;
  attribute.val.cooperative = 1;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(too_many);
  config.blockDim = dim3(256);
  config.attrs = &attribute;
  config.numAttrs = 1;
  EXPECT_EQ(
      cudaLaunchKernelEx(&config, grid_sum_kernel, din.ptr, count, partial.ptr, out.ptr, shape.ptr),
      cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

constexpr int role_stages = 3;
constexpr int role_consumers = 96;

// The first warp produces (copies chunks of the input into the stages), the other threads
// consume (each weighs its element of every chunk); then everyone quits the pipeline.
__global__ void roles_kernel(const int* in, int chunks, long long* out, int* last_to_quit) {
  __shared__ int stage[role_stages][role_consumers];
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, role_stages> state;
  const cg::thread_block block = cg::this_thread_block();
  const bool producer = block.thread_rank() < 32;
  cuda::pipeline<cuda::thread_scope_block> pipe = cuda::make_pipeline(
      block, &state, producer ? cuda::pipeline_role::producer : cuda::pipeline_role::consumer);
  if (producer) {
    const cg::thread_block_tile<32> warp = cg::tiled_partition<32>(block);
    for (int c = 0; c < chunks; ++c) {
      pipe.producer_acquire();
      cuda::memcpy_async(warp, stage[c % role_stages], in + c * role_consumers,
                         sizeof(int) * role_consumers, pipe);
      pipe.producer_commit();
    }
  } else {
    const int me = static_cast<int>(block.thread_rank()) - 32;
    long long total = 0;
    for (int c = 0; c < chunks; ++c) {
      pipe.consumer_wait();
      total += static_cast<long long>(stage[c % role_stages][me]) * (c + 1);
      pipe.consumer_release();
    }
    out[blockIdx.x * role_consumers + me] = total;
  }
  if (pipe.quit()) atomicAdd(last_to_quit, 1);
}

TEST(CudaPipeline, ProducerWarpFeedsConsumersThroughStages) {
  RAVUZAV_REQUIRE_DEVICE();
  // More chunks than stages, so every stage is reused after its consumers release it.
  const int chunks = 11;
  std::vector<int> in(chunks * role_consumers);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = lane_value(static_cast<unsigned>(i)) - 500;
  device_buffer<int> din(in), last(std::size_t(1), 0);
  device_buffer<long long> out(std::size_t(2 * role_consumers), -1);
  roles_kernel<<<2, 32 + role_consumers>>>(din.ptr, chunks, out.ptr, last.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<long long> got = out.get();
  for (int t = 0; t < 2 * role_consumers; ++t) {
    long long want = 0;
    for (int c = 0; c < chunks; ++c)
      want += static_cast<long long>(in[c * role_consumers + t % role_consumers]) * (c + 1);
    EXPECT_EQ(got[t], want) << "consumer " << t % role_consumers << " of block "
                            << t / role_consumers;
  }
  EXPECT_EQ(last.get()[0], 2) << "one thread of each block quits last";
}

// The consumers (the first warp) look for their stage before the producers (the second warp)
// commit it: a short wait runs out while a producer is held up, a long one sees the stage.
__global__ void timed_consumers(const int* in, int* out, int* early, int* late) {
  __shared__ int stage[32];
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, 1> state;
  const cg::thread_block block = cg::this_thread_block();
  const bool producer = block.thread_rank() >= 32;
  cuda::pipeline<cuda::thread_scope_block> pipe = cuda::make_pipeline(
      block, &state, producer ? cuda::pipeline_role::producer : cuda::pipeline_role::consumer);
  const int me = static_cast<int>(threadIdx.x % 32);
  if (producer) {
    pipe.producer_acquire();
    cuda::memcpy_async(&stage[me], &in[me], sizeof(int), pipe);
    if (me == 0)
      for (int i = 0; i < 20; ++i)
        __nanosleep(1000000);
    __syncthreads();
    pipe.producer_commit();
  } else {
    if (!pipe.consumer_wait_for(cuda::std::chrono::milliseconds(1))) atomicAdd(early, 1);
    __syncthreads();
    if (pipe.consumer_wait_until(cuda::std::chrono::system_clock::now() +
                                 cuda::std::chrono::seconds(10)))
      atomicAdd(late, 1);
    out[me] = 2 * stage[(me + 1) % 32];
    pipe.consumer_release();
  }
}

TEST(CudaPipeline, TimedWaitsRunOutOrSeeTheStage) {
  RAVUZAV_REQUIRE_DEVICE();
  std::vector<int> in(32);
  std::iota(in.begin(), in.end(), 100);
  device_buffer<int> din(in), out(std::size_t(32), -1), early(std::size_t(1), 0),
      late(std::size_t(1), 0);
  timed_consumers<<<1, 64>>>(din.ptr, out.ptr, early.ptr, late.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(early.get()[0], 32) << "waits of 1 ms, while a producer sleeps 20 ms";
  EXPECT_EQ(late.get()[0], 32);
  const std::vector<int> got = out.get();
  for (int t = 0; t < 32; ++t)
    EXPECT_EQ(got[t], 2 * in[(t + 1) % 32]) << "consumer " << t;
}

// A thread's own pipeline committed to a block's barrier: the copies are there for every
// thread once the barrier's phase completes, and the commit is no arrival of its own.
__global__ void thread_stages_through_barrier(const int* in, int* out) {
  __shared__ int staged[64];
  __shared__ cuda::barrier<cuda::thread_scope_block> bar;
  if (threadIdx.x == 0) init(&bar, blockDim.x);
  __syncthreads();
  cuda::pipeline<cuda::thread_scope_thread> pipe = cuda::make_pipeline();
  const unsigned t = threadIdx.x;
  pipe.producer_acquire();
  cuda::memcpy_async(&staged[t], &in[t], sizeof(int), pipe);
  cuda::pipeline_producer_commit(pipe, bar);
  bar.arrive_and_wait();
  const int neighbour = staged[(t + 1) % blockDim.x];
  int own = 0;
  pipe.producer_acquire();
  cuda::memcpy_async(&own, &in[t], sizeof(int), pipe);
  pipe.producer_commit();
  const bool ready = pipe.consumer_wait_for(cuda::std::chrono::seconds(1));
  out[t] = ready ? neighbour * 1000 + own : -1;
  pipe.consumer_release();
}

TEST(CudaPipeline, AThreadsPipelineCommitsToABlockBarrier) {
  RAVUZAV_REQUIRE_DEVICE();
  std::vector<int> in(64);
  std::iota(in.begin(), in.end(), 1);
  device_buffer<int> din(in), out(std::size_t(64), -1);
  thread_stages_through_barrier<<<1, 64>>>(din.ptr, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = out.get();
  for (int t = 0; t < 64; ++t)
    EXPECT_EQ(got[t], in[(t + 1) % 64] * 1000 + in[t]) << "thread " << t;
}

#if defined(RAVUZAV_BACKEND_HOST)
// Meetings that a GPU would never complete: each fails its launch with a line saying who waits
// where, instead of hanging.
__global__ void barrier_one_short(int* reached) {
  __shared__ cuda::barrier<cuda::thread_scope_block> bar;
  if (threadIdx.x == 0) init(&bar, blockDim.x + 1);
  __syncthreads();
  bar.arrive_and_wait();
  reached[0] = 1;
}

__global__ void barrier_half_exits(int* reached) {
  __shared__ cuda::barrier<cuda::thread_scope_block> bar;
  if (threadIdx.x == 0) init(&bar, blockDim.x);
  __syncthreads();
  if (threadIdx.x >= 32) return;
  cuda::barrier<cuda::thread_scope_block>::arrival_token token = bar.arrive();
  bar.wait(std::move(token));
  reached[0] = 1;
}

__global__ void producer_never_commits(int* reached) {
  __shared__ int slot[32];
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, 2> state;
  const cg::thread_block block = cg::this_thread_block();
  const bool producer = threadIdx.x == 0;
  cuda::pipeline<cuda::thread_scope_block> pipe = cuda::make_pipeline(
      block, &state, producer ? cuda::pipeline_role::producer : cuda::pipeline_role::consumer);
  if (producer) return;
  pipe.consumer_wait();
  reached[0] = slot[threadIdx.x % 32];
}

// Only waits of their own are left to run: no time given changes that.
__global__ void timed_wait_for_nothing(int* reached) {
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, 2> state;
  const cg::thread_block block = cg::this_thread_block();
  const bool producer = threadIdx.x == 0;
  cuda::pipeline<cuda::thread_scope_block> pipe = cuda::make_pipeline(
      block, &state, producer ? cuda::pipeline_role::producer : cuda::pipeline_role::consumer);
  if (producer) return;
  reached[0] = pipe.consumer_wait_for(cuda::std::chrono::seconds(30)) ? 1 : 2;
}

__global__ void wide_tile_member_gone(int* reached) {
  const cg::thread_block_tile<64> tile = cg::tiled_partition<64>(cg::this_thread_block());
  if (threadIdx.x == 70) return;
  tile.sync();
  if (threadIdx.x >= 64) reached[0] = 1;
}

__global__ void barrier_over_arrival(int* reached) {
  __shared__ cuda::barrier<cuda::thread_scope_block> bar;
  if (threadIdx.x == 0) init(&bar, 1);
  __syncthreads();
  if (threadIdx.x == 0) (void)bar.arrive(2);
  reached[0] = 1;
}

TEST(CudaBarrier, MeetingsThatCannotCompleteFailTheLaunch) {
  struct meeting_case {
    const char* what;
    void (*kernel)(int*);
    unsigned threads;
    const char* line;
  };
  const meeting_case cases[] = {
      {"a barrier expecting one thread more", barrier_one_short, 64,
       "block [0,0,0] cannot meet: 0 threads wait at a block barrier (first -1), 0 in a warp "
       "function (first -1), 64 at a tile's sync, a cuda::barrier or a cuda::pipeline (first 0), "
       "0 have exited (first -1)"},
      {"threads that leave without arriving", barrier_half_exits, 64,
       "block [0,0,0] cannot meet: 0 threads wait at a block barrier (first -1), 0 in a warp "
       "function (first -1), 32 at a tile's sync, a cuda::barrier or a cuda::pipeline (first 0), "
       "32 have exited (first 32)"},
      {"consumers whose producer left", producer_never_commits, 32,
       "block [0,0,0] cannot meet: 0 threads wait at a block barrier (first -1), 0 in a warp "
       "function (first -1), 31 at a tile's sync, a cuda::barrier or a cuda::pipeline (first 1), "
       "1 have exited (first 0)"},
      {"timed waits for a producer that left", timed_wait_for_nothing, 32,
       "block [0,0,0] cannot meet: 0 threads wait at a block barrier (first -1), 0 in a warp "
       "function (first -1), 31 at a tile's sync, a cuda::barrier or a cuda::pipeline (first 1), "
       "1 have exited (first 0)"},
      {"a tile of 64 missing a member", wide_tile_member_gone, 128,
       "block [0,0,0] cannot meet: 0 threads wait at a block barrier (first -1), 0 in a warp "
       "function (first -1), 63 at a tile's sync, a cuda::barrier or a cuda::pipeline (first 64), "
       "65 have exited (first 0)"},
      {"more arrivals than the phase expects", barrier_over_arrival, 32,
       "thread [0,0,0] of block [0,0,0]: arriving at a cuda::barrier more often than its phase "
       "expects is not supported on the host backend"},
  };
  for (const meeting_case& c : cases) {
    device_buffer<int> reached(std::size_t(1), 0);
    ::testing::internal::CaptureStderr();
    c.kernel<<<1, c.threads>>>(reached.ptr);
    const cudaError_t result = cudaDeviceSynchronize();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, cudaErrorLaunchFailure) << c.what;
    EXPECT_NE(err.find(c.line), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(reached.get()[0], 0) << c.what;
  }
}

// A copy whose size promises an alignment of 16 bytes, from and to the given byte offsets.
__global__ void promised_alignment(const int* in, int* out, int from, int to, unsigned bytes) {
  __shared__ __align__(16) int staged[16];
  __shared__ cuda::barrier<cuda::thread_scope_block> bar;
  if (threadIdx.x == 0) {
    init(&bar, 1);
    for (int& v : staged)
      v = 0;
  }
  __syncthreads();
  if (threadIdx.x != 0) return;
  cuda::memcpy_async(reinterpret_cast<char*>(staged) + to, reinterpret_cast<const char*>(in) + from,
                     cuda::aligned_size_t<16>(bytes), bar);
  bar.arrive_and_wait();
  out[0] = staged[to / 4];
}

TEST(CudaBarrier, ACopyBreakingTheAlignmentItsSizePromisesFailsTheLaunch) {
  struct alignment_case {
    int from, to;
    unsigned bytes;
    bool breaks;
  };
  const alignment_case cases[] = {
      {0, 0, 16, false}, {16, 32, 32, false}, {4, 0, 16, true}, {0, 8, 16, true}, {0, 0, 20, true},
  };
  std::vector<int> in(16);
  std::iota(in.begin(), in.end(), 7);
  for (const alignment_case& c : cases) {
    device_buffer<int> din(in), out(std::size_t(1), -1);
    ::testing::internal::CaptureStderr();
    promised_alignment<<<1, 32>>>(din.ptr, out.ptr, c.from, c.to, c.bytes);
    const cudaError_t result = cudaDeviceSynchronize();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string what = "from +" + std::to_string(c.from) + " to +" + std::to_string(c.to) +
                             ", " + std::to_string(c.bytes) + " bytes";
    if (c.breaks) {
      EXPECT_EQ(result, cudaErrorMisalignedAddress) << what;
      EXPECT_NE(err.find("thread [0,0,0] of block [0,0,0]: cuda::memcpy_async of " +
                         std::to_string(c.bytes) + " bytes from "),
                std::string::npos)
          << what << ": " << err;
      EXPECT_NE(err.find("promised cuda::aligned_size_t<16>, which they break "
                         "(cudaErrorMisalignedAddress)"),
                std::string::npos)
          << what << ": " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(out.get()[0], -1) << what;
    } else {
      EXPECT_EQ(result, cudaSuccess) << what << ": " << err;
      EXPECT_EQ(out.get()[0], in[c.from / 4]) << what;
    }
  }
}

// A block of 96 has a last tile of 64 that is short: its 32 threads meet by themselves, and
// the earlier tile's members meet without them.
__global__ void short_wide_tile(int* out) {
  __shared__ int seen[96];
  const cg::thread_block_tile<64> tile = cg::tiled_partition<64>(cg::this_thread_block());
  const unsigned t = threadIdx.x;
  seen[t] = static_cast<int>(t) + 1;
  tile.sync();
  const unsigned first = t - tile.thread_rank();
  int sum = 0;
  for (unsigned i = first; i < 96 && i < first + 64; ++i)
    sum += seen[i];
  out[t] = sum + 10000 * static_cast<int>(cg::reduce(tile, 1u, cg::plus<unsigned>()));
}

TEST(CooperativeGroups, ShortWideTileMeetsByItself) {
  device_buffer<int> out(std::size_t(96), 0);
  short_wide_tile<<<1, 96>>>(out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = out.get();
  for (unsigned t = 0; t < 96; ++t)
    EXPECT_EQ(got[t], t < 64 ? 64 * 65 / 2 + 640000 : (65 + 96) * 32 / 2 + 320000)
        << "thread " << t;
}
#endif

#if defined(RAVUZAV_BACKEND_HOST)
__global__ void early_exit_kernel(int* reached) {
  if (blockIdx.x == 1) return;
  cg::this_grid().sync();
  reached[0] = 1;
}

// A GPU would hang; the CPU runtime fails the launch instead of waiting for ever.
TEST(CooperativeGroups, GridThatCannotMeetFailsItsLaunch) {
  device_buffer<int> reached(std::size_t(1), 0);
  int* p = reached.ptr;
  void* args[] = {&p};
  const unsigned blocks = std::min(3u, static_cast<unsigned>(ravuzav::hostrt::worker_count()));
  if (blocks < 2) GTEST_SKIP() << "needs two workers";
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(cudaLaunchCooperativeKernel(early_exit_kernel, dim3(blocks), dim3(32), args, 0, 0),
            cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("waits at this_grid().sync() for blocks that have finished"),
            std::string::npos)
      << err;
  EXPECT_EQ(reached.get()[0], 0);
}
#endif

// Threads of blocks of every shape, launched where the kernel is named: each thread runs once
// with its own coordinates, and when meet is set the threads read their neighbour's value across
// a barrier, so the block goes on from whichever thread met first.
__global__ void coordinates_kernel(int meet, unsigned* out) {
  const unsigned block = blockIdx.x + gridDim.x * blockIdx.y;
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  unsigned* mine = out + 2 * (block * n + t);
  mine[0] = threadIdx.x | threadIdx.y << 10 | threadIdx.z << 20;
  if (!meet) {
    mine[1] += 1;
    return;
  }
  __syncthreads();
  mine[1] = out[2 * (block * n + (t + 1) % n)];
}

TEST(LaunchedKernels, EveryThreadRunsOnceWithItsCoordinates) {
  RAVUZAV_REQUIRE_DEVICE();
  const dim3 grid(3, 2);
  for (dim3 block : {dim3(1), dim3(7), dim3(5, 3, 2), dim3(16, 2), dim3(3, 1, 4), dim3(32, 32)}) {
    for (int meet : {0, 1}) {
      const unsigned n = block.x * block.y * block.z;
      device_buffer<unsigned> out(std::size_t{2} * n * 6, 0);
      coordinates_kernel<<<grid, block>>>(meet, out.ptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const std::vector<unsigned> got = out.get();
      std::size_t wrong = 0;
      for (unsigned b = 0; b < 6; ++b)
        for (unsigned t = 0; t < n; ++t) {
          const auto code = [&](unsigned i) {
            const unsigned x = i % block.x, y = i / block.x % block.y, z = i / (block.x * block.y);
            return x | y << 10 | z << 20;
          };
          const unsigned* mine = &got[2 * (b * n + t)];
          wrong += mine[0] != code(t) || mine[1] != (meet ? code((t + 1) % n) : 1u);
        }
      EXPECT_EQ(wrong, 0u) << "block " << block.x << "x" << block.y << "x" << block.z
                           << (meet ? ", meeting" : "");
    }
  }
}

// Lanes of one warp in two rows of a block that branch on their row and then ask for their
// lanes at one call: the first lane runs on the worker's stack, the others on fibers, and all
// reach the call at one place.
__global__ void rows_activemask_kernel(unsigned* side, unsigned* out) {
  const unsigned t = threadIdx.x + blockDim.x * threadIdx.y;
  if (threadIdx.y == 0)
    side[t] = 1;
  else
    side[t] = 2 + t;
  out[t] = __activemask();
}

TEST(LaunchedKernels, ActivemaskAfterABranchOnTheRowNamesTheWholeWarp) {
  RAVUZAV_REQUIRE_DEVICE();
  device_buffer<unsigned> side(64, 0), out(64, 0);
  rows_activemask_kernel<<<1, dim3(16, 4)>>>(side.ptr, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<unsigned> got = out.get();
  for (unsigned t = 0; t < 64; ++t) {
#if defined(RAVUZAV_BACKEND_HOST)
    EXPECT_EQ(got[t], 0xffffffffu) << "thread " << t;
#else
    // A GPU may name fewer lanes, never none.
    EXPECT_NE(got[t], 0u) << "thread " << t;
#endif
  }
  EXPECT_EQ(side.get()[17], 19u);
}

// Code the compiler keeps out of a kernel's body: it sees the thread's coordinates and the
// block's state only in memory, never in the thread loop's registers.
__device__ __noinline__ unsigned coordinates_code() {
  return threadIdx.x | threadIdx.y << 10 | threadIdx.z << 20;
}
__device__ __noinline__ void meet_out_of_line() {
  __syncwarp();
}

// Warps before first_warp leave at once, so the block meets first at the first thread of
// first_warp, in a call; each other thread writes its coordinates as out-of-line code reads them
// and, when meet is set, its next lane's once its warp has met.
__global__ void late_meeting_kernel(unsigned first_warp, int meet, unsigned* out) {
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  if (t / warpSize < first_warp) return;
  unsigned* mine = out + 2 * (blockIdx.x * n + t);
  mine[0] = coordinates_code();
  if (!meet) return;
  meet_out_of_line();
  mine[1] = out[2 * (blockIdx.x * n + (t & ~31u) + (t + 1) % 32)];
}

TEST(LaunchedKernels, ThreadsAfterEarlyExitsSeeTheirCoordinatesOutOfLineAndMeetThere) {
  RAVUZAV_REQUIRE_DEVICE();
  for (dim3 block : {dim3(64), dim3(8, 4, 3), dim3(16, 4)}) {
    const unsigned n = block.x * block.y * block.z, warps = n / 32;
    for (unsigned first_warp : {0u, 1u, warps - 1})
      for (int meet : {0, 1}) {
        device_buffer<unsigned> out(std::size_t{2} * n * 3, 0);
        late_meeting_kernel<<<3, block>>>(first_warp, meet, out.ptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<unsigned> got = out.get();
        const auto code = [&](unsigned i) {
          const unsigned x = i % block.x, y = i / block.x % block.y, z = i / (block.x * block.y);
          return x | y << 10 | z << 20;
        };
        std::size_t wrong = 0;
        for (unsigned b = 0; b < 3; ++b)
          for (unsigned t = 0; t < n; ++t) {
            const unsigned* mine = &got[2 * (b * n + t)];
            if (t / 32 < first_warp)
              wrong += mine[0] != 0 || mine[1] != 0;
            else
              wrong +=
                  mine[0] != code(t) || mine[1] != (meet ? code((t & ~31u) + (t + 1) % 32) : 0u);
          }
        EXPECT_EQ(wrong, 0u) << "block " << block.x << "x" << block.y << "x" << block.z
                             << ", first warp " << first_warp << (meet ? ", meeting" : "");
      }
  }
}

}  // namespace
