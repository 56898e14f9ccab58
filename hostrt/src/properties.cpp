// What the CPU runtime says about its devices. Every emulated device is the whole machine: its
// memory is the machine's, its multiprocessors are the runner's workers, and its limits are
// the ones launches are checked against.

#include <climits>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "ravuzav/hostrt/shared_memory.hpp"
#include "state.hpp"

namespace ravuzav {
namespace hostrt {

std::size_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 0;
}

namespace {

constexpr std::size_t kib = 1024;

// What the kernel would hand out without swapping (page cache included), as a driver reports
// free device memory; the older free-page count where the kernel gives no such figure.
std::size_t available_memory() {
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
      found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(f);
    if (found) return std::size_t(kb) * kib;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 0;
}

cudaDeviceProp describe() {
  cudaDeviceProp p;
  std::memset(&p, 0, sizeof p);
  std::snprintf(p.name, sizeof p.name, "ravuzav hostrt (CPU runtime)");
  p.totalGlobalMem = memory_limit();
  p.sharedMemPerBlock = 48 * kib;
  p.sharedMemPerBlockOptin = max_dynamic_shared;
  p.sharedMemPerMultiprocessor = 48 * kib;
  // Registers mean nothing on a CPU; the values of a GPU keep occupancy arithmetic sensible.
  p.regsPerBlock = 65536;
  p.regsPerMultiprocessor = 65536;
  p.warpSize = 32;
  p.memPitch = INT_MAX;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsDim[0] = 1024;
  p.maxThreadsDim[1] = 1024;
  p.maxThreadsDim[2] = 64;
  p.maxGridSize[0] = INT_MAX;
  p.maxGridSize[1] = 65535;
  p.maxGridSize[2] = 65535;
  p.totalConstMem = 64 * kib;
  // The oldest generation the cuda backend's toolkit builds for; every construct the CPU
  // runtime runs exists there.
  p.major = 7;
  p.minor = 5;
  p.textureAlignment = 512;
  // A worker runs one block at a time.
  p.multiProcessorCount = worker_count();
  p.maxThreadsPerMultiProcessor = 1024;
  p.maxBlocksPerMultiProcessor = 1;
  p.integrated = 1;  // device memory is host memory
  p.canMapHostMemory = 1;
  p.unifiedAddressing = 1;
  p.managedMemory = 1;
  p.concurrentManagedAccess = 1;
  p.directManagedMemAccessFromHost = 1;
  p.hostNativeAtomicSupported = 1;
  p.concurrentKernels = 1;  // launches of different host threads run side by side
  // Kernels refuse plain host pointers (while the pointer checks are on), and a copy never
  // overlaps a kernel of the same thread.
  p.pageableMemoryAccess = 0;
  p.asyncEngineCount = 0;
  const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  p.l2CacheSize = l2 > 0 && l2 <= INT_MAX ? static_cast<int>(l2) : 0;
  return p;
}

}  // namespace
}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return record(cudaErrorInvalidValue);
  if (device < 0 || device >= device_count()) return record(cudaErrorInvalidDevice);
  *prop = describe();
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return record(cudaErrorInvalidValue);
  if (device < 0 || device >= device_count()) return record(cudaErrorInvalidDevice);
  const cudaDeviceProp p = describe();
  auto narrow = [](std::size_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); };
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock:
      *value = p.maxThreadsPerBlock;
      break;
    case cudaDevAttrMaxBlockDimX:
    case cudaDevAttrMaxBlockDimY:
    case cudaDevAttrMaxBlockDimZ:
      *value = p.maxThreadsDim[attr - cudaDevAttrMaxBlockDimX];
      break;
    case cudaDevAttrMaxGridDimX:
    case cudaDevAttrMaxGridDimY:
    case cudaDevAttrMaxGridDimZ:
      *value = p.maxGridSize[attr - cudaDevAttrMaxGridDimX];
      break;
    case cudaDevAttrMaxSharedMemoryPerBlock:
      *value = narrow(p.sharedMemPerBlock);
      break;
    case cudaDevAttrTotalConstantMemory:
      *value = narrow(p.totalConstMem);
      break;
    case cudaDevAttrWarpSize:
      *value = p.warpSize;
      break;
    case cudaDevAttrMaxPitch:
      *value = narrow(p.memPitch);
      break;
    case cudaDevAttrMaxRegistersPerBlock:
      *value = p.regsPerBlock;
      break;
    case cudaDevAttrTextureAlignment:
      *value = narrow(p.textureAlignment);
      break;
    case cudaDevAttrMultiProcessorCount:
      *value = p.multiProcessorCount;
      break;
    case cudaDevAttrIntegrated:
      *value = p.integrated;
      break;
    case cudaDevAttrCanMapHostMemory:
      *value = p.canMapHostMemory;
      break;
    case cudaDevAttrConcurrentKernels:
      *value = p.concurrentKernels;
      break;
    case cudaDevAttrEccEnabled:
      *value = p.ECCEnabled;
      break;
    case cudaDevAttrPciBusId:
      *value = p.pciBusID;
      break;
    case cudaDevAttrPciDeviceId:
      *value = p.pciDeviceID;
      break;
    case cudaDevAttrPciDomainId:
      *value = p.pciDomainID;
      break;
    case cudaDevAttrL2CacheSize:
      *value = p.l2CacheSize;
      break;
    case cudaDevAttrMaxThreadsPerMultiProcessor:
      *value = p.maxThreadsPerMultiProcessor;
      break;
    case cudaDevAttrAsyncEngineCount:
      *value = p.asyncEngineCount;
      break;
    case cudaDevAttrUnifiedAddressing:
      *value = p.unifiedAddressing;
      break;
    case cudaDevAttrComputeCapabilityMajor:
      *value = p.major;
      break;
    case cudaDevAttrComputeCapabilityMinor:
      *value = p.minor;
      break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
      *value = narrow(p.sharedMemPerMultiprocessor);
      break;
    case cudaDevAttrMaxRegistersPerMultiprocessor:
      *value = p.regsPerMultiprocessor;
      break;
    case cudaDevAttrManagedMemory:
      *value = p.managedMemory;
      break;
    case cudaDevAttrIsMultiGpuBoard:
      *value = p.isMultiGpuBoard;
      break;
    case cudaDevAttrHostNativeAtomicSupported:
      *value = p.hostNativeAtomicSupported;
      break;
    case cudaDevAttrPageableMemoryAccess:
      *value = p.pageableMemoryAccess;
      break;
    case cudaDevAttrConcurrentManagedAccess:
      *value = p.concurrentManagedAccess;
      break;
    case cudaDevAttrComputePreemptionSupported:
      *value = p.computePreemptionSupported;
      break;
    case cudaDevAttrCooperativeLaunch:
      *value = p.cooperativeLaunch;
      break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin:
      *value = narrow(p.sharedMemPerBlockOptin);
      break;
    case cudaDevAttrDirectManagedMemAccessFromHost:
      *value = p.directManagedMemAccessFromHost;
      break;
    case cudaDevAttrMaxBlocksPerMultiprocessor:
      *value = p.maxBlocksPerMultiProcessor;
      break;
    case cudaDevAttrReservedSharedMemoryPerBlock:
      *value = narrow(p.reservedSharedMemPerBlock);
      break;
    default:
      return record(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

// Every emulated device shares the machine's memory (or the limit set on it); what is free is
// what allocations have left of it, and no more than the system would hand out.
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
  if (free == nullptr || total == nullptr) return record(cudaErrorInvalidValue);
  *total = memory_limit();
  const std::size_t used = live_bytes();
  const std::size_t left = used < *total ? *total - used : 0;
  const std::size_t available = available_memory();
  *free = available < left ? available : left;
  return cudaSuccess;
}
