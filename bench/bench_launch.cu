// What ravuzav::launch costs by itself: an empty kernel on three grid sizes, each launch waited
// for as the library's routines wait for theirs. An empty OpenMP parallel region is the floor
// for waking the cores.

#include <benchmark/benchmark.h>

#include "ravuzav/platform.hpp"

namespace {

__global__ void empty_kf() {}

void launch_empty(benchmark::State& state) {
  const int nblocks = static_cast<int>(state.range(0));
  const int nthreads = static_cast<int>(state.range(1));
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

BENCHMARK(launch_empty)->Name("launch/1x1")->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(launch_empty)->Name("launch/1x512")->Args({1, 512})->Unit(benchmark::kMicrosecond);
BENCHMARK(launch_empty)
    ->Name("launch/256x512")
    ->Args({256, 512})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(omp_parallel_region)
    ->Name("launch/omp_parallel_region")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
