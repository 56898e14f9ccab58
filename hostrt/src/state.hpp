#pragma once
// Per-host-thread runtime state shared by the runtime calls and the grid runner.

#include <cstddef>

#include "ravuzav/hostrt/runtime.hpp"

namespace ravuzav {
namespace hostrt {

struct thread_state {
  int device = 0;
  cudaError_t last_error = cudaSuccess;   // what cudaGetLastError returns and clears
  cudaError_t async_error = cudaSuccess;  // found by a kernel, reported at the next sync
  unsigned long long launches = 0;
  launch_record last{0, 0};
};

thread_state& this_thread();

// Makes e the calling thread's pending error unless it is cudaSuccess; returns e.
cudaError_t record(cudaError_t e);

bool is_device_range(const void* p, std::size_t n);

}  // namespace hostrt
}  // namespace ravuzav
