// What ravuzav::launch costs by itself: an empty kernel on three grid sizes, each launch waited
// for as the library's routines wait for theirs. An empty OpenMP parallel region is the floor
// for waking the cores.

#include "bench_support.hpp"

namespace {

__global__ void empty_kf() {}

void launch_empty(benchmark::State& state, int nblocks, int nthreads) {
  for (auto _ : state) {
    ravuzav::launch(empty_kf, nblocks, nthreads);
    cudaDeviceSynchronize();
  }
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
}

void omp_parallel_region(benchmark::State& state) {
  for (auto _ : state) {
#pragma omp parallel
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK_CAPTURE(launch_empty, 1x1, 1, 1)
    ->Name("launch/1x1")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(launch_empty, 1x512, 1, 512)
    ->Name("launch/1x512")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(launch_empty, 256x512, 256, 512)
    ->Name("launch/256x512")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(omp_parallel_region)
    ->Name("launch/omp_parallel_region")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
