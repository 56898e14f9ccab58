// Emulated devices: how many there are, the calling thread's current one, synchronising with
// it and resetting it.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ravuzav/hostrt/grid.hpp"
#include "state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

std::atomic<int> emulated_devices{1};
std::atomic<bool> check_pointers{true};

// A launch or copy only counts itself in and out; the lock is for waiting. New work waits while
// a reset is on, so a reset is never starved, except work from inside a kernel, which a reset
// cannot be releasing under (the kernel's own launch still counts) and which must not wait for
// a reset that waits for it.
struct work_gate {
  std::atomic<int> running{0};
  std::atomic<bool> resetting{false};
  std::mutex lock;
  std::condition_variable changed;
};
work_gate& gate() {
  static lasting<work_gate> g;
  return g.get();
}
// Work this host thread holds open.
thread_local int held_work = 0;

bool inside_kernel() {
  return held_work > 0 || current_block != nullptr;
}

void leave(work_gate& g) {
  if (g.running.fetch_sub(1) == 1 && g.resetting.load()) {
    { std::lock_guard<std::mutex> guard(g.lock); }
    g.changed.notify_all();
  }
}

}  // namespace

running_work::running_work() {
  work_gate& g = gate();
  // Counting in before looking pairs with the reset raising its flag before counting: one of
  // the two always sees the other.
  for (;;) {
    g.running.fetch_add(1);
    if (!g.resetting.load() || inside_kernel()) break;
    leave(g);
    std::unique_lock<std::mutex> guard(g.lock);
    g.changed.wait(guard, [&] { return !g.resetting.load(); });
  }
  ++held_work;
}
running_work::~running_work() {
  --held_work;
  leave(gate());
}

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

// Every stream of the device, whichever host thread gave it work, then what the work found.
cudaError_t cudaDeviceSynchronize() {
  if (const cudaError_t e = unsafe_call_refused(); e != cudaSuccess) return record(e);
  wait_device_work(this_thread().device, true);
  return record(take_async_error());
}

// As with the runtime, every allocation, stream and event of the current device goes, whichever
// host thread made it; the calling thread starts again without errors. Launches and copies that
// other host threads are running finish first, and none starts until the reset is done; called
// from inside a kernel (the launch could never finish) it refuses.
cudaError_t cudaDeviceReset() {
  if (inside_kernel()) return record(cudaErrorNotPermitted);
  wait_device_work(this_thread().device);
  work_gate& g = gate();
  std::unique_lock<std::mutex> guard(g.lock);
  g.changed.wait(guard, [&] { return !g.resetting.load(); });  // one reset at a time
  g.resetting.store(true);
  g.changed.wait(guard, [&] { return g.running.load() == 0; });
  thread_state& s = this_thread();
  release_device_pools(s.device);
  release_device_memory(s.device);
  release_device_handles(s.device);
  release_device_config(s.device);
  clear_sticky_error(s.device);
  g.resetting.store(false);
  guard.unlock();
  g.changed.notify_all();
  take_async_error();  // what queued work left pending too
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
