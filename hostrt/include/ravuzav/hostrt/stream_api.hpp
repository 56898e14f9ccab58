#pragma once
// Streams as queues: ordering, waits between streams, host callbacks, priorities, stream
// capture, and the entry points the launch paths and copies use to put work on a stream.
// Included by runtime.hpp; include that instead.
//
// Work on any stream, the legacy default stream included, runs in order on a thread of that
// stream's own, asynchronously to the host; different streams overlap. Legacy-stream work
// waits for what every blocking stream of the device was given before it, and blocking streams'
// work for what the legacy stream was given before it, as CUDA's legacy stream does.

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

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
cudaError_t cudaStreamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph,
                                          const cudaGraphNode_t* dependencies,
                                          const cudaGraphEdgeData* dependencyData,
                                          std::size_t numDependencies, cudaStreamCaptureMode mode);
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

// A piece of work as a stream holds it. A launch's closure (its request, kernel and arguments)
// is kept in place rather than on the heap, so queueing a launch allocates nothing; larger
// closures go to the heap as with std::function. Copyable, so that a capture's node can take it.
class piece_fn {
 public:
  static constexpr std::size_t inline_size = 192;

  piece_fn() noexcept {}  // leaves the buffer alone: value-initialising it would clear it
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, piece_fn>::value>>
  piece_fn(F&& f) {  // NOLINT: converts as std::function does
    using T = std::decay_t<F>;
    if constexpr (fits<T>()) {
      new (buf_) T(std::forward<F>(f));
      ops_ = &in_place<T>::table;
    } else {
      *reinterpret_cast<T**>(buf_) = new T(std::forward<F>(f));
      ops_ = &on_heap<T>::table;
    }
  }
  piece_fn(const piece_fn& o) : ops_(o.ops_) {
    if (ops_ != nullptr) ops_->copy(o.buf_, buf_);
  }
  piece_fn(piece_fn&& o) noexcept : ops_(o.ops_) {
    if (ops_ != nullptr) ops_->move(o.buf_, buf_);
    o.ops_ = nullptr;
  }
  piece_fn& operator=(piece_fn&& o) noexcept {
    if (this == &o) return *this;
    reset();
    ops_ = o.ops_;
    if (ops_ != nullptr) ops_->move(o.buf_, buf_);
    o.ops_ = nullptr;
    return *this;
  }
  piece_fn& operator=(const piece_fn& o) {
    if (this != &o) *this = piece_fn(o);
    return *this;
  }
  ~piece_fn() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  // The closure if it is a T, as std::function::target gives it; null otherwise.
  template <class T>
  const T* target() const noexcept {
    if (ops_ == &in_place<T>::table) return std::launder(reinterpret_cast<const T*>(buf_));
    if (ops_ == &on_heap<T>::table) return *reinterpret_cast<T* const*>(buf_);
    return nullptr;
  }
  void operator()() { ops_->call(buf_); }
  void reset() {
    if (ops_ != nullptr) ops_->destroy(buf_);
    ops_ = nullptr;
  }

 private:
  struct ops {
    void (*call)(void*);
    void (*copy)(const void* from, void* to);
    void (*move)(void* from, void* to);  // and destroys from
    void (*destroy)(void*);
  };
  template <class T>
  static constexpr bool fits() {
    return sizeof(T) <= inline_size && alignof(T) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible<T>::value;
  }
  template <class T>
  struct in_place {
    static T& of(void* p) { return *std::launder(static_cast<T*>(p)); }
    static void call(void* p) { of(p)(); }
    static void copy(const void* from, void* to) {
      new (to) T(*std::launder(static_cast<const T*>(from)));
    }
    static void move(void* from, void* to) {
      new (to) T(std::move(of(from)));
      of(from).~T();
    }
    static void destroy(void* p) { of(p).~T(); }
    static constexpr ops table{call, copy, move, destroy};
  };
  template <class T>
  struct on_heap {
    static T*& of(void* p) { return *static_cast<T**>(p); }
    static void call(void* p) { (*of(p))(); }
    static void copy(const void* from, void* to) {
      *static_cast<T**>(to) = new T(**static_cast<T* const*>(from));
    }
    static void move(void* from, void* to) { *static_cast<T**>(to) = of(from); }
    static void destroy(void* p) { delete of(p); }
    static constexpr ops table{call, copy, move, destroy};
  };

  alignas(std::max_align_t) unsigned char buf_[inline_size];
  const ops* ops_ = nullptr;
};

struct bound_args;
// What a captured launch's node shows of it: the configuration, and a copy of the arguments
// taken from the work that holds them.
struct launch_shape {
  dim3 grid, block;
  std::size_t shared;
  void (*copy_args)(const piece_fn& work, bound_args* out);
};

stream_route route_work(cudaStream_t stream);
// For work route_work sends to the queue: queues fn on the stream (or, with synchronous
// launches, runs it in its turn before returning), or adds it to the stream's capture as a node;
// func names the kernel of a kernel node, shape (when given) its parameters. Errors it finds when
// it runs reach the calling thread's next synchronisation.
cudaError_t enqueue_work(cudaStream_t stream, work_kind kind, piece_fn fn,
                         const void* func = nullptr, const launch_shape* shape = nullptr);
// Runs fn on the calling thread in its turn on the stream, for the calls that return when
// their work is done; a capturing stream takes it as a node instead.
cudaError_t run_synchronously(cudaStream_t stream, work_kind kind, work_fn fn);

template <class F>
cudaError_t issue_work(cudaStream_t stream, work_kind kind, F&& fn, const void* func = nullptr,
                       const launch_shape* shape = nullptr) {
  switch (route_work(stream)) {
    case stream_route::invalid:
      return cudaErrorInvalidResourceHandle;
    case stream_route::now:
      fn();
      return cudaSuccess;
    case stream_route::queue:
      break;
  }
  return enqueue_work(stream, kind, piece_fn(std::forward<F>(fn)), func, shape);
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
