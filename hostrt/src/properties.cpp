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

// The processor's highest clock in kHz, as the kernel reports it; the clock of the first core
// from /proc/cpuinfo where there is no frequency driver (virtual machines); 1 GHz when neither
// is readable.
int processor_clock_khz() {
  long khz = 0;
  if (std::FILE* f = std::fopen("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "r")) {
    if (std::fscanf(f, "%ld", &khz) != 1) khz = 0;
    std::fclose(f);
  }
  if (khz <= 0) {
    if (std::FILE* f = std::fopen("/proc/cpuinfo", "r")) {
      char line[256];
      double mhz = 0;
      bool found = false;
      while (!found && std::fgets(line, sizeof line, f) != nullptr)
        found = std::sscanf(line, "cpu MHz : %lf", &mhz) == 1;
      std::fclose(f);
      if (found) khz = static_cast<long>(mhz * 1000.0);
    }
  }
  return khz > 0 && khz <= INT_MAX ? static_cast<int>(khz) : 1000000;
}

// From the C library, else the kernel's cache description, else 1 MiB.
int l2_cache_bytes() {
  long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  if (l2 <= 0) {
    if (std::FILE* f = std::fopen("/sys/devices/system/cpu/cpu0/cache/index2/size", "r")) {
      long kb = 0;
      if (std::fscanf(f, "%ldK", &kb) == 1) l2 = kb * 1024;
      std::fclose(f);
    }
  }
  return l2 > 0 && l2 <= INT_MAX ? static_cast<int>(l2) : 1 << 20;
}

// Memory timings are not readable without privileges, so these describe dual-channel
// DDR4-3200: a 1600 MHz clock on a 128-bit bus, 51.2 GB/s at the two transfers per clock
// bandwidth calculators assume.
constexpr int memory_clock_khz = 1600000;
constexpr int memory_bus_bits = 128;

cudaDeviceProp describe(int device) {
  cudaDeviceProp p;
  std::memset(&p, 0, sizeof p);
  std::snprintf(p.name, sizeof p.name, "ravuzav hostrt (CPU runtime)");
  // Distinct per emulated device: a fixed prefix, then the device number.
  std::memcpy(p.uuid.bytes, "ravuzav-cpu-", 12);
  for (int i = 0; i < 4; ++i)
    p.uuid.bytes[12 + i] = static_cast<char>(static_cast<unsigned>(device) >> (24 - 8 * i));
  p.totalGlobalMem = memory_limit();
  p.sharedMemPerBlock = 48 * kib;
  p.sharedMemPerBlockOptin = max_dynamic_shared;
  // A block that opts in to the most shared memory still fits on a multiprocessor, as on a GPU.
  p.sharedMemPerMultiprocessor = max_dynamic_shared;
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
  p.cooperativeLaunch = 1;  // each block of a cooperative grid runs on a thread of its own
  p.integrated = 1;         // device memory is host memory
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
  p.l2CacheSize = l2_cache_bytes();
  p.memoryBusWidth = memory_bus_bits;
  // One emulated device per bus number, so that PCI bus ids tell them apart.
  p.pciBusID = device;
  p.globalL1CacheSupported = 1;
  p.localL1CacheSupported = 1;
  // The operating system preempts a worker at any instruction.
  p.computePreemptionSupported = 1;
  // Registered host memory is reached at its own address, and function pointers are shared.
  p.canUseHostPointerForRegisteredMem = 1;
  p.hostRegisterSupported = 1;
  p.unifiedFunctionPointers = 1;
  p.memoryPoolsSupported = 1;
  // The blocks of a cluster run at once, each on a thread of its own.
  p.clusterLaunch = 1;
  p.deviceNumaId = -1;
  p.hostNumaId = -1;
  return p;
}

// What cudaDeviceGetAttribute answers; false for a number that names no attribute.
bool attribute_value(const cudaDeviceProp& p, cudaDeviceAttr attr, int* value) {
  auto narrow = [](std::size_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); };
  int v = 0;  // what the CPU runtime does not have reads as 0, as on a GPU without it
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock:
      v = p.maxThreadsPerBlock;
      break;
    case cudaDevAttrMaxBlockDimX:
    case cudaDevAttrMaxBlockDimY:
    case cudaDevAttrMaxBlockDimZ:
      v = p.maxThreadsDim[attr - cudaDevAttrMaxBlockDimX];
      break;
    case cudaDevAttrMaxGridDimX:
    case cudaDevAttrMaxGridDimY:
    case cudaDevAttrMaxGridDimZ:
      v = p.maxGridSize[attr - cudaDevAttrMaxGridDimX];
      break;
    case cudaDevAttrMaxSharedMemoryPerBlock:
      v = narrow(p.sharedMemPerBlock);
      break;
    case cudaDevAttrTotalConstantMemory:
      v = narrow(p.totalConstMem);
      break;
    case cudaDevAttrWarpSize:
      v = p.warpSize;
      break;
    case cudaDevAttrMaxPitch:
      v = narrow(p.memPitch);
      break;
    case cudaDevAttrMaxRegistersPerBlock:
      v = p.regsPerBlock;
      break;
    case cudaDevAttrClockRate:
      v = processor_clock_khz();
      break;
    case cudaDevAttrTextureAlignment:
      v = narrow(p.textureAlignment);
      break;
    case cudaDevAttrGpuOverlap:
      v = p.asyncEngineCount > 0;
      break;
    case cudaDevAttrMultiProcessorCount:
      v = p.multiProcessorCount;
      break;
    case cudaDevAttrKernelExecTimeout:
      break;  // no watchdog stops a long kernel
    case cudaDevAttrIntegrated:
      v = p.integrated;
      break;
    case cudaDevAttrCanMapHostMemory:
      v = p.canMapHostMemory;
      break;
    case cudaDevAttrComputeMode:
      v = cudaComputeModeDefault;
      break;
    // Textures, surfaces and their arrays do not exist here.
    case cudaDevAttrMaxTexture1DWidth:
    case cudaDevAttrMaxTexture2DWidth:
    case cudaDevAttrMaxTexture2DHeight:
    case cudaDevAttrMaxTexture3DWidth:
    case cudaDevAttrMaxTexture3DHeight:
    case cudaDevAttrMaxTexture3DDepth:
    case cudaDevAttrMaxTexture2DLayeredWidth:
    case cudaDevAttrMaxTexture2DLayeredHeight:
    case cudaDevAttrMaxTexture2DLayeredLayers:
    case cudaDevAttrSurfaceAlignment:
    case cudaDevAttrMaxTexture1DLayeredWidth:
    case cudaDevAttrMaxTexture1DLayeredLayers:
    case cudaDevAttrMaxTexture2DGatherWidth:
    case cudaDevAttrMaxTexture2DGatherHeight:
    case cudaDevAttrMaxTexture3DWidthAlt:
    case cudaDevAttrMaxTexture3DHeightAlt:
    case cudaDevAttrMaxTexture3DDepthAlt:
    case cudaDevAttrTexturePitchAlignment:
    case cudaDevAttrMaxTextureCubemapWidth:
    case cudaDevAttrMaxTextureCubemapLayeredWidth:
    case cudaDevAttrMaxTextureCubemapLayeredLayers:
    case cudaDevAttrMaxSurface1DWidth:
    case cudaDevAttrMaxSurface2DWidth:
    case cudaDevAttrMaxSurface2DHeight:
    case cudaDevAttrMaxSurface3DWidth:
    case cudaDevAttrMaxSurface3DHeight:
    case cudaDevAttrMaxSurface3DDepth:
    case cudaDevAttrMaxSurface1DLayeredWidth:
    case cudaDevAttrMaxSurface1DLayeredLayers:
    case cudaDevAttrMaxSurface2DLayeredWidth:
    case cudaDevAttrMaxSurface2DLayeredHeight:
    case cudaDevAttrMaxSurface2DLayeredLayers:
    case cudaDevAttrMaxSurfaceCubemapWidth:
    case cudaDevAttrMaxSurfaceCubemapLayeredWidth:
    case cudaDevAttrMaxSurfaceCubemapLayeredLayers:
    case cudaDevAttrMaxTexture1DLinearWidth:
    case cudaDevAttrMaxTexture2DLinearWidth:
    case cudaDevAttrMaxTexture2DLinearHeight:
    case cudaDevAttrMaxTexture2DLinearPitch:
    case cudaDevAttrMaxTexture2DMipmappedWidth:
    case cudaDevAttrMaxTexture2DMipmappedHeight:
    case cudaDevAttrMaxTexture1DMipmappedWidth:
    case cudaDevAttrSparseCudaArraySupported:
    case cudaDevAttrDeferredMappingCudaArraySupported:
      break;
    case cudaDevAttrConcurrentKernels:
      v = p.concurrentKernels;
      break;
    case cudaDevAttrEccEnabled:
      v = p.ECCEnabled;
      break;
    case cudaDevAttrPciBusId:
      v = p.pciBusID;
      break;
    case cudaDevAttrPciDeviceId:
      v = p.pciDeviceID;
      break;
    case cudaDevAttrPciDomainId:
      v = p.pciDomainID;
      break;
    case cudaDevAttrTccDriver:
      v = p.tccDriver;
      break;
    case cudaDevAttrMemoryClockRate:
      v = memory_clock_khz;
      break;
    case cudaDevAttrGlobalMemoryBusWidth:
      v = p.memoryBusWidth;
      break;
    case cudaDevAttrL2CacheSize:
      v = p.l2CacheSize;
      break;
    case cudaDevAttrMaxThreadsPerMultiProcessor:
      v = p.maxThreadsPerMultiProcessor;
      break;
    case cudaDevAttrAsyncEngineCount:
      v = p.asyncEngineCount;
      break;
    case cudaDevAttrUnifiedAddressing:
      v = p.unifiedAddressing;
      break;
    case cudaDevAttrComputeCapabilityMajor:
      v = p.major;
      break;
    case cudaDevAttrComputeCapabilityMinor:
      v = p.minor;
      break;
    case cudaDevAttrStreamPrioritiesSupported:
      v = p.streamPrioritiesSupported;
      break;
    case cudaDevAttrGlobalL1CacheSupported:
      v = p.globalL1CacheSupported;
      break;
    case cudaDevAttrLocalL1CacheSupported:
      v = p.localL1CacheSupported;
      break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
      v = narrow(p.sharedMemPerMultiprocessor);
      break;
    case cudaDevAttrMaxRegistersPerMultiprocessor:
      v = p.regsPerMultiprocessor;
      break;
    case cudaDevAttrManagedMemory:
      v = p.managedMemory;
      break;
    case cudaDevAttrIsMultiGpuBoard:
      v = p.isMultiGpuBoard;
      break;
    case cudaDevAttrMultiGpuBoardGroupID:
      v = p.multiGpuBoardGroupID;
      break;
    case cudaDevAttrHostNativeAtomicSupported:
      v = p.hostNativeAtomicSupported;
      break;
    case cudaDevAttrSingleToDoublePrecisionPerfRatio:
      v = 2;  // a vector register holds twice as many floats as doubles
      break;
    case cudaDevAttrPageableMemoryAccess:
      v = p.pageableMemoryAccess;
      break;
    case cudaDevAttrConcurrentManagedAccess:
      v = p.concurrentManagedAccess;
      break;
    case cudaDevAttrComputePreemptionSupported:
      v = p.computePreemptionSupported;
      break;
    case cudaDevAttrCanUseHostPointerForRegisteredMem:
      v = p.canUseHostPointerForRegisteredMem;
      break;
    case cudaDevAttrCooperativeLaunch:
      v = p.cooperativeLaunch;
      break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin:
      v = narrow(p.sharedMemPerBlockOptin);
      break;
    case cudaDevAttrCanFlushRemoteWrites:
      break;
    case cudaDevAttrHostRegisterSupported:
      v = p.hostRegisterSupported;
      break;
    case cudaDevAttrPageableMemoryAccessUsesHostPageTables:
      v = p.pageableMemoryAccessUsesHostPageTables;
      break;
    case cudaDevAttrDirectManagedMemAccessFromHost:
      v = p.directManagedMemAccessFromHost;
      break;
    case cudaDevAttrMaxBlocksPerMultiprocessor:
      v = p.maxBlocksPerMultiProcessor;
      break;
    case cudaDevAttrMaxPersistingL2CacheSize:
      v = p.persistingL2CacheMaxSize;
      break;
    case cudaDevAttrMaxAccessPolicyWindowSize:
      v = p.accessPolicyMaxWindowSize;
      break;
    case cudaDevAttrReservedSharedMemoryPerBlock:
      v = narrow(p.reservedSharedMemPerBlock);
      break;
    case cudaDevAttrHostRegisterReadOnlySupported:
      v = p.hostRegisterReadOnlySupported;
      break;
    case cudaDevAttrTimelineSemaphoreInteropSupported:
      v = p.timelineSemaphoreInteropSupported;
      break;
    case cudaDevAttrMemoryPoolsSupported:
      v = p.memoryPoolsSupported;
      break;
    case cudaDevAttrGPUDirectRDMASupported:
      v = p.gpuDirectRDMASupported;
      break;
    case cudaDevAttrGPUDirectRDMAFlushWritesOptions:
      v = static_cast<int>(p.gpuDirectRDMAFlushWritesOptions);
      break;
    case cudaDevAttrGPUDirectRDMAWritesOrdering:
      v = p.gpuDirectRDMAWritesOrdering;
      break;
    case cudaDevAttrMemoryPoolSupportedHandleTypes:
      v = static_cast<int>(p.memoryPoolSupportedHandleTypes);
      break;
    case cudaDevAttrClusterLaunch:
      v = p.clusterLaunch;
      break;
    case cudaDevAttrIpcEventSupport:
      v = p.ipcEventSupported;
      break;
    case cudaDevAttrMemSyncDomainCount:
      v = 1;  // every fence orders all memory
      break;
    case cudaDevAttrNumaConfig:
      v = p.deviceNumaConfig;
      break;
    case cudaDevAttrNumaId:
      v = p.deviceNumaId;
      break;
    case cudaDevAttrMpsEnabled:
      v = p.mpsEnabled;
      break;
    case cudaDevAttrHostNumaId:
      v = p.hostNumaId;
      break;
    case cudaDevAttrGpuPciDeviceId:
      v = static_cast<int>(p.gpuPciDeviceID);
      break;
    case cudaDevAttrGpuPciSubsystemId:
      v = static_cast<int>(p.gpuPciSubsystemID);
      break;
    case cudaDevAttrD3D12CigSupported:
    case cudaDevAttrVulkanCigSupported:
    case cudaDevAttrHostNumaMemoryPoolsSupported:
    case cudaDevAttrHostNumaMultinodeIpcSupported:
    case cudaDevAttrHostMemoryPoolsSupported:
    case cudaDevAttrOnlyPartialHostNativeAtomicSupported:
      break;
    default:
      return false;
  }
  *value = v;
  return true;
}

}  // namespace
}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return record(cudaErrorInvalidValue);
  if (device < 0 || device >= device_count()) return record(cudaErrorInvalidDevice);
  *prop = describe(device);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return record(cudaErrorInvalidValue);
  if (device < 0 || device >= device_count()) return record(cudaErrorInvalidDevice);
  if (!attribute_value(describe(device), attr, value)) return record(cudaErrorInvalidValue);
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
