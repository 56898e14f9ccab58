// dbuff_rand_dpr32 and dbuff_rand_dpr32n on 25,000,000 floats against cuRAND: the host API
// generating straight into device memory, and the device API with one state per thread on the
// fills' default grid. The library's time includes its seed table, built and copied per call.

#include <curand.h>
#include <curand_kernel.h>

#include "gpu_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

constexpr int count = 25000000;
constexpr long long bytes = static_cast<long long>(count) * sizeof(float);
constexpr int blocks = ravuzav::kelcu_defnblocks;
constexpr int threads = ravuzav::kelcu_defnthreads;

template <bool normal>
void library_fill(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bench::gpu_buffer d(count);
  int seed = 15;
  for (auto _ : state) {
    if (normal)
      ravuzav::dbuff_rand_dpr32n(d.ptr, count, &seed, blocks, threads);
    else
      ravuzav::dbuff_rand_dpr32(d.ptr, count, &seed, blocks, threads);
  }
  if (bench::finished(state)) bench::set_traffic(state, bytes);
}

template <bool normal>
void curand_host(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bench::gpu_buffer d(count);
  curandGenerator_t gen;
  if (curandCreateGenerator(&gen, CURAND_RNG_PSEUDO_DEFAULT) != CURAND_STATUS_SUCCESS) {
    state.SkipWithError("curandCreateGenerator failed");
    return;
  }
  curandSetPseudoRandomGeneratorSeed(gen, 15);
  for (auto _ : state) {
    if (normal)
      curandGenerateNormal(gen, d.ptr, count, 0.0f, 1.0f);
    else
      curandGenerateUniform(gen, d.ptr, count);
    cudaDeviceSynchronize();
  }
  curandDestroyGenerator(gen);
  if (bench::finished(state)) bench::set_traffic(state, bytes);
}

__global__ void init_states_kf(curandState* states, unsigned long long seed) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  curand_init(seed, i, 0, &states[i]);
}

// The same grid-stride walk as the library's fills, each thread on its own state.
template <bool normal>
__global__ void curand_fill_kf(curandState* states, float* buffer, int n) {
  const int i0 = blockIdx.x * blockDim.x + threadIdx.x;
  curandState s = states[i0];
  for (int i = i0; i < n; i += gridDim.x * blockDim.x)
    buffer[i] = normal ? curand_normal(&s) : curand_uniform(&s);
  states[i0] = s;
}

template <bool normal>
void curand_device(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bench::gpu_buffer d(count);
  curandState* states = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&states), sizeof(curandState) * blocks * threads);
  ravuzav::launch(init_states_kf, blocks, threads, states, 15ULL);
  cudaDeviceSynchronize();
  for (auto _ : state) {
    ravuzav::launch(curand_fill_kf<normal>, blocks, threads, states, d.ptr, count);
    cudaDeviceSynchronize();
  }
  cudaFree(states);
  if (bench::finished(state)) bench::set_traffic(state, bytes);
}

}  // namespace

BENCHMARK(library_fill<false>)->Name("rand/library")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(curand_host<false>)
    ->Name("rand/curand_host")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(curand_device<false>)
    ->Name("rand/curand_device")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(library_fill<true>)->Name("randn/library")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(curand_host<true>)
    ->Name("randn/curand_host")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(curand_device<true>)
    ->Name("randn/curand_device")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
