// dbuff_sum, dbuff_minmax and dbuff_setall on 25,000,000 floats, against the same two-stage
// work written by hand as OpenMP loops, against the same per-thread loops as a plain user
// kernel on the grid runner, and against a contiguous multithreaded read or write.

#include <emmintrin.h>
#include <omp.h>

#include <vector>

#include "bench_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

constexpr int count = 25000000;
// The grids the library picks for this count, and the fill's default.
constexpr int sum_threads = 10 * 512;
constexpr int minmax_threads = 25 * 512;
constexpr int fill_blocks = ravuzav::kelcu_defnblocks;
constexpr int fill_threads = ravuzav::kelcu_defnthreads;

// Kernels as a user would write them: the runner evaluates them one emulated thread at a time.
__global__ void user_sum_kf(const float* buffer, int N, float* partial) {
  const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
  float sum = 0.0f;
  for (long long i = i0; i < N; i += stride)
    sum = sum + buffer[i];
  partial[i0] = sum;
}

__global__ void user_minmax_kf(const float* buffer, int N, float* maxima, float* minima) {
  const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
  if (i0 >= N) return;
  float largest = buffer[i0];
  float smallest = largest;
  for (long long i = i0 + stride; i < N; i += stride) {
    const float x = buffer[i];
    if (x > largest) largest = x;
    if (x < smallest) smallest = x;
  }
  maxima[i0] = largest;
  minima[i0] = smallest;
}

__global__ void user_setall_kf(float* buffer, int N, float value) {
  const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
  for (long long i = i0; i < N; i += stride)
    buffer[i] = value;
}

// The second stage of a sum: the partials added in order on the host.
float sum_of(const std::vector<float>& partial) {
  float total = 0.0f;
  for (float p : partial)
    total = total + p;
  return total;
}

void library_sum(benchmark::State& state) {
  bench::device_floats d(bench::varied_values(count));
  for (auto _ : state)
    benchmark::DoNotOptimize(ravuzav::dbuff_sum(d.ptr, count));
  bench::set_bytes(state, count);
}

void user_kernel_sum(benchmark::State& state) {
  bench::device_floats d(bench::varied_values(count));
  bench::device_floats dpartial{std::vector<float>(sum_threads)};
  std::vector<float> partial(sum_threads);
  for (auto _ : state) {
    ravuzav::launch(user_sum_kf, 10, 512, d.ptr, count, dpartial.ptr);
    cudaDeviceSynchronize();
    cudaMemcpy(partial.data(), dpartial.ptr, sum_threads * sizeof(float), cudaMemcpyDeviceToHost);
    float total = sum_of(partial);
    benchmark::DoNotOptimize(total);
  }
  bench::set_bytes(state, count);
}

void hand_omp_sum(benchmark::State& state) {
  bench::host_floats h(bench::varied_values(count));
  const float* buffer = h.get();
  std::vector<float> partial(sum_threads);
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int j = 0; j < sum_threads; ++j) {
      float sum = 0.0f;
      for (long long i = j; i < count; i += sum_threads)
        sum = sum + buffer[i];
      partial[j] = sum;
    }
    float total = sum_of(partial);
    benchmark::DoNotOptimize(total);
  }
  bench::set_bytes(state, count);
}

void library_minmax(benchmark::State& state) {
  bench::device_floats d(bench::varied_values(count));
  for (auto _ : state) {
    float lo = 0.0f, hi = 0.0f;
    ravuzav::dbuff_minmax(d.ptr, count, &lo, &hi);
    benchmark::DoNotOptimize(lo);
    benchmark::DoNotOptimize(hi);
  }
  bench::set_bytes(state, count);
}

void user_kernel_minmax(benchmark::State& state) {
  bench::device_floats d(bench::varied_values(count));
  bench::device_floats dextremes{std::vector<float>(2 * minmax_threads)};
  std::vector<float> extremes(2 * minmax_threads);
  for (auto _ : state) {
    ravuzav::launch(user_minmax_kf, 25, 512, d.ptr, count, dextremes.ptr,
                    dextremes.ptr + minmax_threads);
    cudaDeviceSynchronize();
    cudaMemcpy(extremes.data(), dextremes.ptr, extremes.size() * sizeof(float),
               cudaMemcpyDeviceToHost);
    benchmark::DoNotOptimize(extremes.data());
  }
  bench::set_bytes(state, count);
}

