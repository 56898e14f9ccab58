// What a program may set on a device: flags, limits, cache preferences and peer access. Kept
// per emulated device for the whole process, as the runtime keeps them in the device's primary
// context, and forgotten by cudaDeviceReset.

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {
// Room the runtime's own frames take on a fiber stack beside a kernel's local memory.
constexpr std::size_t fiber_stack_reserve = std::size_t{64} << 10;

constexpr int limit_kinds = cudaLimitPersistingL2CacheSize + 1;

// The runtime's defaults: 1 KiB of stack per thread, 1 MiB of printf buffer, 8 MiB of device
// heap, nesting depth 2 and 2048 pending launches for device-side launches, 64-byte L2 fetches,
// nothing set aside for persisting lines.
constexpr std::size_t default_limits[limit_kinds] = {1024, 1 << 20, 8 << 20, 2, 2048, 64, 0};

struct device_config {
  unsigned flags = cudaDeviceScheduleAuto;
  cudaFuncCache cache = cudaFuncCachePreferNone;
  std::size_t limits[limit_kinds];
  std::set<int> peers;  // devices whose memory this one's kernels may reach

  device_config() { std::memcpy(limits, default_limits, sizeof limits); }
};

struct config_table {
  std::mutex lock;
  std::map<int, device_config> devices;
};

config_table& configs() {
  static config_table t;
  return t;
}

bool valid_device(int d) {
  return d >= 0 && d < device_count();
}

// Runs f on the calling thread's device's configuration under the lock.
template <class F>
auto with_current(F f) {
  config_table& t = configs();
  std::lock_guard<std::mutex> guard(t.lock);
  return f(t.devices[this_thread().device]);
}

}  // namespace

std::size_t stack_size_limit() {
  return with_current([](device_config& c) { return c.limits[cudaLimitStackSize]; });
}

bool peer_access_enabled(int device, int peer) {
  if (device == peer) return true;
  config_table& t = configs();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.devices.find(device);
  return it != t.devices.end() && it->second.peers.count(peer) != 0;
}

void release_device_config(int device) {
  config_table& t = configs();
  std::lock_guard<std::mutex> guard(t.lock);
  t.devices.erase(device);
  // The reset device's memory is gone for its peers too.
  for (auto& d : t.devices)
    d.second.peers.erase(device);
}

}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
  if (runtimeVersion == nullptr) return record(cudaErrorInvalidValue);
  *runtimeVersion = CUDART_VERSION;
  return cudaSuccess;
}

// The "driver" is this runtime too, so it supports exactly the version it mirrors.
cudaError_t cudaDriverGetVersion(int* driverVersion) {
  if (driverVersion == nullptr) return record(cudaErrorInvalidValue);
  *driverVersion = CUDART_VERSION;
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  const unsigned schedule = flags & cudaDeviceScheduleMask;
  if ((flags & ~static_cast<unsigned>(cudaDeviceMask)) != 0 || schedule == 3 || schedule > 4)
    return record(cudaErrorInvalidValue);
  with_current([&](device_config& c) { c.flags = flags; });
  return cudaSuccess;
}

// Page-locked memory is always mapped here, so cudaDeviceMapHost is always among the flags.
cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
  if (flags == nullptr) return record(cudaErrorInvalidValue);
  *flags = with_current([](device_config& c) { return c.flags; }) | cudaDeviceMapHost;
  return cudaSuccess;
}

// Every limit is kept as set, except where the runtime clamps: fetches of at most 128 bytes,
// and no persisting L2 lines on a device that reports none.
cudaError_t cudaDeviceSetLimit(cudaLimit limit, std::size_t value) {
  if (limit < cudaLimitStackSize || limit >= limit_kinds) return record(cudaErrorUnsupportedLimit);
  if (limit == cudaLimitMaxL2FetchGranularity && value > 128) value = 128;
  if (limit == cudaLimitPersistingL2CacheSize) value = 0;
  with_current([&](device_config& c) { c.limits[limit] = value; });
  // A kernel's local memory lives on its fiber's stack beside the runtime's frames; stacks only
  // grow, since the default already holds the most local memory a GPU thread may have.
  if (limit == cudaLimitStackSize && value > fiber_stack_size() - fiber_stack_reserve)
    set_fiber_stack_size(value + fiber_stack_reserve);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetLimit(std::size_t* pValue, cudaLimit limit) {
  if (pValue == nullptr) return record(cudaErrorInvalidValue);
  if (limit < cudaLimitStackSize || limit >= limit_kinds) return record(cudaErrorUnsupportedLimit);
  *pValue = with_current([&](device_config& c) { return c.limits[limit]; });
  return cudaSuccess;
}

namespace {
bool valid_cache(cudaFuncCache c) {
  return c >= cudaFuncCachePreferNone && c <= cudaFuncCachePreferEqual;
}
}  // namespace

cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache cacheConfig) {
  if (!valid_cache(cacheConfig)) return record(cudaErrorInvalidValue);
  with_current([&](device_config& c) { c.cache = cacheConfig; });
  return cudaSuccess;
}

