// What ravuzav::launch costs by itself: an empty kernel on four grid sizes, each launch waited
// for as the library's routines wait for theirs. An empty OpenMP parallel region is the floor
// for waking the cores.

#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "bench_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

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

// Times the process gave up the processor of its own accord: a helper that falls asleep, and
// the caller waiting for one.
long voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// A library call on 1,000,000 floats, either back to back with the one before or each after
// 20 ms of idleness, when every helper has gone to sleep; only the call is timed.
void library_calls(benchmark::State& state, bool fill, bool after_idle) {
  constexpr int n = 1000000;
  bench::device_floats d(bench::varied_values(n));
  int seed = 15;
  long switches = 0;
  for (auto _ : state) {
    if (after_idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long before = voluntary_switches();
    const auto t0 = std::chrono::steady_clock::now();
    if (fill) {
      ravuzav::dbuff_rand_dpr32(d.ptr, n, &seed, ravuzav::kelcu_defnblocks,
                                ravuzav::kelcu_defnthreads);
    } else {
      benchmark::DoNotOptimize(ravuzav::dbuff_sum(d.ptr, n));
    }
    const auto t1 = std::chrono::steady_clock::now();
    switches += voluntary_switches() - before;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["switches_per_call"] =
      static_cast<double>(switches) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(library_calls, dbuff_sum_back_to_back, false, false)
    ->Name("burst/dbuff_sum_back_to_back")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(library_calls, dbuff_sum_after_idle, false, true)
    ->Name("burst/dbuff_sum_after_idle")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(library_calls, dbuff_rand_dpr32_back_to_back, true, false)
    ->Name("burst/dbuff_rand_dpr32_back_to_back")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(library_calls, dbuff_rand_dpr32_after_idle, true, true)
    ->Name("burst/dbuff_rand_dpr32_after_idle")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(50);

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
// Blocks of one thread: what the runner costs per block.
BENCHMARK_CAPTURE(launch_empty, 65536x1, 65536, 1)
    ->Name("launch/65536x1")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(omp_parallel_region)
    ->Name("launch/omp_parallel_region")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
