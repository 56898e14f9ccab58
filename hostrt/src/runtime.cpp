// Device memory, errors and devices of the CPU runtime.
//
// Device memory is ordinary heap memory, so AddressSanitizer watches kernels that overrun it.
// Every live block is recorded (base, size, device) so that copies, frees and kernel arguments
// can be checked the way a GPU would fault on them.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/mman.h>

#include "ravuzav/hostrt/runtime.hpp"
#include "state.hpp"

// Implements the memory, copy, error and device calls on top of two kinds of state: a
// process-wide, mutex-guarded map of live blocks, and per-thread state holding the current device
// and pending errors. cudaMalloc enters a block under the calling thread's device and cudaFree
// takes it out; cudaMemcpy and the range queries look addresses up in between. Failures pass
// through record, which keeps them for cudaGetLastError on the same thread. Call counters and
// armed faults are per thread too, so one thread's injected failure does not hit another's calls.
RAVUZAV_HOSTRT_TLS uint3 threadIdx;
RAVUZAV_HOSTRT_TLS uint3 blockIdx;
RAVUZAV_HOSTRT_TLS dim3 blockDim;
RAVUZAV_HOSTRT_TLS dim3 gridDim;

namespace ravuzav {
namespace hostrt {
namespace {

// cudaMalloc's published alignment guarantee.
constexpr std::size_t device_alignment = 256;
constexpr std::size_t huge_page = std::size_t{2} << 20;

struct allocation {
  std::size_t size;
  int device;
};

// The map and its lock live together; code that touches blocks holds lock for the whole lookup,
// since another thread's insert or erase may run at the same time. Range lookups depend on the map
// being ordered by address.
struct registry {
  std::mutex lock;
  std::map<std::uintptr_t, allocation> blocks;  // by base address
};

// A function-local static is built on first use, so a static initialiser elsewhere that allocates
// device memory still finds a constructed map.
registry& allocations() {
  static registry r;
  return r;
}

std::atomic<int> emulated_devices{1};
// This file only stores and reports the flag; the checks in cudaMemcpy and cudaFree run whatever
// its value.
std::atomic<bool> check_pointers{true};

struct injected_fault {
  int countdown = 0;  // calls left until the failing one; 0: none armed
  cudaError_t code = cudaSuccess;

  // True when this call is the one that must fail.
  bool fires() {
    // A fault fires once and then stays disarmed. With countdown 3, two calls leave 2 and 1 and
    // pass, the third reaches 0 and fails, and later calls stop at this test.
    if (countdown == 0) return false;
    return --countdown == 0;
  }
};

thread_local injected_fault malloc_fault;
thread_local injected_fault memcpy_fault;
thread_local unsigned long long mallocs = 0;
thread_local unsigned long long memcpys = 0;

// Finds the live allocation holding [p, p + n); the caller holds the lock.
bool inside_allocation(const registry& r, const void* p, std::size_t n) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  // upper_bound gives the first block based above addr, so the one before it is the only block
  // that can hold addr, as live blocks do not overlap. If there is none before it, addr lies below
  // every block.
  auto it = r.blocks.upper_bound(addr);
  if (it == r.blocks.begin()) return false;
  --it;
  const std::uintptr_t offset = addr - it->first;
  if (offset > it->second.size) return false;
  // An empty range asks whether p itself points into the block, so the address one past the end
  // does not count.
  if (n == 0) return offset < it->second.size || it->second.size == 0;
  // Subtracting from the size avoids computing p + n, which could wrap for a huge n. In a 256-byte
  // block at offset 240, 16 bytes fit (256 - 240 = 16) and 17 do not.
  return it->second.size - offset >= n;
}

}  // namespace

thread_state& this_thread() {
  thread_local thread_state s;
  return s;
}

cudaError_t record(cudaError_t e) {
  // Success never overwrites a stored error, so a failure survives later successful calls until
  // cudaGetLastError collects it. A newer failure replaces an older one.
  if (e != cudaSuccess) this_thread().last_error = e;
  return e;
}

bool is_device_range(const void* p, std::size_t n) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  return inside_allocation(r, p, n);
}

// Returns the bytes left from p to the end of its block: 192 for an address 64 bytes into a
// 256-byte block. An address in no live block, or exactly at a block's end, gives 0.
std::size_t device_extent(const void* p) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  auto it = r.blocks.upper_bound(addr);
  if (it == r.blocks.begin()) return 0;
  --it;
  const std::uintptr_t offset = addr - it->first;
  return offset < it->second.size ? it->second.size - offset : 0;
}

bool is_device_pointer(const void* p) {
  return is_device_range(p, 0);
}

