#pragma once
// Buffers shared by the benchmark programs: a device buffer for the library and a host buffer of
// the same values for the peers, both mapped before any timing starts.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ravuzav/kelcu_random.hpp"
#include "ravuzav/platform.hpp"

namespace bench {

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

// Page-aligned like a large cudaMalloc block, so neither side gains from alignment.
struct host_floats {
  std::unique_ptr<float[], void (*)(void*)> data{nullptr, std::free};

  explicit host_floats(const std::vector<float>& values) {
    const std::size_t bytes = (values.size() * sizeof(float) + 4095) / 4096 * 4096;
    data.reset(static_cast<float*>(std::aligned_alloc(4096, bytes)));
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
