#pragma once
// A device copy of a host vector for kernels under test, read back whole.

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "ravuzav/platform.hpp"

namespace ravuzav {
namespace test {

template <class T>
struct device_buffer {
  T* ptr = nullptr;
  std::size_t n = 0;
  explicit device_buffer(const std::vector<T>& host) : n(host.size()) {
    EXPECT_EQ(cudaMalloc(&ptr, n * sizeof(T)), cudaSuccess);
    cudaMemcpy(ptr, host.data(), n * sizeof(T), cudaMemcpyHostToDevice);
  }
  explicit device_buffer(std::size_t count, T fill = T())
      : device_buffer(std::vector<T>(count, fill)) {}
  ~device_buffer() { cudaFree(ptr); }
  std::vector<T> get() const {
    std::vector<T> host(n);
    cudaMemcpy(host.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost);
    return host;
  }
};

}  // namespace test
}  // namespace ravuzav
