#pragma once
// The CUDA Runtime calls the library and its users make, answered on the CPU. Names, signatures
// and error codes follow the runtime's published interface so that code written against it
// compiles unchanged; the behaviour is documented beside each call in runtime.cpp.

#include <cstddef>
#include <cstdint>

#define __host__
#define __device__
#define __global__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))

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

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

// Set per emulated thread by the grid runner; initial-exec TLS because hostrt is always linked
// statically into the program, which makes every read a single segment-relative load.
#define RAVUZAV_HOSTRT_TLS thread_local __attribute__((tls_model("initial-exec")))
extern RAVUZAV_HOSTRT_TLS uint3 threadIdx;
extern RAVUZAV_HOSTRT_TLS uint3 blockIdx;
extern RAVUZAV_HOSTRT_TLS dim3 blockDim;
extern RAVUZAV_HOSTRT_TLS dim3 gridDim;

cudaError_t cudaMalloc(void** devPtr, std::size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);

// Typed convenience overload, as the real runtime header offers it.
template <class T>
inline cudaError_t cudaMalloc(T** devPtr, std::size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}

namespace ravuzav {
namespace hostrt {

// Inspection and fault injection for tests. Allocation figures are process-wide; launch and
// call counters and injected faults belong to the calling host thread, so concurrent tests
// do not see each other's traffic.

int device_count();
void set_device_count(int n);  // emulated devices, at least 1

std::size_t live_allocations(int device = -1);  // -1: all devices
std::size_t live_bytes(int device = -1);
bool is_device_pointer(const void* p);  // inside some live allocation
// Bytes from p to the end of the live allocation holding it; 0 when p is in none.
std::size_t device_extent(const void* p);

struct launch_record {
  long long nblocks;
  long long nthreads;
};
unsigned long long launch_count();
launch_record last_launch();
unsigned long long malloc_count();
unsigned long long memcpy_count();

// Fail the n-th next call (n = 1: the very next one) with the given code; n = 0 disarms.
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
