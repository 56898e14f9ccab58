#pragma once
// What the GPU benchmark programs share: a device check, a buffer, and the card's peak memory
// bandwidth, so that rates read as a fraction of what the card can move.

#include <benchmark/benchmark.h>

#include <cuda_runtime.h>

namespace bench {

// False, and the benchmark skipped with the reason, where no device can run it.
inline bool have_gpu(benchmark::State& state) {
  int n = 0;
  if (cudaGetDeviceCount(&n) != cudaSuccess || n == 0) {
    cudaGetLastError();
    state.SkipWithError("no CUDA device");
    return false;
  }
  return true;
}

struct gpu_buffer {
  float* ptr = nullptr;
  explicit gpu_buffer(long long n) {
    if (cudaMalloc(reinterpret_cast<void**>(&ptr), n * sizeof(float)) != cudaSuccess) ptr = nullptr;
    if (ptr != nullptr) cudaMemset(ptr, 0, n * sizeof(float));
  }
  ~gpu_buffer() { cudaFree(ptr); }
  gpu_buffer(const gpu_buffer&) = delete;
  gpu_buffer& operator=(const gpu_buffer&) = delete;
};

// The memory clock counts transfers on both edges, hence the factor 2.
inline double peak_bytes_per_second() {
  int device = 0, clock_khz = 0, bus_bits = 0;
  cudaGetDevice(&device);
  cudaDeviceGetAttribute(&clock_khz, cudaDevAttrMemoryClockRate, device);
  cudaDeviceGetAttribute(&bus_bits, cudaDevAttrGlobalMemoryBusWidth, device);
  return 2.0 * clock_khz * 1e3 * (bus_bits / 8.0);
}

// Bytes moved per second and, as "of_peak", that rate over the card's peak bandwidth.
inline void set_traffic(benchmark::State& state, long long bytes_per_iteration) {
  const long long bytes = state.iterations() * bytes_per_iteration;
  state.SetBytesProcessed(bytes);
  const double peak = peak_bytes_per_second();
  if (peak > 0)
    state.counters["of_peak"] = benchmark::Counter(bytes / peak, benchmark::Counter::kIsRate);
}

// Fails the benchmark on a pending launch or kernel error, which would make its time meaningless.
inline bool finished(benchmark::State& state) {
  const cudaError_t e = cudaDeviceSynchronize();
  if (e == cudaSuccess && cudaGetLastError() == cudaSuccess) return true;
  state.SkipWithError(cudaGetErrorString(e));
  return false;
}

}  // namespace bench
