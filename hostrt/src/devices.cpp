// Emulated devices: how many there are, the calling thread's current one, synchronising with
// it and resetting it.

#include <atomic>

#include "state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

std::atomic<int> emulated_devices{1};
std::atomic<bool> check_pointers{true};

}  // namespace

int device_count() {
  return emulated_devices.load();
}

void set_device_count(int n) {
  emulated_devices.store(n < 1 ? 1 : n);
}

void set_pointer_checks(bool enabled) {
  check_pointers.store(enabled);
}
bool pointer_checks() {
  return check_pointers.load();
}

}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

// Launches run to completion inside launch(), so synchronising only collects what they found.
cudaError_t cudaDeviceSynchronize() {
  return record(take_async_error());
}

// As with the runtime, every allocation, stream and event of the current device goes, whichever
// host thread made it; the calling thread starts again without errors.
cudaError_t cudaDeviceReset() {
  thread_state& s = this_thread();
  release_device_pools(s.device);
  release_device_memory(s.device);
  release_device_handles(s.device);
  release_device_config(s.device);
  clear_sticky_error(s.device);
  s.async_error = cudaSuccess;
  s.last_error = cudaSuccess;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return record(cudaErrorInvalidValue);
  *device = this_thread().device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (device < 0 || device >= device_count()) return record(cudaErrorInvalidDevice);
  this_thread().device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  *count = device_count();
  return cudaSuccess;
}
