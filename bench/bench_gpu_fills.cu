// dbuff_rand_dpr32 and dbuff_rand_dpr32n on a buffer of at least 4x the L2 cache against cuRAND:
// the host API generating straight into device memory, and the device API with one state per
// thread on the fills' default grid. The library's time includes its seed table, built and
// copied per call, as every call does; cuRAND's set-up (a generator and its starting state, or
// the per-thread states) is timed apart, since a user sets it up once and then generates.

#include <curand.h>
#include <curand_kernel.h>

#include "gpu_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

constexpr int blocks = ravuzav::kelcu_defnblocks;
constexpr int threads = ravuzav::kelcu_defnthreads;

long long bytes_of(int count) {
  return static_cast<long long>(count) * sizeof(float);
}

// A buffer of draws: uniform ones in [0, 1] and not all equal; normal ones with tails past 4
// either way, which a buffer of millions has (a fill that failed leaves the zeros behind).
bool looks_drawn(const float* d, int count, bool normal) {
  float lo = 0.0f, hi = 0.0f;
  ravuzav::dbuff_minmax(d, count, &lo, &hi);
  return normal ? lo < -4.0f && hi > 4.0f : lo >= 0.0f && hi <= 1.0f && lo < hi;
}

template <bool normal>
void library_fill(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  const int count = bench::buffer_floats();
  bench::gpu_buffer d(count);
  int seed = 15;
  bool ok = true;
  const double device = bench::timed(state, [&] {
    const int before = seed;
    if (normal)
      ravuzav::dbuff_rand_dpr32n(d.ptr, count, &seed, blocks, threads);
    else
      ravuzav::dbuff_rand_dpr32(d.ptr, count, &seed, blocks, threads);
    ok = ok && seed != before;  // a refused fill leaves the seed as it was
  });
  if (bench::result_ok(state, ok && looks_drawn(d.ptr, count, normal),
                       normal ? "dbuff_rand_dpr32n" : "dbuff_rand_dpr32") &&
      bench::finished(state))
    bench::set_traffic(state, bytes_of(count), device);
}

bool make_generator(benchmark::State& state, curandGenerator_t* gen) {
  if (curandCreateGenerator(gen, CURAND_RNG_PSEUDO_DEFAULT) == CURAND_STATUS_SUCCESS &&
      curandSetPseudoRandomGeneratorSeed(*gen, 15) == CURAND_STATUS_SUCCESS &&
      curandGenerateSeeds(*gen) == CURAND_STATUS_SUCCESS)
    return true;
  state.SkipWithError("cuRAND's generator could not be set up");
  return false;
}

// Generation alone, on a generator whose starting state is already in place.
template <bool normal>
void curand_host(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  const int count = bench::buffer_floats();
  bench::gpu_buffer d(count);
  curandGenerator_t gen;
  if (!make_generator(state, &gen)) return;
  bool ok = true;
  const double device = bench::timed(state, [&] {
    const curandStatus_t s = normal ? curandGenerateNormal(gen, d.ptr, count, 0.0f, 1.0f)
                                    : curandGenerateUniform(gen, d.ptr, count);
    ok = ok && s == CURAND_STATUS_SUCCESS && cudaDeviceSynchronize() == cudaSuccess;
  });
  curandDestroyGenerator(gen);
  if (bench::result_ok(state, ok && looks_drawn(d.ptr, count, normal), "curandGenerate") &&
      bench::finished(state))
    bench::set_traffic(state, bytes_of(count), device);
}

// What a user pays once: a generator, its seed and its starting state on the device.
void curand_host_setup(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bool ok = true;
  bench::timed(state, [&] {
    curandGenerator_t gen;
    ok = ok && make_generator(state, &gen) && cudaDeviceSynchronize() == cudaSuccess;
    if (ok) curandDestroyGenerator(gen);
  });
  if (ok) bench::finished(state);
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

struct curand_states {
  curandState* ptr = nullptr;
  curand_states() {
    if (cudaMalloc(reinterpret_cast<void**>(&ptr), sizeof(curandState) * blocks * threads) !=
        cudaSuccess)
      ptr = nullptr;
  }
  ~curand_states() { cudaFree(ptr); }
  curand_states(const curand_states&) = delete;
  curand_states& operator=(const curand_states&) = delete;
};

template <bool normal>
void curand_device(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  const int count = bench::buffer_floats();
  bench::gpu_buffer d(count);
  curand_states states;
  ravuzav::launch(init_states_kf, blocks, threads, states.ptr, 15ULL);
  if (!bench::finished(state)) return;
  const double device = bench::timed(state, [&] {
    ravuzav::launch(curand_fill_kf<normal>, blocks, threads, states.ptr, d.ptr, count);
    cudaDeviceSynchronize();
  });
  if (bench::finished(state) &&
      bench::result_ok(state, looks_drawn(d.ptr, count, normal), "curand_fill_kf"))
    bench::set_traffic(state, bytes_of(count), device);
}

// The per-thread states a user initialises once.
void curand_device_setup(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  curand_states states;
  bench::timed(state, [&] {
    ravuzav::launch(init_states_kf, blocks, threads, states.ptr, 15ULL);
    cudaDeviceSynchronize();
  });
  bench::finished(state);
}

}  // namespace

#define RAVUZAV_GPU_BENCH(name, ...) \
  BENCHMARK(__VA_ARGS__)->Name(name)->UseRealTime()->Unit(benchmark::kMicrosecond)

RAVUZAV_GPU_BENCH("rand/library", library_fill<false>);
RAVUZAV_GPU_BENCH("rand/curand_host", curand_host<false>);
RAVUZAV_GPU_BENCH("rand/curand_device", curand_device<false>);
RAVUZAV_GPU_BENCH("randn/library", library_fill<true>);
RAVUZAV_GPU_BENCH("randn/curand_host", curand_host<true>);
RAVUZAV_GPU_BENCH("randn/curand_device", curand_device<true>);
RAVUZAV_GPU_BENCH("setup/curand_host", curand_host_setup);
RAVUZAV_GPU_BENCH("setup/curand_device", curand_device_setup);

BENCHMARK_MAIN();