int device_count() {
  return emulated_devices.load();
}

void set_device_count(int n) {
  // The count is kept at 1 or more, so device 0 is valid for cudaSetDevice.
  emulated_devices.store(n < 1 ? 1 : n);
}

// A negative device counts the blocks of all devices. The walk visits every live block with the
// lock held, so its cost grows with their number.
std::size_t live_allocations(int device) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  std::size_t n = 0;
  for (const auto& b : r.blocks)
    if (device < 0 || b.second.device == device) ++n;
  return n;
}

std::size_t live_bytes(int device) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  std::size_t n = 0;
  for (const auto& b : r.blocks)
    if (device < 0 || b.second.device == device) n += b.second.size;
  return n;
}

unsigned long long malloc_count() {
  return mallocs;
}
unsigned long long memcpy_count() {
  return memcpys;
}

void fail_nth_malloc(int n, cudaError_t code) {
  // Arms the calling thread only, and replaces a fault already armed. An n of 1 fails the next
  // call; 0 or less disarms.
  malloc_fault = {n < 0 ? 0 : n, code};
}
void fail_nth_memcpy(int n, cudaError_t code) {
  memcpy_fault = {n < 0 ? 0 : n, code};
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

// A zero-byte request succeeds with a null pointer; a failed one leaves the pointer null.
cudaError_t cudaMalloc(void** devPtr, std::size_t size) {
  if (devPtr == nullptr) return record(cudaErrorInvalidValue);
  *devPtr = nullptr;
  // Counted before the fault and size tests, so failed and zero-byte requests count as well; only
  // a null devPtr is left out.
  ++mallocs;
  if (malloc_fault.fires()) return record(malloc_fault.code);
  if (size == 0) return cudaSuccess;
  // Large blocks sit on 2 MiB pages where the system allows it, as GPU memory does: a kernel's
  // strided walk then misses the TLB once per 2 MiB rather than once per 4 KiB.
  const bool large = size >= huge_page;
  void* p = nullptr;
  // posix_memalign reports failure through its return value, and its memory is released with
  // std::free, which cudaFree relies on.
  if (posix_memalign(&p, large ? huge_page : device_alignment, size) != 0)
    return record(cudaErrorMemoryAllocation);
  // The length is rounded down to whole huge pages, so 5 MiB advises the first 4 MiB and leaves
  // the tail, whose last page may hold other heap data. The result is ignored because this is only
  // a hint: without it the block works on ordinary pages.
  if (large) madvise(p, size / huge_page * huge_page, MADV_HUGEPAGE);
  registry& r = allocations();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.blocks[reinterpret_cast<std::uintptr_t>(p)] = allocation{size, this_thread().device};
  }
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  if (devPtr == nullptr) return cudaSuccess;
  registry& r = allocations();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    // Only an exact base address matches. An interior pointer, a host pointer or a block already
    // freed is reported as an invalid value and never reaches std::free.
    auto it = r.blocks.find(reinterpret_cast<std::uintptr_t>(devPtr));
    if (it == r.blocks.end()) return record(cudaErrorInvalidValue);
    // The entry must go before the memory does. Once freed, the address can be handed to another
    // thread's cudaMalloc, and a late erase would remove that new block's entry.
    r.blocks.erase(it);
  }
  std::free(devPtr);
  return cudaSuccess;
}

// The device side of a copy must lie inside one live allocation and the host side outside all
// of them; a mismatch is what a real driver reports as an invalid argument.
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  ++memcpys;
  if (memcpy_fault.fires()) return record(memcpy_fault.code);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault)
    return record(cudaErrorInvalidMemcpyDirection);
  // A zero-byte copy succeeds even with null pointers, but a bad direction has already been
  // refused above.
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
  const bool dst_dev = is_device_range(dst, count);
  const bool src_dev = is_device_range(src, count);
  bool ok = true;
  switch (kind) {
    case cudaMemcpyHostToHost:
      ok = !is_device_pointer(dst) && !is_device_pointer(src);
      break;
    case cudaMemcpyHostToDevice:
      ok = dst_dev && !is_device_pointer(src);
      break;
    case cudaMemcpyDeviceToHost:
      ok = src_dev && !is_device_pointer(dst);
      break;
    case cudaMemcpyDeviceToDevice:
      ok = dst_dev && src_dev;
      break;
    // For example, copying 300 bytes out of a 256-byte block makes src_dev false while src is
    // still a device pointer, so the copy is refused rather than taken for a host read.
    case cudaMemcpyDefault:
      // Inferred from the addresses; a pointer that only starts inside a block overruns it.
      ok = (dst_dev || !is_device_pointer(dst)) && (src_dev || !is_device_pointer(src));
      break;
  }
  if (!ok) return record(cudaErrorInvalidValue);
  // memmove rather than memcpy, since source and destination may overlap, for instance within one
  // device block.
  std::memmove(dst, src, count);
  return cudaSuccess;
}