void hand_omp_minmax(benchmark::State& state) {
  bench::host_floats h(bench::varied_values(count));
  const float* buffer = h.get();
  std::vector<float> maxima(minmax_threads), minima(minmax_threads);
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int j = 0; j < minmax_threads; ++j) {
      float largest = buffer[j];
      float smallest = largest;
      for (long long i = j + minmax_threads; i < count; i += minmax_threads) {
        const float x = buffer[i];
        if (x > largest) largest = x;
        if (x < smallest) smallest = x;
      }
      maxima[j] = largest;
      minima[j] = smallest;
    }
    float largest = maxima[0], smallest = minima[0];
    for (int j = 1; j < minmax_threads; ++j) {
      if (maxima[j] > largest) largest = maxima[j];
      if (minima[j] < smallest) smallest = minima[j];
    }
    benchmark::DoNotOptimize(largest);
    benchmark::DoNotOptimize(smallest);
  }
  bench::set_bytes(state, count);
}

// The practical limit for a reduction: every core streams its own contiguous share into 16
// independent accumulators, which keeps more loads in flight than a single running sum.
void contiguous_read(benchmark::State& state) {
  bench::host_floats h(bench::varied_values(count));
  const float* buffer = h.get();
  constexpr int lanes = 16;
  for (auto _ : state) {
    float total = 0.0f;
#pragma omp parallel reduction(+ : total)
    {
      float acc[lanes] = {};
#pragma omp for schedule(static) nowait
      for (int i = 0; i < count / lanes; ++i)
        for (int k = 0; k < lanes; ++k)
          acc[k] += buffer[i * lanes + k];
      for (float a : acc)
        total += a;
    }
    benchmark::DoNotOptimize(total);
  }
  bench::set_bytes(state, count);
}

void library_setall(benchmark::State& state) {
  bench::device_floats d(bench::varied_values(count));
  for (auto _ : state) {
    ravuzav::dbuff_setall(d.ptr, count, 1.5f, fill_blocks, fill_threads);
    benchmark::ClobberMemory();
  }
  bench::set_bytes(state, count);
}

void user_kernel_setall(benchmark::State& state) {
  bench::device_floats d(bench::varied_values(count));
  for (auto _ : state) {
    ravuzav::launch(user_setall_kf, fill_blocks, fill_threads, d.ptr, count, 1.5f);
    cudaDeviceSynchronize();
    benchmark::ClobberMemory();
  }
  bench::set_bytes(state, count);
}

void hand_omp_setall(benchmark::State& state) {
  bench::host_floats h(bench::varied_values(count));
  float* buffer = h.get();
  constexpr int threads = fill_blocks * fill_threads;
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int j = 0; j < threads; ++j)
      for (long long i = j; i < count; i += threads)
        buffer[i] = 1.5f;
    benchmark::ClobberMemory();
  }
  bench::set_bytes(state, count);
}

void contiguous_write(benchmark::State& state) {
  bench::host_floats h(bench::varied_values(count));
  float* buffer = h.get();
  for (auto _ : state) {
#pragma omp parallel for simd schedule(static)
    for (int i = 0; i < count; ++i)
      buffer[i] = 1.5f;
    benchmark::ClobberMemory();
  }
  bench::set_bytes(state, count);
}

// The limit for stores that bypass the caches: each thread streams its own share in 16-byte
// stores, so no line is read before it is written.
void streaming_write(benchmark::State& state) {
  bench::host_floats h(bench::varied_values(count));
  float* buffer = h.get();  // 2 MiB aligned
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int i = 0; i < count; i += 4)
      _mm_stream_ps(buffer + i, _mm_set1_ps(1.5f));
    _mm_sfence();
    benchmark::ClobberMemory();
  }
  bench::set_bytes(state, count);
}

}  // namespace

#define RAVUZAV_BUFFER_BENCH(fn, name) \
  BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseRealTime()

RAVUZAV_BUFFER_BENCH(library_sum, "sum/library");
RAVUZAV_BUFFER_BENCH(hand_omp_sum, "sum/hand_omp");
RAVUZAV_BUFFER_BENCH(user_kernel_sum, "sum/user_kernel");
RAVUZAV_BUFFER_BENCH(library_minmax, "minmax/library");
RAVUZAV_BUFFER_BENCH(hand_omp_minmax, "minmax/hand_omp");
RAVUZAV_BUFFER_BENCH(user_kernel_minmax, "minmax/user_kernel");
RAVUZAV_BUFFER_BENCH(contiguous_read, "read/contiguous");
RAVUZAV_BUFFER_BENCH(library_setall, "setall/library");
RAVUZAV_BUFFER_BENCH(hand_omp_setall, "setall/hand_omp");
RAVUZAV_BUFFER_BENCH(user_kernel_setall, "setall/user_kernel");
RAVUZAV_BUFFER_BENCH(contiguous_write, "write/contiguous");
RAVUZAV_BUFFER_BENCH(streaming_write, "write/streaming");

BENCHMARK_MAIN();
