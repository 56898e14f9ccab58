#pragma once
// Buffers shared by the benchmark programs: a device buffer for the library and a host buffer of
// the same values for the peers, both mapped before any timing starts; one worker bound for all.

#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ravuzav/kelcu_random.hpp"
#include "ravuzav/platform.hpp"

namespace bench {

#if defined(RAVUZAV_BACKEND_HOST)
// The runner's workers and the OpenMP peers are bounded alike, by OMP_NUM_THREADS.
inline const bool workers_bounded = [] {
  ravuzav::hostrt::set_worker_count(omp_get_max_threads());
  return true;
}();
#endif

// Values of many magnitudes with both signs, so a reduction cannot shortcut them.
inline std::vector<float> varied_values(int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  int seed = 2024;
  for (float& x : v)
    x = (ravuzav::dpr32_randf(&seed) - 0.3f) * 1000.0f;
  return v;
}

struct device_floats {
  float* ptr = nullptr;

  explicit device_floats(const std::vector<float>& values) {
    const std::size_t bytes = values.size() * sizeof(float);
    if (cudaMalloc(reinterpret_cast<void**>(&ptr), bytes) != cudaSuccess) {
      ptr = nullptr;
      return;
    }
    cudaMemcpy(ptr, values.data(), bytes, cudaMemcpyHostToDevice);
  }
  ~device_floats() { cudaFree(ptr); }
  device_floats(const device_floats&) = delete;
  device_floats& operator=(const device_floats&) = delete;
};

// On 4 KiB pages, like a large cudaMalloc block of the CPU runtime, so neither side gains from
// alignment or fewer TLB misses.
struct host_floats {
  std::unique_ptr<float[], void (*)(void*)> data{nullptr, std::free};

  explicit host_floats(const std::vector<float>& values) {
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    const std::size_t bytes =
        (values.size() * sizeof(float) + huge_page - 1) / huge_page * huge_page;
    data.reset(static_cast<float*>(std::aligned_alloc(huge_page, bytes)));
    madvise(data.get(), bytes, MADV_NOHUGEPAGE);
    for (std::size_t i = 0; i < values.size(); ++i)
      data[i] = values[i];
  }
  float* get() const { return data.get(); }
};

inline void set_bytes(benchmark::State& state, long long n) {
  state.SetBytesProcessed(state.iterations() * n * static_cast<long long>(sizeof(float)));
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace bench
