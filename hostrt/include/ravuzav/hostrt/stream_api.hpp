#pragma once
// Streams as queues: ordering, waits between streams, host callbacks, priorities, stream
// capture, and the entry points the launch paths and copies use to put work on a stream.
// Included by runtime.hpp; include that instead.
//
// Work on any stream, the legacy default stream included, runs in order on a thread of that
// stream's own, asynchronously to the host; different streams overlap. Legacy-stream work
// waits for what every blocking stream of the device was given before it, and blocking streams'
// work for what the legacy stream was given before it, as CUDA's legacy stream does.

#include <functional>

#define cudaEventRecordDefault 0x00
#define cudaEventRecordExternal 0x01
#define cudaEventWaitDefault 0x00
#define cudaEventWaitExternal 0x01

// The calling convention programs write on their callbacks; it is the default one on the
// systems the runtime builds for.
#define CUDART_CB

using cudaHostFn_t = void (*)(void* userData);
using cudaStreamCallback_t = void (*)(cudaStream_t stream, cudaError_t status, void* userData);

enum cudaStreamCaptureStatus {
  cudaStreamCaptureStatusNone = 0,
  cudaStreamCaptureStatusActive = 1,
  cudaStreamCaptureStatusInvalidated = 2,
};

enum cudaStreamCaptureMode {
  cudaStreamCaptureModeGlobal = 0,
  cudaStreamCaptureModeThreadLocal = 1,
  cudaStreamCaptureModeRelaxed = 2,
};

using cudaGraph_t = struct CUgraph_st*;
using cudaGraphNode_t = struct CUgraphNode_st*;
using cudaGraphExec_t = struct CUgraphExec_st*;

typedef struct cudaGraphEdgeData_st {
  unsigned char from_port;
  unsigned char to_port;
  unsigned char type;
  unsigned char reserved[5];
} cudaGraphEdgeData;

/// The range is [0, 0], as for a device without stream priorities: every priority becomes 0.
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* pStream, unsigned int flags, int priority);
cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority);
cudaError_t cudaStreamGetPriority(cudaStream_t hStream, int* priority);
cudaError_t cudaStreamGetDevice(cudaStream_t hStream, int* device);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);
cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream = 0,
                                     unsigned int flags = 0);
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData);
cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback,
                                  void* userData, unsigned int flags);

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode);
cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph);
cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* pCaptureStatus);
cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream,
                                     cudaStreamCaptureStatus* captureStatus_out,
                                     unsigned long long* id_out = nullptr,
                                     cudaGraph_t* graph_out = nullptr,
                                     const cudaGraphNode_t** dependencies_out = nullptr,
                                     const cudaGraphEdgeData** edgeData_out = nullptr,
                                     std::size_t* numDependencies_out = nullptr);
cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode* mode);

namespace ravuzav {
namespace hostrt {

/// Makes every call that puts work on a stream run it before returning, for debugging a program
/// that misses a synchronisation; off by default. RAVUZAV_SYNC_LAUNCHES=1 in the environment
/// turns it on at start.
void set_synchronous_launches(bool enabled);
bool synchronous_launches();

/// Whether the null stream (0) names the calling thread's own default stream
/// (cudaStreamPerThread) rather than the legacy one, process-wide. A translation unit built
/// with CUDA_API_PER_THREAD_DEFAULT_STREAM defined (nvcc's `--default-stream per-thread`) turns
/// it on when the program starts.
void set_per_thread_default_stream(bool enabled);
bool per_thread_default_stream();

// What a stream is doing with work given to it now.
enum class stream_route {
  invalid,  // no such stream: cudaErrorInvalidResourceHandle
  now,      // run it on the calling thread (a stream's own thread or a kernel gives it)
  queue,    // hand it to enqueue_work
};
// What a piece of work is, for the node it becomes under capture.
enum class work_kind { kernel, memcpy, memset, host, empty };

using work_fn = std::function<void()>;

stream_route route_work(cudaStream_t stream);
// Queues fn on the stream (or, with synchronous launches, runs it in its turn before
// returning), or adds it to the stream's capture as a node; func names the kernel of a kernel
// node. Errors it finds when it runs reach the calling thread's next synchronisation.
cudaError_t enqueue_work(cudaStream_t stream, work_kind kind, work_fn fn,
                         const void* func = nullptr);
// Runs fn on the calling thread in its turn on the stream, for the calls that return when
// their work is done; a capturing stream takes it as a node instead.
cudaError_t run_synchronously(cudaStream_t stream, work_kind kind, work_fn fn);

template <class F>
cudaError_t issue_work(cudaStream_t stream, work_kind kind, F&& fn, const void* func = nullptr) {
  switch (route_work(stream)) {
    case stream_route::invalid:
      return cudaErrorInvalidResourceHandle;
    case stream_route::now:
      fn();
      return cudaSuccess;
    case stream_route::queue:
      break;
  }
  return enqueue_work(stream, kind, work_fn(std::forward<F>(fn)), func);
}

// Waits until the stream has run everything given to it so far (its capture aside).
void wait_stream(cudaStream_t stream);

namespace detail {
inline bool request_per_thread_default_stream() {
  set_per_thread_default_stream(true);
  return true;
}
}  // namespace detail

}  // namespace hostrt
}  // namespace ravuzav

#ifdef CUDA_API_PER_THREAD_DEFAULT_STREAM
namespace {
[[maybe_unused]] const bool ravuzav_hostrt_per_thread_default_stream =
    ravuzav::hostrt::detail::request_per_thread_default_stream();
}
#endif
