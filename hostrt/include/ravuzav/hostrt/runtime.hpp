#pragma once
// The CUDA Runtime calls the library and its users make, answered on the CPU. Names, signatures
// and error codes follow the runtime's published interface so that code written against it
// compiles unchanged; the behaviour is documented beside each call in hostrt/src (memory,
// streams, devices, properties, errors).

#include <cstddef>
#include <cstdint>

#define __host__
#define __device__
#define __global__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
// libstdc++ spells the attribute __noinline__ in <memory>'s shared pointers; included first, its
// guard keeps it from meeting the macro later.
#include <memory>
#define __noinline__ __attribute__((noinline))
// Register and occupancy hints: a CPU thread has neither to cap.
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))
// Kernel arguments are each thread's own copy already.
#define __grid_constant__

// Published numeric values of the runtime's error codes.
enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidHostPointer = 16,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorMissingConfiguration = 52,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorAssert = 710,
  cudaErrorHostMemoryAlreadyRegistered = 712,
  cudaErrorHostMemoryNotRegistered = 713,
  cudaErrorMisalignedAddress = 716,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotPermitted = 800,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
};
using cudaError = cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

// Opaque handles, as in the runtime's own headers; 0 is the default stream.
using cudaStream_t = struct CUstream_st*;
using cudaEvent_t = struct CUevent_st*;

#include "ravuzav/hostrt/vector_types.hpp"

// Set per emulated thread by the grid runner; initial-exec TLS because hostrt is always linked
// statically into the program, which makes every read a single segment-relative load.
#define RAVUZAV_HOSTRT_TLS thread_local __attribute__((tls_model("initial-exec")))
extern RAVUZAV_HOSTRT_TLS uint3 threadIdx;
extern RAVUZAV_HOSTRT_TLS uint3 blockIdx;
extern RAVUZAV_HOSTRT_TLS dim3 blockDim;
extern RAVUZAV_HOSTRT_TLS dim3 gridDim;

// Stream and event handles that are not created: the legacy default stream (also named by 0)
// and the calling host thread's own default stream.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01

#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
#define cudaEventInterprocess 0x04

#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04

#define cudaMemAttachGlobal 0x01
#define cudaMemAttachHost 0x02

// The fields of the runtime's device description that programs commonly read, under the same
// names; the layout is this runtime's own.
struct cudaDeviceProp {
  char name[256];
  std::size_t totalGlobalMem;
  std::size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  std::size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  std::size_t totalConstMem;
  int major;
  int minor;
  std::size_t textureAlignment;
  int multiProcessorCount;
  int integrated;
  int canMapHostMemory;
  int concurrentKernels;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int asyncEngineCount;
  int unifiedAddressing;
  int memoryBusWidth;
  int l2CacheSize;
  int maxThreadsPerMultiProcessor;
  std::size_t sharedMemPerMultiprocessor;
  int regsPerMultiprocessor;
  int managedMemory;
  int isMultiGpuBoard;
  int hostNativeAtomicSupported;
  int pageableMemoryAccess;
  int concurrentManagedAccess;
  int computePreemptionSupported;
  int cooperativeLaunch;
  std::size_t sharedMemPerBlockOptin;
  int directManagedMemAccessFromHost;
  int maxBlocksPerMultiProcessor;
  std::size_t reservedSharedMemPerBlock;
};

// The runtime's numbering; the attributes this runtime answers.
enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxBlockDimX = 2,
  cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4,
  cudaDevAttrMaxGridDimX = 5,
  cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrTotalConstantMemory = 9,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMaxPitch = 11,
  cudaDevAttrMaxRegistersPerBlock = 12,
  cudaDevAttrTextureAlignment = 14,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrIntegrated = 18,
  cudaDevAttrCanMapHostMemory = 19,
  cudaDevAttrConcurrentKernels = 31,
  cudaDevAttrEccEnabled = 32,
  cudaDevAttrPciBusId = 33,
  cudaDevAttrPciDeviceId = 34,
  cudaDevAttrL2CacheSize = 38,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39,
  cudaDevAttrAsyncEngineCount = 40,
  cudaDevAttrUnifiedAddressing = 41,
  cudaDevAttrPciDomainId = 50,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
  cudaDevAttrMaxRegistersPerMultiprocessor = 82,
  cudaDevAttrManagedMemory = 83,
  cudaDevAttrIsMultiGpuBoard = 84,
  cudaDevAttrHostNativeAtomicSupported = 86,
  cudaDevAttrPageableMemoryAccess = 88,
  cudaDevAttrConcurrentManagedAccess = 89,
  cudaDevAttrComputePreemptionSupported = 90,
  cudaDevAttrCooperativeLaunch = 95,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
  cudaDevAttrDirectManagedMemAccessFromHost = 101,
  cudaDevAttrMaxBlocksPerMultiprocessor = 106,
  cudaDevAttrReservedSharedMemoryPerBlock = 111,
};