// Launches run to completion inside launch(), so synchronising only collects what they found.
cudaError_t cudaDeviceSynchronize() {
  thread_state& s = this_thread();
  // The pending error is handed over once: it is cleared here and then recorded as the last error.
  // With nothing pending, record leaves an earlier last error in place.
  const cudaError_t e = s.async_error;
  s.async_error = cudaSuccess;
  return record(e);
}

cudaError_t cudaGetLastError() {
  thread_state& s = this_thread();
  const cudaError_t e = s.last_error;
  // Reading resets the error, so a second call returns cudaSuccess unless something failed in
  // between; cudaPeekAtLastError leaves it set.
  s.last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() {
  return this_thread().last_error;
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "cudaSuccess";
    case cudaErrorInvalidValue:
      return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation:
      return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError:
      return "cudaErrorInitializationError";
    case cudaErrorCudartUnloading:
      return "cudaErrorCudartUnloading";
    case cudaErrorInvalidConfiguration:
      return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidPitchValue:
      return "cudaErrorInvalidPitchValue";
    case cudaErrorInvalidSymbol:
      return "cudaErrorInvalidSymbol";
    case cudaErrorInvalidHostPointer:
      return "cudaErrorInvalidHostPointer";
    case cudaErrorInvalidDevicePointer:
      return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection:
      return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorMissingConfiguration:
      return "cudaErrorMissingConfiguration";
    case cudaErrorInvalidDeviceFunction:
      return "cudaErrorInvalidDeviceFunction";
    case cudaErrorNoDevice:
      return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice:
      return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle:
      return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotReady:
      return "cudaErrorNotReady";
    case cudaErrorIllegalAddress:
      return "cudaErrorIllegalAddress";
    case cudaErrorLaunchOutOfResources:
      return "cudaErrorLaunchOutOfResources";
    case cudaErrorAssert:
      return "cudaErrorAssert";
    case cudaErrorHostMemoryAlreadyRegistered:
      return "cudaErrorHostMemoryAlreadyRegistered";
    case cudaErrorHostMemoryNotRegistered:
      return "cudaErrorHostMemoryNotRegistered";
    case cudaErrorMisalignedAddress:
      return "cudaErrorMisalignedAddress";
    case cudaErrorLaunchFailure:
      return "cudaErrorLaunchFailure";
    case cudaErrorNotPermitted:
      return "cudaErrorNotPermitted";
    case cudaErrorNotSupported:
      return "cudaErrorNotSupported";
    case cudaErrorUnknown:
      return "cudaErrorUnknown";
  }
  // Reached only by a value that matches no case, such as an integer cast to cudaError_t.
  return "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInitializationError:
      return "initialization error";
    case cudaErrorCudartUnloading:
      return "driver shutting down";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidPitchValue:
      return "invalid pitch argument";
    case cudaErrorInvalidSymbol:
      return "invalid device symbol";
    case cudaErrorInvalidHostPointer:
      return "invalid host pointer";
    case cudaErrorInvalidDevicePointer:
      return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction for memcpy";
    case cudaErrorMissingConfiguration:
      return "__global__ function call is not configured";
    case cudaErrorInvalidDeviceFunction:
      return "invalid device function";
    case cudaErrorNoDevice:
      return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice:
      return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle:
      return "invalid resource handle";
    case cudaErrorNotReady:
      return "device not ready";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources:
      return "too many resources requested for launch";
    case cudaErrorAssert:
      return "device-side assert triggered";
    case cudaErrorHostMemoryAlreadyRegistered:
      return "part or all of the requested memory range is already mapped";
    case cudaErrorHostMemoryNotRegistered:
      return "pointer does not correspond to a registered memory region";
    case cudaErrorMisalignedAddress:
      return "misaligned address";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
    case cudaErrorNotPermitted:
      return "operation not permitted";
    case cudaErrorNotSupported:
      return "operation not supported";
    case cudaErrorUnknown:
      return "unknown error";
  }
  return "unrecognized error code";
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return record(cudaErrorInvalidValue);
  *device = this_thread().device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (device < 0 || device >= device_count()) return record(cudaErrorInvalidDevice);
  // Changes the device of the calling thread alone; its later allocations are entered under this
  // number, and existing blocks keep theirs.
  this_thread().device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  *count = device_count();
  return cudaSuccess;
}
