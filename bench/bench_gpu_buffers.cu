// dbuff_sum and dbuff_minmax against cub::DeviceReduce, dbuff_setall against cudaMemset and
// thrust::fill, on 25,000,000 floats; each routine and each peer runs to completion and hands
// its result to the host, as the library's routines do.

#include <cub/device/device_reduce.cuh>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>

#include "gpu_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

constexpr int count = 25000000;
constexpr long long bytes = static_cast<long long>(count) * sizeof(float);

void library_sum(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bench::gpu_buffer d(count);
  for (auto _ : state)
    benchmark::DoNotOptimize(ravuzav::dbuff_sum(d.ptr, count));
  if (bench::finished(state)) bench::set_traffic(state, bytes);
}

void cub_sum(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bench::gpu_buffer d(count), out(1);
  std::size_t temp_bytes = 0;
  cub::DeviceReduce::Sum(nullptr, temp_bytes, d.ptr, out.ptr, count);
  void* temp = nullptr;
  cudaMalloc(&temp, temp_bytes);
  float total = 0.0f;
  for (auto _ : state) {
    cub::DeviceReduce::Sum(temp, temp_bytes, d.ptr, out.ptr, count);
    cudaMemcpy(&total, out.ptr, sizeof total, cudaMemcpyDeviceToHost);
    benchmark::DoNotOptimize(total);
  }
  cudaFree(temp);
  if (bench::finished(state)) bench::set_traffic(state, bytes);
}

void library_minmax(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bench::gpu_buffer d(count);
  float lo = 0.0f, hi = 0.0f;
  for (auto _ : state) {
    ravuzav::dbuff_minmax(d.ptr, count, &lo, &hi);
    benchmark::DoNotOptimize(lo);
    benchmark::DoNotOptimize(hi);
  }
  if (bench::finished(state)) bench::set_traffic(state, bytes);
}

// CUB has no single min-and-max reduction of floats: two passes, as a user would write it.
void cub_minmax(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bench::gpu_buffer d(count), out(2);
  std::size_t min_bytes = 0, max_bytes = 0;
  cub::DeviceReduce::Min(nullptr, min_bytes, d.ptr, out.ptr, count);
  cub::DeviceReduce::Max(nullptr, max_bytes, d.ptr, out.ptr + 1, count);
  const std::size_t temp_bytes = min_bytes > max_bytes ? min_bytes : max_bytes;
  void* temp = nullptr;
  cudaMalloc(&temp, temp_bytes);
  float lohi[2];
  for (auto _ : state) {
    std::size_t n = temp_bytes;
    cub::DeviceReduce::Min(temp, n, d.ptr, out.ptr, count);
    n = temp_bytes;
    cub::DeviceReduce::Max(temp, n, d.ptr, out.ptr + 1, count);
    cudaMemcpy(lohi, out.ptr, sizeof lohi, cudaMemcpyDeviceToHost);
    benchmark::DoNotOptimize(lohi);
  }
  cudaFree(temp);
  if (bench::finished(state)) bench::set_traffic(state, bytes);
}

void library_setall(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bench::gpu_buffer d(count);
  for (auto _ : state)
    ravuzav::dbuff_setall(d.ptr, count, 1.5f, ravuzav::kelcu_defnblocks,
                          ravuzav::kelcu_defnthreads);
  if (bench::finished(state)) bench::set_traffic(state, bytes);
}

// Bytes, not floats: only a value whose bytes are all equal, such as zero, can be set this way.
void cuda_memset(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bench::gpu_buffer d(count);
  for (auto _ : state) {
    cudaMemset(d.ptr, 0, bytes);
    cudaDeviceSynchronize();
  }
  if (bench::finished(state)) bench::set_traffic(state, bytes);
}

void thrust_fill(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  bench::gpu_buffer d(count);
  for (auto _ : state) {
    thrust::fill(thrust::device, d.ptr, d.ptr + count, 1.5f);
    cudaDeviceSynchronize();
  }
  if (bench::finished(state)) bench::set_traffic(state, bytes);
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
