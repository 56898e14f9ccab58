#pragma once
// What the GPU benchmark programs share: a device check, a buffer sized past the L2 cache, a
// device clock from CUDA events, and the card's peak memory bandwidth, so that rates read as a
// fraction of what the card can move.

#include <benchmark/benchmark.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <climits>
#include <string>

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

inline long long l2_bytes() {
  int device = 0, bytes = 0;
  cudaGetDevice(&device);
  cudaDeviceGetAttribute(&bytes, cudaDevAttrL2CacheSize, device);
  return bytes;
}

// Floats of the bandwidth benchmarks' buffers: 4x the L2 cache and at least 100 MB, so a pass
// reads memory and not the cache (400 MB on an RTX 4090), within an int count and a third of the
// free memory (a benchmark holds up to two such buffers).
inline int buffer_floats() {
  std::size_t free_bytes = 0, total = 0;
  cudaMemGetInfo(&free_bytes, &total);
  long long n = std::max(25000000LL, 4 * l2_bytes() / static_cast<long long>(sizeof(float)));
  n = std::min(n, static_cast<long long>(free_bytes / 3 / sizeof(float)));
  return static_cast<int>(std::min(n, static_cast<long long>(INT_MAX)));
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

// The device's own time of each timed call, from events on the default stream around it; the
// benchmark's real time stays the wall time per call, host work and launches included.
class device_clock {
 public:
  device_clock() {
    cudaEventCreate(&start_);
    cudaEventCreate(&stop_);
  }
  ~device_clock() {
    cudaEventDestroy(start_);
    cudaEventDestroy(stop_);
  }
  device_clock(const device_clock&) = delete;
  device_clock& operator=(const device_clock&) = delete;

  void begin() { cudaEventRecord(start_); }
  void end() {
    cudaEventRecord(stop_);
    cudaEventSynchronize(stop_);
    float ms = 0.0f;
    if (cudaEventElapsedTime(&ms, start_, stop_) == cudaSuccess) seconds_ += ms * 1e-3;
  }
  double seconds() const { return seconds_; }

 private:
  cudaEvent_t start_ = nullptr, stop_ = nullptr;
  double seconds_ = 0.0;
};

// Runs call once per iteration between the device clock's events; the device time per call is
// the counter "device_us". Returns the device seconds of all iterations, for set_traffic.
template <class F>
double timed(benchmark::State& state, F&& call) {
  device_clock clock;
  for (auto _ : state) {
    clock.begin();
    call();
    clock.end();
  }
  if (state.iterations() > 0)
    state.counters["device_us"] = clock.seconds() * 1e6 / static_cast<double>(state.iterations());
  return clock.seconds();
}

// The memory clock counts transfers on both edges, hence the factor 2.
inline double peak_bytes_per_second() {
  int device = 0, clock_khz = 0, bus_bits = 0;
  cudaGetDevice(&device);
  cudaDeviceGetAttribute(&clock_khz, cudaDevAttrMemoryClockRate, device);
  cudaDeviceGetAttribute(&bus_bits, cudaDevAttrGlobalMemoryBusWidth, device);
  return 2.0 * clock_khz * 1e3 * (bus_bits / 8.0);
}

// Bytes moved per second of wall time and, as "of_peak", per second of device time over the
// card's peak bandwidth: only for buffers at least 4x the L2, where the rate is memory's.
inline void set_traffic(benchmark::State& state, long long bytes_per_iteration,
                        double device_seconds) {
  const long long bytes = state.iterations() * bytes_per_iteration;
  state.SetBytesProcessed(bytes);
  const double peak = peak_bytes_per_second();
  if (peak > 0 && device_seconds > 0 && bytes_per_iteration >= 4 * l2_bytes())
    state.counters["of_peak"] = bytes / device_seconds / peak;
}

// Fails the benchmark on a pending launch or kernel error, which would make its time meaningless.
// The library's routines clear the errors they report, so their results are checked besides.
inline bool finished(benchmark::State& state) {
  const cudaError_t e = cudaDeviceSynchronize();
  if (e == cudaSuccess && cudaGetLastError() == cudaSuccess) return true;
  state.SkipWithError(cudaGetErrorString(e));
  return false;
}

// Fails the benchmark when a routine's result shows that it failed: a failing routine returns
// at once and would be timed as a fast no-op.
inline bool result_ok(benchmark::State& state, bool ok, const std::string& what) {
  if (!ok) state.SkipWithError((what + ": the routine failed (see its printed line)").c_str());
  return ok;
}

}  // namespace bench