cudaError_t cudaMalloc(void** devPtr, std::size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMallocHost(void** ptr, std::size_t size);
cudaError_t cudaHostAlloc(void** pHost, std::size_t size, unsigned int flags);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMallocManaged(void** devPtr, std::size_t size,
                              unsigned int flags = cudaMemAttachGlobal);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = 0);
cudaError_t cudaMemset(void* devPtr, int value, std::size_t count);
cudaError_t cudaMemsetAsync(void* devPtr, int value, std::size_t count, cudaStream_t stream = 0);
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);

cudaError_t cudaStreamCreate(cudaStream_t* pStream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamGetFlags(cudaStream_t hStream, unsigned int* flags);

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);

cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);

// Typed convenience overloads, as the real runtime header offers them.
template <class T>
inline cudaError_t cudaMalloc(T** devPtr, std::size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
inline cudaError_t cudaMallocHost(T** ptr, std::size_t size, unsigned int flags = 0) {
  return cudaHostAlloc(reinterpret_cast<void**>(ptr), size, flags);
}
template <class T>
inline cudaError_t cudaHostAlloc(T** ptr, std::size_t size, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(ptr), size, flags);
}
template <class T>
inline cudaError_t cudaMallocManaged(T** devPtr, std::size_t size,
                                     unsigned int flags = cudaMemAttachGlobal) {
  return cudaMallocManaged(reinterpret_cast<void**>(devPtr), size, flags);
}

namespace ravuzav {
namespace hostrt {

// Inspection and fault injection for tests. Allocation figures are process-wide; launch and
// call counters and injected faults belong to the calling host thread, so concurrent tests
// do not see each other's traffic.

int device_count();
void set_device_count(int n);  // emulated devices, at least 1

// Allocations of every kind (device, page-locked host, managed).
std::size_t live_allocations(int device = -1);  // -1: all devices
std::size_t live_bytes(int device = -1);
// Inside some live allocation that kernels may address (any kind: page-locked host memory is
// mapped into the device's address space, as with unified addressing).
bool is_device_pointer(const void* p);
// Bytes from p to the end of the live allocation holding it; 0 when p is in none.
std::size_t device_extent(const void* p);

// Created and not yet destroyed, over all devices.
std::size_t live_streams();
std::size_t live_events();

// cudaSuccess for the default streams (0, cudaStreamLegacy, cudaStreamPerThread) and for live
// streams created on the calling thread's current device, where a launch may go;
// cudaErrorInvalidResourceHandle otherwise. Records no error: the caller reports it.
cudaError_t check_stream(cudaStream_t stream);

struct launch_record {
  long long nblocks;
  long long nthreads;
};
unsigned long long launch_count();
launch_record last_launch();

// The calls that allocate or copy, each with its own count and injectable fault.
enum class api_call {
  malloc,
  memcpy,
  malloc_host,  // cudaMallocHost
  host_alloc,   // cudaHostAlloc
  malloc_managed,
  memcpy_async,
  memset,
  memset_async,
  stream_create,  // both cudaStreamCreate forms
  event_create,   // both cudaEventCreate forms
};
constexpr int api_call_kinds = static_cast<int>(api_call::event_create) + 1;

unsigned long long call_count(api_call call);
// Fail the n-th next such call (n = 1: the very next one) with the given code; n = 0 disarms.
void fail_nth(api_call call, int n, cudaError_t code);
void disarm_faults();  // every kind

unsigned long long malloc_count();
unsigned long long memcpy_count();
void fail_nth_malloc(int n, cudaError_t code = cudaErrorMemoryAllocation);
void fail_nth_memcpy(int n, cudaError_t code = cudaErrorInvalidValue);

// Launch-argument pointer checks; a program that hands kernels memory of its own can switch
// them off.
void set_pointer_checks(bool enabled);
bool pointer_checks();

// Workers the grid runner may use; 0 means every core.
void set_worker_count(int n);
int worker_count();

}  // namespace hostrt
}  // namespace ravuzav
