// Staged copies into shared memory and the barriers that order them: a matrix multiply whose
// tiles stream through a two-stage block pipeline, a scale that a thread pipelines through its
// own slots, rounds of neighbour exchanges on a cuda::barrier that half the block leaves early,
// and reductions and scans over tiles of 128 and 64 threads. Integer-valued data keeps every
// sum exact, so each result must equal the host's.

#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>
#include <cuda/barrier>
#include <cuda/pipeline>

#include <utility>
#include <vector>

#include "program_check.cuh"

namespace cg = cooperative_groups;

// A pipeline's shared state has a constructor that does nothing a __shared__ variable needs.
#pragma nv_diag_suppress static_var_with_dynamic_init

constexpr int TILE = 16;
constexpr int STAGES = 2;

// C (m x n) = A (m x k) B (k x n), k a multiple of TILE. Each row of the block is a tile of 16
// threads that copies one row of the A tile and one of the B tile while the block works on the
// stage before.
__global__ void matmul_staged(const float* a, const float* b, float* c, int m, int n, int k) {
  __shared__ __align__(16) float as[STAGES][TILE][TILE];
  __shared__ __align__(16) float bs[STAGES][TILE][TILE];
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, STAGES> state;
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<TILE> row_group = cg::tiled_partition<TILE>(block);
  cuda::pipeline<cuda::thread_scope_block> pipe = cuda::make_pipeline(block, &state);

  const int ty = threadIdx.y, tx = threadIdx.x;
  const int row = blockIdx.y * TILE + ty, col = blockIdx.x * TILE + tx;
  const int tiles = k / TILE;
  float sum = 0.0f;
  int fetched = 0;
  for (int t = 0; t < tiles; ++t) {
    for (; fetched < tiles && fetched < t + STAGES; ++fetched) {
      const int s = fetched % STAGES;
      pipe.producer_acquire();
      cuda::memcpy_async(row_group, &as[s][ty][0], a + row * k + fetched * TILE,
                         cuda::aligned_size_t<16>(sizeof(float) * TILE), pipe);
      cuda::memcpy_async(row_group, &bs[s][ty][0],
                         b + (fetched * TILE + ty) * n + blockIdx.x * TILE,
                         cuda::aligned_size_t<16>(sizeof(float) * TILE), pipe);
      pipe.producer_commit();
    }
    pipe.consumer_wait();
    const int s = t % STAGES;
    for (int i = 0; i < TILE; ++i)
      sum += as[s][ty][i] * bs[s][i][tx];
    pipe.consumer_release();
  }
  if (row < m && col < n) c[row * n + col] = sum;
}

// out[i] = 3 in[i] + 1, each thread staging its elements through slots of its own.
__global__ void scale_staged(const int* in, int* out, int n) {
  __shared__ int slots[STAGES][256];
  cuda::pipeline<cuda::thread_scope_thread> pipe = cuda::make_pipeline();
  const int stride = gridDim.x * blockDim.x;
  const int first = blockIdx.x * blockDim.x + threadIdx.x;
  int issued = 0;
  for (int i = first, fetch = first; i < n; i += stride) {
    for (; fetch < n && issued < (i - first) / stride + STAGES; fetch += stride, ++issued) {
      pipe.producer_acquire();
      cuda::memcpy_async(&slots[issued % STAGES][threadIdx.x], in + fetch, sizeof(int), pipe);
      pipe.producer_commit();
    }
    const int used = (i - first) / stride;
    if (issued - used > 1)
      cuda::pipeline_consumer_wait_prior<1>(pipe);
    else
      pipe.consumer_wait();
    out[i] = 3 * slots[used % STAGES][threadIdx.x] + 1;
    pipe.consumer_release();
  }
}

// Counts the phases a barrier completes; run by the last thread to arrive in each.
struct phase_counter {
  int* phases;
  __device__ void operator()() noexcept { ++*phases; }
};

constexpr int ROUNDS = 5;
constexpr int LEAVE_AFTER = 2;

