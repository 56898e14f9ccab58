// dbuff_rand_dpr32 and dbuff_rand_dpr32n on 25,000,000 floats, against the same per-thread
// streams written by hand as one OpenMP loop, the same streams as a plain user kernel on the
// grid runner, and std::mt19937 with the standard distributions, one stream per core. cuRAND's
// host generators join them from curand_fills.cpp where the toolkit is installed.

#include <omp.h>

#include <random>
#include <vector>

#include "bench_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

constexpr int count = 25000000;
constexpr int nblocks = ravuzav::kelcu_defnblocks;
constexpr int nthreads = ravuzav::kelcu_defnthreads;
constexpr int threads = nblocks * nthreads;

struct uniform {
  __host__ __device__ float operator()(int* seed) const { return ravuzav::dpr32_randf(seed); }
};
struct normal {
  __host__ __device__ float operator()(int* seed) const { return ravuzav::dpr32_randnf(seed); }
};

using library_fill = void (*)(float*, int, int*, int, int);

void library(benchmark::State& state, library_fill fill) {
  bench::device_floats d{std::vector<float>(count)};
  int seed = 15;
  for (auto _ : state) {
    fill(d.ptr, count, &seed, nblocks, nthreads);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The library's host half: one seed per thread, each from the one before it.
void seed_table(int* seed, std::vector<int>& table) {
  int s = *seed;
  for (int j = 0; j < threads; ++j) {
    s = static_cast<int>(static_cast<unsigned>(s) + static_cast<unsigned>(j) + 1u);
    ravuzav::dpr32_nextseed(&s);
    table[j] = s;
  }
  *seed = s;
}

template <class Draw>
void hand_omp(benchmark::State& state) {
  bench::host_floats h{std::vector<float>(count)};
  float* buffer = h.get();
  std::vector<int> table(threads);
  int seed = 15;
  for (auto _ : state) {
    seed_table(&seed, table);
#pragma omp parallel for schedule(static)
    for (int j = 0; j < threads; ++j) {
      int own = table[j];
      for (long long i = j; i < count; i += threads)
        buffer[i] = Draw()(&own);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The same streams as a user would write the kernel: evaluated one emulated thread at a time.
template <class Draw>
__global__ void user_fill_kf(float* buffer, int N, const int* seeds) {
  const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
  int own = seeds[i0];
  for (long long i = i0; i < N; i += stride)
    buffer[i] = Draw()(&own);
}

template <class Draw>
void user_kernel(benchmark::State& state) {
  bench::device_floats d{std::vector<float>(count)};
  int* dtable = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&dtable), threads * sizeof(int));
  std::vector<int> table(threads);
  int seed = 15;
  for (auto _ : state) {
    seed_table(&seed, table);
    cudaMemcpy(dtable, table.data(), threads * sizeof(int), cudaMemcpyHostToDevice);
    ravuzav::launch(user_fill_kf<Draw>, nblocks, nthreads, d.ptr, count,
                    static_cast<const int*>(dtable));
    cudaDeviceSynchronize();
    benchmark::ClobberMemory();
  }
  cudaFree(dtable);
  state.SetItemsProcessed(state.iterations() * count);
}

// What a user without the library would write: one standard generator per core, each filling
// its own contiguous share.
template <class Distribution>
void mt19937_per_core(benchmark::State& state) {
  bench::host_floats h{std::vector<float>(count)};
  float* buffer = h.get();
  std::vector<std::mt19937> engines;
  for (int t = 0; t < omp_get_max_threads(); ++t)
    engines.emplace_back(15u + static_cast<unsigned>(t));
  for (auto _ : state) {
#pragma omp parallel
    {
      const int t = omp_get_thread_num();
      const int nt = omp_get_num_threads();
      std::mt19937& engine = engines[t];
      Distribution dist;
      const long long first = static_cast<long long>(count) * t / nt;
      const long long last = static_cast<long long>(count) * (t + 1) / nt;
      for (long long i = first; i < last; ++i)
        buffer[i] = dist(engine);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace

BENCHMARK_CAPTURE(library, uniform, ravuzav::dbuff_rand_dpr32)
    ->Name("rand/library")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(hand_omp<uniform>)->Name("rand/hand_omp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(user_kernel<uniform>)
    ->Name("rand/user_kernel")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(mt19937_per_core<std::uniform_real_distribution<float>>)
    ->Name("rand/mt19937_per_core")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(library, normal, ravuzav::dbuff_rand_dpr32n)
    ->Name("randn/library")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(hand_omp<normal>)->Name("randn/hand_omp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(user_kernel<normal>)
    ->Name("randn/user_kernel")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(mt19937_per_core<std::normal_distribution<float>>)
    ->Name("randn/mt19937_per_core")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

namespace {

constexpr int table_entries = ravuzav::kelcu_defnblocks * ravuzav::kelcu_defnthreads;

// The fill's seed table for the default grid as the library builds it, in pieces on the
// workers, and as the serial loop of dependent steps it replaces.
void seed_table_pieces(benchmark::State& state) {
  std::vector<int> table(table_entries);
  for (auto _ : state)
    benchmark::DoNotOptimize(ravuzav::detail::dpr32_seed_table(15, table.data(), table_entries));
  state.SetItemsProcessed(state.iterations() * table_entries);
}

void seed_table_serial(benchmark::State& state) {
  std::vector<int> table(table_entries);
  for (auto _ : state) {
    int s = 15;
    for (int j = 0; j < table_entries; ++j) {
      s = static_cast<int>(static_cast<unsigned>(s) + static_cast<unsigned>(j) + 1u);
      ravuzav::dpr32_nextseed(&s);
      table[j] = s;
    }
    benchmark::DoNotOptimize(table.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * table_entries);
}

}  // namespace

BENCHMARK(seed_table_pieces)
    ->Name("seed_table/pieces")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(seed_table_serial)
    ->Name("seed_table/serial")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
