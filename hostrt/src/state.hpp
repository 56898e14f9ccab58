#pragma once
// What the runtime's source files share: per-host-thread state, injected faults and the
// registry lookups that copies, frees and the grid runner make.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

#include "ravuzav/hostrt/runtime.hpp"

namespace ravuzav {
namespace hostrt {

// Runtime state built on first use and never destroyed: a user's static object may still free
// device memory in its destructor at exit, whichever was built first.
template <class T>
class lasting {
 public:
  lasting() { new (storage_) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// A kernel's fault, pending for the launching thread's next synchronising call. Storing a fault
// a GPU cannot recover from also breaks the current device when GPU-faithful errors are on,
// wherever in the runtime it is stored.
struct fault_slot {
  cudaError_t value = cudaSuccess;
  fault_slot& operator=(cudaError_t e);
  operator cudaError_t() const { return value; }
};

// Where work a host thread queued on its streams leaves its faults, for that thread's next
// synchronising call; shared with the streams' threads, which may outlive the host thread.
struct error_sink {
  std::mutex lock;
  cudaError_t pending = cudaSuccess;
  std::atomic<int> refs{1};
};
// The calling thread's sink, with a reference for the caller to release.
error_sink* acquire_sink();
void release_sink(error_sink* sink);

struct thread_state {
  int device = 0;
  // Made when the thread first queues work. Kept trivially destructible: the program's static
  // objects may still call the runtime after the main thread's thread-locals are gone.
  error_sink* sink = nullptr;
  bool sink_released = false;
  int spare_refs = 0;          // references to sink the thread holds for pieces it queues next
  bool stream_thread = false;  // runs a stream's queue: must never wait for streams
  cudaError_t last_error = cudaSuccess;  // what cudaGetLastError returns and clears
  fault_slot async_error;                // found by a kernel, reported at the next sync
  unsigned long long launches = 0;
  launch_record last{0, 0};
};

thread_state& this_thread();

// Makes e the calling thread's pending error unless it is cudaSuccess; returns e.
cudaError_t record(cudaError_t e);

// Hands the pending asynchronous error to a synchronising call (and clears it); the device's
// error instead while it is broken.
cudaError_t take_async_error();

// The error that breaks the calling thread's device until cudaDeviceReset, or cudaSuccess:
// never set unless GPU-faithful errors are on.
cudaError_t sticky_error();
void clear_sticky_error(int device);

// Counts one call of the given kind; true (with the code to fail with) when an injected fault
// fires on it, or when the device is broken (with its sticky error).
bool injected_fault_fires(api_call call, cudaError_t* code);

// Inside one live allocation that kernels may address; n = 0 asks only whether p starts in one.
bool is_device_range(const void* p, std::size_t n);
// Inside a live allocation or just past its end (the end of a [first, last) pair, an empty
// tail): an address a kernel argument may hold.
bool is_device_address(const void* p);

// A default stream, or a live stream of any device: where copies and fills may go.
bool stream_exists(cudaStream_t stream);

// Bytes of every kind of allocation the machine can hold; see set_memory_limit.
std::size_t physical_memory();

// What the registry holds; registered host memory is the program's own and never freed here.
enum class block_kind { device, pinned_host, managed, registered_host };
struct block_info {
  void* base;
  std::size_t size;
  int device;
  block_kind kind;
};
// The live block holding p, if any.
bool find_block(const void* p, block_info* out);
// cudaErrorHostMemoryAlreadyRegistered when [p, p + n) overlaps any live block.
cudaError_t register_host_range(void* p, std::size_t n);
// cudaErrorHostMemoryNotRegistered unless p is the start of a registered range.
cudaError_t unregister_host_range(void* p);
// A block freed by cudaFree (or reset) leaves the pool that handed it out.
void forget_pool_block(void* p);
void release_device_pools(int device);

// Waits until every stream of the device, of any host thread, has run what it was given; not
// from a stream's own thread. forget_faults clears the streams' errors that host callbacks see.
void wait_device_work(int device, bool forget_faults = false);

// cudaErrorStreamCaptureUnsupported, spoiling the captures concerned, when a capture under way
// forbids the calling thread's potentially unsafe calls; else cudaSuccess.
cudaError_t unsafe_call_refused();

// Release everything made on the device, for cudaDeviceReset.
void release_device_memory(int device);
void release_device_handles(int device);
void release_device_config(int device);

// The per-thread stack size cudaDeviceSetLimit(cudaLimitStackSize) last set on the calling
// thread's current device (a worker runs on its launch's device); 1024 bytes until then.
std::size_t stack_size_limit();

// Whether kernels of device may reach memory of peer (always for its own).
bool peer_access_enabled(int device, int peer);
// Whether block, a pool's block, is one its pool lets device read and write
// (cudaMemPoolSetAccess), which needs no peer access.
bool pool_grants_access(const void* block, int device);

}  // namespace hostrt
}  // namespace ravuzav
