#pragma once
// The CUDA Runtime calls the library and its users make, answered on the CPU. Names, signatures
// and error codes follow the runtime's published interface so that code written against it
// compiles unchanged; the behaviour is documented beside each call in hostrt/src (memory,
// streams, devices, properties, errors).

#include <cstddef>
#include <cstdint>

// The reference pages show only this runtime's own switches; the CUDA names are CUDA's.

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
// A cluster shape carried by the kernel itself would need the kernel's type to hold it.
// clang-format off
#define __cluster_dims__(...) _Pragma("GCC error \"__cluster_dims__ is not supported on the host backend (give the cluster as the launch attribute cudaLaunchAttributeClusterDimension)\"")
// clang-format on
#define __align__(n) __attribute__((aligned(n)))
// Kernel arguments are each thread's own copy already.
#define __grid_constant__

// Every error code of the runtime, with its published number.
enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorProfilerDisabled = 5,
  cudaErrorProfilerNotInitialized = 6,
  cudaErrorProfilerAlreadyStarted = 7,
  cudaErrorProfilerAlreadyStopped = 8,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidHostPointer = 16,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidTexture = 18,
  cudaErrorInvalidTextureBinding = 19,
  cudaErrorInvalidChannelDescriptor = 20,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorAddressOfConstant = 22,
  cudaErrorTextureFetchFailed = 23,
  cudaErrorTextureNotBound = 24,
  cudaErrorSynchronizationError = 25,
  cudaErrorInvalidFilterSetting = 26,
  cudaErrorInvalidNormSetting = 27,
  cudaErrorMixedDeviceExecution = 28,
  cudaErrorNotYetImplemented = 31,
  cudaErrorMemoryValueTooLarge = 32,
  cudaErrorStubLibrary = 34,
  cudaErrorInsufficientDriver = 35,
  cudaErrorCallRequiresNewerDriver = 36,
  cudaErrorInvalidSurface = 37,
  cudaErrorDuplicateVariableName = 43,
  cudaErrorDuplicateTextureName = 44,
  cudaErrorDuplicateSurfaceName = 45,
  cudaErrorDevicesUnavailable = 46,
  cudaErrorIncompatibleDriverContext = 49,
  cudaErrorMissingConfiguration = 52,
  cudaErrorPriorLaunchFailure = 53,
  cudaErrorLaunchMaxDepthExceeded = 65,
  cudaErrorLaunchFileScopedTex = 66,
  cudaErrorLaunchFileScopedSurf = 67,
  cudaErrorSyncDepthExceeded = 68,
  cudaErrorLaunchPendingCountExceeded = 69,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorDeviceNotLicensed = 102,
  cudaErrorSoftwareValidityNotEstablished = 103,
  cudaErrorStartupFailure = 127,
  cudaErrorInvalidKernelImage = 200,
  cudaErrorDeviceUninitialized = 201,
  cudaErrorMapBufferObjectFailed = 205,
  cudaErrorUnmapBufferObjectFailed = 206,
  cudaErrorArrayIsMapped = 207,
  cudaErrorAlreadyMapped = 208,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorAlreadyAcquired = 210,
  cudaErrorNotMapped = 211,
  cudaErrorNotMappedAsArray = 212,
  cudaErrorNotMappedAsPointer = 213,
  cudaErrorECCUncorrectable = 214,
  cudaErrorUnsupportedLimit = 215,
  cudaErrorDeviceAlreadyInUse = 216,
  cudaErrorPeerAccessUnsupported = 217,
  cudaErrorInvalidPtx = 218,
  cudaErrorInvalidGraphicsContext = 219,
  cudaErrorNvlinkUncorrectable = 220,
  cudaErrorJitCompilerNotFound = 221,
  cudaErrorUnsupportedPtxVersion = 222,
  cudaErrorJitCompilationDisabled = 223,
  cudaErrorUnsupportedExecAffinity = 224,
  cudaErrorUnsupportedDevSideSync = 225,
  cudaErrorContained = 226,
  cudaErrorInvalidSource = 300,
  cudaErrorFileNotFound = 301,
  cudaErrorSharedObjectSymbolNotFound = 302,
  cudaErrorSharedObjectInitFailed = 303,
  cudaErrorOperatingSystem = 304,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalState = 401,
  cudaErrorLossyQuery = 402,
  cudaErrorSymbolNotFound = 500,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchTimeout = 702,
  cudaErrorLaunchIncompatibleTexturing = 703,
  cudaErrorPeerAccessAlreadyEnabled = 704,
  cudaErrorPeerAccessNotEnabled = 705,
  cudaErrorSetOnActiveProcess = 708,
  cudaErrorContextIsDestroyed = 709,
  cudaErrorAssert = 710,
  cudaErrorTooManyPeers = 711,
  cudaErrorHostMemoryAlreadyRegistered = 712,
  cudaErrorHostMemoryNotRegistered = 713,
  cudaErrorHardwareStackError = 714,
  cudaErrorIllegalInstruction = 715,
  cudaErrorMisalignedAddress = 716,
  cudaErrorInvalidAddressSpace = 717,
  cudaErrorInvalidPc = 718,
  cudaErrorLaunchFailure = 719,
  cudaErrorCooperativeLaunchTooLarge = 720,
  cudaErrorTensorMemoryLeak = 721,
  cudaErrorNotPermitted = 800,
  cudaErrorNotSupported = 801,
  cudaErrorSystemNotReady = 802,
  cudaErrorSystemDriverMismatch = 803,
  cudaErrorCompatNotSupportedOnDevice = 804,
  cudaErrorMpsConnectionFailed = 805,
  cudaErrorMpsRpcFailure = 806,
  cudaErrorMpsServerNotReady = 807,
  cudaErrorMpsMaxClientsReached = 808,
  cudaErrorMpsMaxConnectionsReached = 809,
  cudaErrorMpsClientTerminated = 810,
  cudaErrorCdpNotSupported = 811,
  cudaErrorCdpVersionMismatch = 812,
  cudaErrorStreamCaptureUnsupported = 900,
  cudaErrorStreamCaptureInvalidated = 901,
  cudaErrorStreamCaptureMerge = 902,
  cudaErrorStreamCaptureUnmatched = 903,
  cudaErrorStreamCaptureUnjoined = 904,
  cudaErrorStreamCaptureIsolation = 905,
  cudaErrorStreamCaptureImplicit = 906,
  cudaErrorCapturedEvent = 907,
  cudaErrorStreamCaptureWrongThread = 908,
  cudaErrorTimeout = 909,
  cudaErrorGraphExecUpdateFailure = 910,
  cudaErrorExternalDevice = 911,
  cudaErrorInvalidClusterSize = 912,
  cudaErrorFunctionNotLoaded = 913,
  cudaErrorInvalidResourceType = 914,
  cudaErrorInvalidResourceConfiguration = 915,
  cudaErrorUnknown = 999,
  cudaErrorApiFailureBase = 10000,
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
// Defined here rather than declared extern: with the constant initialiser in sight, no compiler
// calls a thread-local wrapper on each read (GCC's UndefinedBehaviorSanitizer takes the address
// the wrapper yields for a null one and stops the program).
inline RAVUZAV_HOSTRT_TLS uint3 threadIdx{};
inline RAVUZAV_HOSTRT_TLS uint3 blockIdx{};
inline RAVUZAV_HOSTRT_TLS dim3 blockDim;
inline RAVUZAV_HOSTRT_TLS dim3 gridDim;

