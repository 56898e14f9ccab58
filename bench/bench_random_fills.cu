// The two 25,000,000-element fills of the random-fill self-test, through the library and as
// the same per-thread loops written by hand as one OpenMP loop over the 256 x 512 threads.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ravuzav/kelcuarray_dops.hpp"

namespace {

constexpr int count = 25000000;
constexpr int nblocks = 256;
constexpr int nthreads = 512;

using library_fill = void (*)(float*, int, int*, int, int);

void library(benchmark::State& state, library_fill fill) {
  float* buffer = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&buffer), count * sizeof(float)) != cudaSuccess) {
    state.SkipWithError("cannot allocate the device buffer");
    return;
  }
  int seed = 15;
  fill(buffer, count, &seed, nblocks, nthreads);  // the pages are mapped before timing starts
  for (auto _ : state) {
    fill(buffer, count, &seed, nblocks, nthreads);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  cudaFree(buffer);
}

// The library's work without the grid runner: the seed table on the host, then each emulated
// thread's strided loop as one iteration of an OpenMP loop.
template <float (*draw)(int*)>
void hand_fill(float* buffer, int* seed, std::vector<int>& table) {
  int s = *seed;
  for (int j = 0; j < nblocks * nthreads; ++j) {
    s = static_cast<int>(static_cast<unsigned>(s) + static_cast<unsigned>(j) + 1u);
    ravuzav::dpr32_nextseed(&s);
    table[j] = s;
  }
  *seed = s;
  const long long stride = static_cast<long long>(nblocks) * nthreads;
#pragma omp parallel for schedule(static)
  for (int j = 0; j < nblocks * nthreads; ++j) {
    int own = table[j];
    for (long long i = j; i < count; i += stride)
      buffer[i] = draw(&own);
  }
}

template <float (*draw)(int*)>
void hand(benchmark::State& state) {
  std::unique_ptr<float[]> buffer(new float[count]);
  std::vector<int> table(nblocks * nthreads);
  int seed = 15;
  hand_fill<draw>(buffer.get(), &seed, table);
  for (auto _ : state) {
    hand_fill<draw>(buffer.get(), &seed, table);
    benchmark::DoNotOptimize(buffer.get());
    benchmark::ClobberMemory();
  }
}

float uniform(int* seed) {
  return ravuzav::dpr32_randf(seed);
}
float normal(int* seed) {
  return ravuzav::dpr32_randnf(seed);
}

}  // namespace

BENCHMARK_CAPTURE(library, dbuff_rand_dpr32, ravuzav::dbuff_rand_dpr32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(hand<uniform>)->Name("hand/uniform")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(library, dbuff_rand_dpr32n, ravuzav::dbuff_rand_dpr32n)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(hand<normal>)->Name("hand/normal")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
