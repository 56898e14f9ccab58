#pragma once
// What the runtime's source files share: per-host-thread state, injected faults and the
// registry lookups that copies, frees and the grid runner make.

#include <cstddef>
#include <new>

#include "ravuzav/hostrt/runtime.hpp"

namespace ravuzav {
namespace hostrt {

// Runtime state built on first use and never destroyed: a user's static object may still free
// device memory in its destructor at exit, whichever was built first.
template <class T>
class lasting {
 public:
  lasting() { new (storage_) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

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

// Hands the pending asynchronous error to a synchronising call (and clears it).
cudaError_t take_async_error();

// Counts one call of the given kind; true (with the code to fail with) when an injected fault
// fires on it.
bool injected_fault_fires(api_call call, cudaError_t* code);

// Inside one live allocation that kernels may address; n = 0 asks only whether p starts in one.
bool is_device_range(const void* p, std::size_t n);
// Inside a live allocation or just past its end (the end of a [first, last) pair, an empty
// tail): an address a kernel argument may hold.
bool is_device_address(const void* p);

// A default stream, or a live stream of any device: where copies and fills may go.
bool stream_exists(cudaStream_t stream);

// Bytes of every kind of allocation the machine can hold; see set_memory_limit.
std::size_t physical_memory();

// Release everything made on the device, for cudaDeviceReset.
void release_device_memory(int device);
void release_device_handles(int device);

}  // namespace hostrt
}  // namespace ravuzav