// Stream and event handles that are not created: the legacy default stream (also named by 0)
// and the calling host thread's own default stream.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)
// The named streams of launches made in device code.
#define cudaStreamTailLaunch ((cudaStream_t)0x3)
#define cudaStreamFireAndForget ((cudaStream_t)0x4)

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

#include "ravuzav/hostrt/device_properties.hpp"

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

#include "ravuzav/hostrt/device_api.hpp"
#include "ravuzav/hostrt/memory_api.hpp"
#include "ravuzav/hostrt/stream_api.hpp"
#include "ravuzav/hostrt/graph_api.hpp"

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

// What all allocations together may hold, reported as totalGlobalMem and by cudaMemGetInfo:
// the machine's physical memory, or less once set (0 restores the machine's).
void set_memory_limit(std::size_t bytes);
std::size_t memory_limit();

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

/// Turns the launch-argument pointer checks on (the default) or off, for every host thread.
///
/// While on, a launch whose top-level pointer argument is neither null, nor inside a live
/// allocation of the runtime, nor just past the end of one does not run, and the next
/// synchronisation returns cudaErrorIllegalAddress, as the kernel's first access would on a GPU;
/// the buffer routines' checks that a count fits its allocation follow the same switch. A program
/// that hands kernels memory the runtime did not allocate (a host array, its own allocator's
/// blocks) turns them off.
void set_pointer_checks(bool enabled);
/// Whether the launch-argument pointer checks are on; see set_pointer_checks().
bool pointer_checks();

// GPU-faithful errors: a kernel's illegal address, failed assert or launch failure breaks its
// device, as it loses a GPU's context: every later call on that device, from any host thread,
// fails with that error (and cudaGetLastError keeps returning it) until cudaDeviceReset. Off by
// default, where each fault is reported once, to the thread that launched the kernel, at its
// next synchronising call. RAVUZAV_HOSTRT_STICKY_ERRORS=1 in the environment turns it on.
void set_sticky_errors(bool enabled);
bool sticky_errors();

// Workers the grid runner may use; 0 means what the process may run on (its affinity mask and
// cgroup CPU quota), or RAVUZAV_WORKERS when set.
void set_worker_count(int n);
int worker_count();

// Bytes of stack each emulated thread gets once its block meets (the runtime's own frames
// included), for blocks that start after the call; rounded up to whole pages, at least 64 KiB.
std::size_t fiber_stack_size();
void set_fiber_stack_size(std::size_t bytes);

// A launch that finishes no block for this long is reported naming its kernel and ends the
// process (cudaErrorLaunchTimeout); 0 turns the watchdog off. RAVUZAV_WATCHDOG_SECONDS sets it
// without code; off by default.
void set_watchdog(double seconds);
double watchdog_seconds();

// One line on standard error naming the kernel, its grid and block and what failed, for each
// launch that faults; RAVUZAV_DIAGNOSTICS=0 turns them off without code.
void set_diagnostics(bool enabled);

}  // namespace hostrt
}  // namespace ravuzav