// The block loads its slice through the barrier, then each round every thread adds its
// neighbour's value to its own. From round LEAVE_AFTER on, the upper half of the block has
// dropped out and the lower half exchanges among itself.
__global__ void exchange_rounds(const int* in, int* out, int* phases_out) {
  __shared__ cuda::barrier<cuda::thread_scope_block> bar;
  __shared__ cuda::barrier<cuda::thread_scope_block, phase_counter> counted;
  __shared__ int values[256];
  __shared__ int extra[256];
  __shared__ int phases;
  cg::thread_block block = cg::this_thread_block();
  const int t = threadIdx.x, n = blockDim.x;
  if (t == 0) {
    init(&bar, n);
    phases = 0;
    init(&counted, n, phase_counter{&phases});
  }
  block.sync();

  cuda::memcpy_async(block, values, in + blockIdx.x * n * 2, sizeof(int) * n, bar);
  cuda::memcpy_async(&extra[t], in + blockIdx.x * n * 2 + n + t, sizeof(int), bar);
  bar.arrive_and_wait();

  int mine = values[t] + extra[t];
  for (int r = 0; r < ROUNDS; ++r) {
    const int members = r < LEAVE_AFTER ? n : n / 2;
    values[t] = mine;
    cuda::barrier<cuda::thread_scope_block>::arrival_token token = bar.arrive();
    counted.arrive_and_wait();
    bar.wait(std::move(token));
    mine += values[(t + 1) % members];
    if (r == LEAVE_AFTER - 1 && t >= n / 2) {
      out[blockIdx.x * n + t] = mine;
      bar.arrive_and_drop();
      counted.arrive_and_drop();
      return;
    }
    bar.arrive_and_wait();
  }
  out[blockIdx.x * n + t] = mine;
  if (t == 0) phases_out[blockIdx.x] = phases;
}

// For each thread: its tile of 128's sum and inclusive scan, the exclusive scan of its tile of 64
// (taken as a type-erased group that meets on its own), and the tiles' ranks and sizes.
__global__ void wide_tiles(const int* in, int* out) {
  __shared__ int tile_first[512];
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<128> tile = cg::tiled_partition<128>(block);
  cg::thread_block_tile<64> half = cg::tiled_partition<64>(tile);
  cg::thread_group sixty_four = cg::tiled_partition(block, 64);
  const int t = block.thread_rank();
  const int v = in[blockIdx.x * block.size() + t];
  int* o = out + (blockIdx.x * block.size() + t) * 6;

  o[0] = cg::reduce(tile, v, cg::plus<int>());
  o[1] = cg::inclusive_scan(tile, v);
  // Rank 0 of an exclusive scan has nothing before it.
  const int before = cg::exclusive_scan(half, v, cg::greater<int>());
  o[2] = half.thread_rank() == 0 ? 0 : before;
  // Each tile of 64 publishes its first value and meets; nothing else waits for it.
  if (sixty_four.thread_rank() == 0) tile_first[t] = v;
  sixty_four.sync();
  o[3] = tile_first[t - sixty_four.thread_rank()];
  o[4] = tile.thread_rank() + 1000 * tile.meta_group_rank() + 100000 * tile.meta_group_size();
  o[5] = half.thread_rank() + 1000 * half.meta_group_rank() + 100000 * half.meta_group_size() +
         10000000 * (tile.num_threads() / 64 + sixty_four.size() / 64);
}

int value_at(int i, int spread) {
  return static_cast<int>((static_cast<unsigned>(i) * 2654435761u) >> 9) % spread - spread / 2;
}

