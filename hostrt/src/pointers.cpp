// Registered host memory, what the runtime says about a pointer, and the hints of managed
// memory. Every kind of memory is host memory at one address, so a device pointer for host
// memory is the host pointer itself, and the hints have nothing to move.

#include "state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

bool valid_device(int d) {
  return d >= 0 && d < device_count();
}

// A place a managed range may be prefetched to or advised about: a device, or the host.
bool valid_location(const cudaMemLocation& l) {
  switch (l.type) {
    case cudaMemLocationTypeDevice:
      return valid_device(l.id);
    case cudaMemLocationTypeHost:
    case cudaMemLocationTypeHostNuma:
    case cudaMemLocationTypeHostNumaCurrent:
      return true;
    default:
      return false;
  }
}

// [p, p + n) inside one managed allocation; n = 0 asks only about p.
bool managed_range(const void* p, std::size_t n) {
  block_info b;
  if (p == nullptr || !find_block(p, &b) || b.kind != block_kind::managed) return false;
  const std::size_t offset =
      static_cast<std::size_t>(static_cast<const char*>(p) - static_cast<const char*>(b.base));
  return b.size - offset >= n;
}

}  // namespace
}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

// Read-only and I/O registrations ask for what a CPU runtime cannot enforce or reach.
cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned int flags) {
  constexpr unsigned known = cudaHostRegisterPortable | cudaHostRegisterMapped |
                             cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
  if (ptr == nullptr || size == 0 || (flags & ~known) != 0) return record(cudaErrorInvalidValue);
  if (flags & (cudaHostRegisterIoMemory | cudaHostRegisterReadOnly))
    return record(cudaErrorNotSupported);
  return record(register_host_range(ptr, size));
}

cudaError_t cudaHostUnregister(void* ptr) {
  if (ptr == nullptr) return record(cudaErrorInvalidValue);
  return record(unregister_host_range(ptr));
}

// Page-locked memory of either kind, at the same address on the device.
cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
  if (pDevice == nullptr || flags != 0) return record(cudaErrorInvalidValue);
  *pDevice = nullptr;
  block_info b;
  if (pHost == nullptr || !find_block(pHost, &b) ||
      (b.kind != block_kind::pinned_host && b.kind != block_kind::registered_host))
    return record(cudaErrorInvalidValue);
  *pDevice = pHost;
  return cudaSuccess;
}

// Every page-locked block here is mapped and reachable from every device, whatever flags it
// was made with, so those are the flags it reports.
cudaError_t cudaHostGetFlags(unsigned int* pFlags, void* pHost) {
  if (pFlags == nullptr) return record(cudaErrorInvalidValue);
  block_info b;
  if (pHost == nullptr || !find_block(pHost, &b) ||
      (b.kind != block_kind::pinned_host && b.kind != block_kind::registered_host))
    return record(cudaErrorInvalidValue);
  *pFlags = cudaHostAllocMapped | cudaHostAllocPortable;
  return cudaSuccess;
}

// Memory the runtime did not make is unregistered host memory: no device, no device address.
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
  if (attributes == nullptr) return record(cudaErrorInvalidValue);
  *attributes = cudaPointerAttributes{};
  void* const p = const_cast<void*>(ptr);
  block_info b;
  if (ptr == nullptr || !find_block(ptr, &b)) {
    attributes->type = cudaMemoryTypeUnregistered;
    attributes->device = cudaInvalidDeviceId;
    return cudaSuccess;
  }
  attributes->device = b.device;
  attributes->devicePointer = p;
  switch (b.kind) {
    case block_kind::device:
      attributes->type = cudaMemoryTypeDevice;
      break;
    case block_kind::pinned_host:
    case block_kind::registered_host:
      attributes->type = cudaMemoryTypeHost;
      attributes->hostPointer = p;
      break;
    case block_kind::managed:
      attributes->type = cudaMemoryTypeManaged;
      attributes->hostPointer = p;
      break;
  }
  return cudaSuccess;
}

cudaError_t cudaMemPrefetchAsync(const void* devPtr, std::size_t count, cudaMemLocation location,
                                 unsigned int flags, cudaStream_t stream) {
  if (!stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
  if (flags != 0 || !valid_location(location)) return record(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (!managed_range(devPtr, count)) return record(cudaErrorInvalidValue);
  return cudaSuccess;
}

// The location matters only to the advice that names one.
cudaError_t cudaMemAdvise(const void* devPtr, std::size_t count, cudaMemoryAdvise advice,
                          cudaMemLocation location) {
  if (advice < cudaMemAdviseSetReadMostly || advice > cudaMemAdviseUnsetAccessedBy)
    return record(cudaErrorInvalidValue);
  const bool names_place = advice == cudaMemAdviseSetPreferredLocation ||
                           advice == cudaMemAdviseSetAccessedBy ||
                           advice == cudaMemAdviseUnsetAccessedBy;
  if (names_place && !valid_location(location)) return record(cudaErrorInvalidValue);
  if (count == 0 || !managed_range(devPtr, count)) return record(cudaErrorInvalidValue);
  return cudaSuccess;
}

// The whole allocation (length 0, or its full size) from its start, as on devices without
// pageable memory access; a single-stream attachment needs a stream of its own.
cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void* devPtr, std::size_t length,
                                     unsigned int flags) {
  if (!stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
  if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost && flags != cudaMemAttachSingle)
    return record(cudaErrorInvalidValue);
  block_info b;
  if (devPtr == nullptr || !find_block(devPtr, &b) || b.kind != block_kind::managed ||
      b.base != devPtr || (length != 0 && length != b.size))
    return record(cudaErrorInvalidValue);
  if (flags == cudaMemAttachSingle && (stream == nullptr || stream == cudaStreamLegacy))
    return record(cudaErrorInvalidValue);
  return cudaSuccess;
}
