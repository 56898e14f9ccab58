// What a barrier costs: a grid of 4096 blocks of 256 threads crossing 16 (and 64) __syncthreads(),
// as core time per emulated thread and barrier (wall time x workers / (threads x barriers)),
// against the same kernel without its barriers and a raw context switch measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>

#include "fiber_switches.hpp"
#include "ravuzav/platform.hpp"

namespace {

constexpr int grid_blocks = 4096, block_threads = 256, barriers = 16;

__global__ void barriers_kf(int* out, int rounds) {
  __shared__ int neighbours[block_threads];
  const int t = threadIdx.x;
  neighbours[t] = t;
  int v = 0;
  for (int r = 0; r < rounds; ++r) {
    __syncthreads();
    v += neighbours[(t + r) % block_threads];
  }
  out[blockIdx.x * block_threads + t] = v;
}

int workers() {
#if defined(RAVUZAV_BACKEND_HOST)
  return ravuzav::hostrt::worker_count();
#else
  return 1;
#endif
}

void set_workers(int n) {
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::hostrt::set_worker_count(n);
#else
  (void)n;
#endif
}

double switch_ns = 0;      // the raw switches of this run, measured first
double own_switch_ns = 0;  // the runtime's own, where it has one

void raw_switch(benchmark::State& state) {
  for (auto _ : state)
    switch_ns = bench::ring_switch_ns(block_threads, barriers, 20);
  state.counters["ns_per_switch"] = switch_ns;
}

void own_raw_switch(benchmark::State& state) {
  for (auto _ : state)
    own_switch_ns = bench::own_ring_switch_ns(block_threads, barriers, 20);
  if (own_switch_ns == 0) state.SkipWithError("the runtime switches with Boost.Context here");
  state.counters["ns_per_switch"] = own_switch_ns;
  if (switch_ns > 0) state.counters["per_boost_switch"] = own_switch_ns / switch_ns;
}

void grid_barriers(benchmark::State& state, int rounds, int nworkers) {
  set_workers(nworkers);
  int* out = nullptr;
  cudaMalloc(&out, sizeof(int) * grid_blocks * block_threads);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ravuzav::launch(barriers_kf, grid_blocks, block_threads, out, rounds);
    cudaDeviceSynchronize();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
  }
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
  cudaFree(out);
  // Core time per emulated thread and barrier; without barriers, per thread and would-be barrier.
  const int counted = rounds > 0 ? rounds : barriers;
  const double crossings = double(grid_blocks) * block_threads * counted * state.iterations();
  const double core_ns = seconds * 1e9 * workers() / crossings;
  state.counters["core_ns_per_thread_barrier"] = core_ns;
  if (rounds > 0 && switch_ns > 0) state.counters["per_raw_switch"] = core_ns / switch_ns;
  if (rounds > 0 && own_switch_ns > 0) state.counters["per_own_switch"] = core_ns / own_switch_ns;
  set_workers(0);
}

}  // namespace

BENCHMARK(raw_switch)->Name("barriers/raw_switch_ring256")->Unit(benchmark::kMillisecond);
BENCHMARK(own_raw_switch)->Name("barriers/own_switch_ring256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(grid_barriers, one_worker, barriers, 1)
    ->Name("barriers/4096x256x16/1_worker")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
// Four times the barriers: the difference from 16 is what one more crossing costs, without the
// start and exit of each thread.
BENCHMARK_CAPTURE(grid_barriers, one_worker_64, 4 * barriers, 1)
    ->Name("barriers/4096x256x64/1_worker")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
// One barrier: less the run without, what the first meeting of each thread costs.
BENCHMARK_CAPTURE(grid_barriers, one_worker_1, 1, 1)
    ->Name("barriers/4096x256x1/1_worker")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(grid_barriers, one_worker_none, 0, 1)
    ->Name("barriers/4096x256x0/1_worker")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(grid_barriers, all_workers, barriers, 0)
    ->Name("barriers/4096x256x16/all_workers")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(grid_barriers, all_workers_none, 0, 0)
    ->Name("barriers/4096x256x0/all_workers")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

BENCHMARK_MAIN();