int main() {
  require_device("async_stages");
  mismatches bad{"async_stages"};

  {
    const int m = 64, n = 48, k = 80;
    std::vector<float> a(m * k), b(k * n), c(m * n, -1.0f);
    for (int i = 0; i < m * k; ++i)
      a[i] = static_cast<float>(value_at(i, 9));
    for (int i = 0; i < k * n; ++i)
      b[i] = static_cast<float>(value_at(i + 7777, 9));
    float *da, *db, *dc;
    CHECK(cudaMalloc(&da, a.size() * sizeof(float)));
    CHECK(cudaMalloc(&db, b.size() * sizeof(float)));
    CHECK(cudaMalloc(&dc, c.size() * sizeof(float)));
    CHECK(cudaMemcpy(da, a.data(), a.size() * sizeof(float), cudaMemcpyHostToDevice));
    CHECK(cudaMemcpy(db, b.data(), b.size() * sizeof(float), cudaMemcpyHostToDevice));
    matmul_staged<<<dim3(n / TILE, m / TILE), dim3(TILE, TILE)>>>(da, db, dc, m, n, k);
    CHECK(cudaGetLastError());
    CHECK(cudaMemcpy(c.data(), dc, c.size() * sizeof(float), cudaMemcpyDeviceToHost));
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        float want = 0.0f;
        for (int p = 0; p < k; ++p)
          want += a[i * k + p] * b[p * n + j];
        bad.expect(c[i * n + j] == want, "matmul_staged c[%d][%d] = %g, want %g", i, j,
                   c[i * n + j], want);
      }
    CHECK(cudaFree(da));
    CHECK(cudaFree(db));
    CHECK(cudaFree(dc));
  }

  {
    const int n = 5000;
    std::vector<int> in(n), out(n, 0);
    for (int i = 0; i < n; ++i)
      in[i] = value_at(i, 1000);
    int *din, *dout;
    CHECK(cudaMalloc(&din, n * sizeof(int)));
    CHECK(cudaMalloc(&dout, n * sizeof(int)));
    CHECK(cudaMemcpy(din, in.data(), n * sizeof(int), cudaMemcpyHostToDevice));
    scale_staged<<<3, 256>>>(din, dout, n);
    CHECK(cudaGetLastError());
    CHECK(cudaMemcpy(out.data(), dout, n * sizeof(int), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i)
      bad.expect(out[i] == 3 * in[i] + 1, "scale_staged out[%d] = %d, want %d", i, out[i],
                 3 * in[i] + 1);
    CHECK(cudaFree(din));
    CHECK(cudaFree(dout));
  }

  {
    const int blocks = 3, threads = 256;
    std::vector<int> in(blocks * threads * 2), out(blocks * threads, 0), phases(blocks, -1);
    for (std::size_t i = 0; i < in.size(); ++i)
      in[i] = value_at(static_cast<int>(i), 100);
    int *din, *dout, *dphases;
    CHECK(cudaMalloc(&din, in.size() * sizeof(int)));
    CHECK(cudaMalloc(&dout, out.size() * sizeof(int)));
    CHECK(cudaMalloc(&dphases, blocks * sizeof(int)));
    CHECK(cudaMemcpy(din, in.data(), in.size() * sizeof(int), cudaMemcpyHostToDevice));
    exchange_rounds<<<blocks, threads>>>(din, dout, dphases);
    CHECK(cudaGetLastError());
    CHECK(cudaMemcpy(out.data(), dout, out.size() * sizeof(int), cudaMemcpyDeviceToHost));
    CHECK(cudaMemcpy(phases.data(), dphases, blocks * sizeof(int), cudaMemcpyDeviceToHost));
    for (int blk = 0; blk < blocks; ++blk) {
      std::vector<int> v(threads);
      for (int t = 0; t < threads; ++t)
        v[t] = in[blk * threads * 2 + t] + in[blk * threads * 2 + threads + t];
      std::vector<int> want(threads);
      for (int r = 0; r < ROUNDS; ++r) {
        const int members = r < LEAVE_AFTER ? threads : threads / 2;
        std::vector<int> next = v;
        for (int t = 0; t < members; ++t)
          next[t] = v[t] + v[(t + 1) % members];
        v = next;
        if (r == LEAVE_AFTER - 1)
          for (int t = threads / 2; t < threads; ++t)
            want[t] = v[t];
      }
      for (int t = 0; t < threads / 2; ++t)
        want[t] = v[t];
      for (int t = 0; t < threads; ++t)
        bad.expect(out[blk * threads + t] == want[t],
                   "exchange_rounds block %d thread %d = %d, "
                   "want %d",
                   blk, t, out[blk * threads + t], want[t]);
      bad.expect(phases[blk] == ROUNDS, "exchange_rounds block %d counted %d phases, want %d", blk,
                 phases[blk], ROUNDS);
    }
    CHECK(cudaFree(din));
    CHECK(cudaFree(dout));
    CHECK(cudaFree(dphases));
  }

  {
    const int blocks = 2, threads = 384;
    std::vector<int> in(blocks * threads), out(blocks * threads * 6, 0);
    for (std::size_t i = 0; i < in.size(); ++i)
      in[i] = value_at(static_cast<int>(i) + 99, 50);
    int *din, *dout;
    CHECK(cudaMalloc(&din, in.size() * sizeof(int)));
    CHECK(cudaMalloc(&dout, out.size() * sizeof(int)));
    CHECK(cudaMemcpy(din, in.data(), in.size() * sizeof(int), cudaMemcpyHostToDevice));
    wide_tiles<<<blocks, threads>>>(din, dout);
    CHECK(cudaGetLastError());
    CHECK(cudaMemcpy(out.data(), dout, out.size() * sizeof(int), cudaMemcpyDeviceToHost));
    for (int blk = 0; blk < blocks; ++blk)
      for (int t = 0; t < threads; ++t) {
        const int* v = &in[blk * threads];
        const int t128 = t / 128 * 128, t64 = t / 64 * 64;
        int sum = 0, prefix = 0, before = 0;
        for (int i = t128; i < t128 + 128; ++i) {
          sum += v[i];
          if (i <= t) prefix += v[i];
        }
        for (int i = t64; i < t; ++i)
          before = i == t64 ? v[i] : std::max(before, v[i]);
        const int want[6] = {sum,
                             prefix,
                             before,
                             v[t64],
                             t % 128 + 1000 * (t / 128) + 100000 * (threads / 128),
                             t % 64 + 1000 * (t % 128 / 64) + 100000 * 2 + 10000000 * 3};
        const char* names[6] = {"reduce",    "inclusive_scan", "exclusive_scan",
                                "tile sync", "tile of 128",    "tile of 64"};
        for (int q = 0; q < 6; ++q) {
          const int got = out[(blk * threads + t) * 6 + q];
          bad.expect(got == want[q], "wide_tiles %s of block %d thread %d = %d, want %d", names[q],
                     blk, t, got, want[q]);
        }
      }
    CHECK(cudaFree(din));
    CHECK(cudaFree(dout));
  }

  return bad.finish();
}