cudaError_t cudaDeviceGetCacheConfig(cudaFuncCache* pCacheConfig) {
  if (pCacheConfig == nullptr) return record(cudaErrorInvalidValue);
  *pCacheConfig = with_current([](device_config& c) { return c.cache; });
  return cudaSuccess;
}

cudaError_t cudaFuncSetCacheConfig(const void* func, cudaFuncCache cacheConfig) {
  if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
  if (!valid_cache(cacheConfig)) return record(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t cudaDeviceSetSharedMemConfig(cudaSharedMemConfig config) {
  if (config < cudaSharedMemBankSizeDefault || config > cudaSharedMemBankSizeEightByte)
    return record(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetSharedMemConfig(cudaSharedMemConfig* pConfig) {
  if (pConfig == nullptr) return record(cudaErrorInvalidValue);
  *pConfig = cudaSharedMemBankSizeFourByte;
  return cudaSuccess;
}

// A device is not its own peer, as with the runtime.
cudaError_t cudaDeviceCanAccessPeer(int* canAccessPeer, int device, int peerDevice) {
  if (canAccessPeer == nullptr) return record(cudaErrorInvalidValue);
  if (!valid_device(device) || !valid_device(peerDevice)) return record(cudaErrorInvalidDevice);
  *canAccessPeer = device != peerDevice;
  return cudaSuccess;
}

cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags) {
  if (flags != 0) return record(cudaErrorInvalidValue);
  const int self = this_thread().device;
  if (!valid_device(peerDevice) || peerDevice == self) return record(cudaErrorInvalidDevice);
  const bool added =
      with_current([&](device_config& c) { return c.peers.insert(peerDevice).second; });
  return added ? cudaSuccess : record(cudaErrorPeerAccessAlreadyEnabled);
}

cudaError_t cudaDeviceDisablePeerAccess(int peerDevice) {
  if (!valid_device(peerDevice)) return record(cudaErrorInvalidDevice);
  const bool removed =
      with_current([&](device_config& c) { return c.peers.erase(peerDevice) != 0; });
  return removed ? cudaSuccess : record(cudaErrorPeerAccessNotEnabled);
}

cudaError_t cudaChooseDevice(int* device, const cudaDeviceProp* prop) {
  if (device == nullptr || prop == nullptr) return record(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int device) {
  if (pciBusId == nullptr || len <= 0) return record(cudaErrorInvalidValue);
  if (!valid_device(device)) return record(cudaErrorInvalidDevice);
  std::snprintf(pciBusId, static_cast<std::size_t>(len), "0000:%02x:00.0", device);
  return cudaSuccess;
}

// Takes the runtime's three spellings: domain:bus:device.function, domain:bus:device and
// bus:device.function, all in hexadecimal.
cudaError_t cudaDeviceGetByPCIBusId(int* device, const char* pciBusId) {
  if (device == nullptr || pciBusId == nullptr) return record(cudaErrorInvalidValue);
  unsigned domain = 0, bus = 0, slot = 0, function = 0;
  char tail = 0;
  bool parsed = std::sscanf(pciBusId, "%x:%x:%x.%x%c", &domain, &bus, &slot, &function, &tail) == 4;
  if (!parsed) {
    domain = bus = slot = function = 0;
    parsed = std::sscanf(pciBusId, "%x:%x:%x%c", &domain, &bus, &slot, &tail) == 3;
  }
  if (!parsed) {
    domain = bus = slot = function = 0;
    parsed = std::sscanf(pciBusId, "%x:%x.%x%c", &bus, &slot, &function, &tail) == 3;
  }
  if (!parsed) return record(cudaErrorInvalidValue);
  if (domain != 0 || slot != 0 || function != 0 || !valid_device(static_cast<int>(bus)))
    return record(cudaErrorInvalidDevice);
  *device = static_cast<int>(bus);
  return cudaSuccess;
}

cudaError_t cudaIpcGetEventHandle(cudaIpcEventHandle_t*, cudaEvent_t) {
  return record(cudaErrorNotSupported);
}
cudaError_t cudaIpcOpenEventHandle(cudaEvent_t*, cudaIpcEventHandle_t) {
  return record(cudaErrorNotSupported);
}
cudaError_t cudaIpcGetMemHandle(cudaIpcMemHandle_t*, void*) {
  return record(cudaErrorNotSupported);
}
cudaError_t cudaIpcOpenMemHandle(void**, cudaIpcMemHandle_t, unsigned int) {
  return record(cudaErrorNotSupported);
}
cudaError_t cudaIpcCloseMemHandle(void*) {
  return record(cudaErrorNotSupported);
}

cudaError_t cudaProfilerStart() {
  return cudaSuccess;
}
cudaError_t cudaProfilerStop() {
  return cudaSuccess;
}
