// dbuff_sum and dbuff_minmax against cub::DeviceReduce, dbuff_setall against cudaMemset and
// thrust::fill, on a buffer of at least 4x the L2 cache; each routine and each peer runs to
// completion and hands its result to the host, as the library's routines do. Every result is
// checked, so a routine that fails is reported, not timed.

#include <cmath>

#include <cub/device/device_reduce.cuh>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>

#include "gpu_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

long long bytes_of(int count) {
  return static_cast<long long>(count) * sizeof(float);
}

// Ones sum to the count; a float sum of partials may round, far less than this.
bool sum_of_ones(float sum, int count) {
  return std::fabs(sum - count) <= 1e-3 * count;
}

// Ones with -1 first and 2 last: the minimum and maximum are exact.
void fill_for_reductions(float* d, int count) {
  thrust::fill(thrust::device, d, d + count, 1.0f);
  const float lo = -1.0f, hi = 2.0f;
  cudaMemcpy(d, &lo, sizeof lo, cudaMemcpyHostToDevice);
  cudaMemcpy(d + count - 1, &hi, sizeof hi, cudaMemcpyHostToDevice);
}

// The first, middle and last elements hold value.
bool holds(const float* d, int count, float value) {
  for (const long long i : {0LL, count / 2LL, count - 1LL}) {
    float v = 0.0f;
    if (cudaMemcpy(&v, d + i, sizeof v, cudaMemcpyDeviceToHost) != cudaSuccess || v != value)
      return false;
  }
  return true;
}

// A benchmark's traffic, once its results and the device show no fault.
void report(benchmark::State& state, bool ok, const char* what, int count, double device) {
  if (bench::result_ok(state, ok, what) && bench::finished(state))
    bench::set_traffic(state, bytes_of(count), device);
}

// The scratch memory CUB asks for.
struct cub_scratch {
  void* ptr = nullptr;
  explicit cub_scratch(std::size_t bytes) { cudaMalloc(&ptr, bytes); }
  ~cub_scratch() { cudaFree(ptr); }
  cub_scratch(const cub_scratch&) = delete;
  cub_scratch& operator=(const cub_scratch&) = delete;
};

void library_sum(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  const int count = bench::buffer_floats();
  bench::gpu_buffer d(count);
  thrust::fill(thrust::device, d.ptr, d.ptr + count, 1.0f);
  bool ok = true;
  const double device = bench::timed(state, [&] {
    const float sum = ravuzav::dbuff_sum(d.ptr, count);
    ok = ok && sum_of_ones(sum, count);
    benchmark::DoNotOptimize(sum);
  });
  report(state, ok, "dbuff_sum", count, device);
}

void cub_sum(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  const int count = bench::buffer_floats();
  bench::gpu_buffer d(count), out(1);
  thrust::fill(thrust::device, d.ptr, d.ptr + count, 1.0f);
  std::size_t temp_bytes = 0;
  cub::DeviceReduce::Sum(nullptr, temp_bytes, d.ptr, out.ptr, count);
  cub_scratch temp(temp_bytes);
  bool ok = true;
  const double device = bench::timed(state, [&] {
    float total = 0.0f;
    ok = ok && cub::DeviceReduce::Sum(temp.ptr, temp_bytes, d.ptr, out.ptr, count) == cudaSuccess &&
         cudaMemcpy(&total, out.ptr, sizeof total, cudaMemcpyDeviceToHost) == cudaSuccess &&
         sum_of_ones(total, count);
    benchmark::DoNotOptimize(total);
  });
  report(state, ok, "cub::DeviceReduce::Sum", count, device);
}

void library_minmax(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  const int count = bench::buffer_floats();
  bench::gpu_buffer d(count);
  fill_for_reductions(d.ptr, count);
  bool ok = true;
  const double device = bench::timed(state, [&] {
    float lo = 0.0f, hi = 0.0f;
    ravuzav::dbuff_minmax(d.ptr, count, &lo, &hi);
    ok = ok && lo == -1.0f && hi == 2.0f;
    benchmark::DoNotOptimize(lo);
    benchmark::DoNotOptimize(hi);
  });
  report(state, ok, "dbuff_minmax", count, device);
}

// CUB has no single min-and-max reduction of floats: two passes, as a user would write it.
void cub_minmax(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  const int count = bench::buffer_floats();
  bench::gpu_buffer d(count), out(2);
  fill_for_reductions(d.ptr, count);
  std::size_t min_bytes = 0, max_bytes = 0;
  cub::DeviceReduce::Min(nullptr, min_bytes, d.ptr, out.ptr, count);
  cub::DeviceReduce::Max(nullptr, max_bytes, d.ptr, out.ptr + 1, count);
  const std::size_t temp_bytes = min_bytes > max_bytes ? min_bytes : max_bytes;
  cub_scratch temp(temp_bytes);
  bool ok = true;
  const double device = bench::timed(state, [&] {
    float lohi[2] = {0.0f, 0.0f};
    std::size_t n = temp_bytes;
    ok = ok && cub::DeviceReduce::Min(temp.ptr, n, d.ptr, out.ptr, count) == cudaSuccess;
    n = temp_bytes;
    ok = ok && cub::DeviceReduce::Max(temp.ptr, n, d.ptr, out.ptr + 1, count) == cudaSuccess &&
         cudaMemcpy(lohi, out.ptr, sizeof lohi, cudaMemcpyDeviceToHost) == cudaSuccess &&
         lohi[0] == -1.0f && lohi[1] == 2.0f;
    benchmark::DoNotOptimize(lohi);
  });
  report(state, ok, "cub::DeviceReduce::Min and Max", count, device);
}

void library_setall(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  const int count = bench::buffer_floats();
  bench::gpu_buffer d(count);
  const double device = bench::timed(state, [&] {
    ravuzav::dbuff_setall(d.ptr, count, 1.5f, ravuzav::kelcu_defnblocks,
                          ravuzav::kelcu_defnthreads);
  });
  report(state, holds(d.ptr, count, 1.5f), "dbuff_setall", count, device);
}

// Bytes, not floats: only a value whose bytes are all equal, such as zero, can be set this way.
void cuda_memset(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  const int count = bench::buffer_floats();
  bench::gpu_buffer d(count);
  thrust::fill(thrust::device, d.ptr, d.ptr + count, 1.0f);
  bool ok = true;
  const double device = bench::timed(state, [&] {
    ok = ok && cudaMemset(d.ptr, 0, bytes_of(count)) == cudaSuccess &&
         cudaDeviceSynchronize() == cudaSuccess;
  });
  report(state, ok && holds(d.ptr, count, 0.0f), "cudaMemset", count, device);
}

void thrust_fill(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  const int count = bench::buffer_floats();
  bench::gpu_buffer d(count);
  const double device = bench::timed(state, [&] {
    thrust::fill(thrust::device, d.ptr, d.ptr + count, 1.5f);
    cudaDeviceSynchronize();
  });
  report(state, holds(d.ptr, count, 1.5f), "thrust::fill", count, device);
}

}  // namespace

BENCHMARK(library_sum)->Name("sum/library")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(cub_sum)->Name("sum/cub")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(library_minmax)->Name("minmax/library")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(cub_minmax)->Name("minmax/cub")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(library_setall)->Name("setall/library")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(cuda_memset)->Name("setall/cudaMemset")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(thrust_fill)->Name("setall/thrust_fill")->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
