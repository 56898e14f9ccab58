// Per-host-thread state of the runtime and the faults injected into its calls.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

struct injected_fault {
  int countdown = 0;  // calls left until the failing one; 0: none armed
  cudaError_t code = cudaSuccess;
};

// Per host thread, so that concurrent tests never fire each other's faults.
struct call_faults {
  injected_fault faults[api_call_kinds];
  unsigned long long calls[api_call_kinds] = {};
};

call_faults& this_thread_faults() {
  thread_local call_faults f;
  return f;
}

int index(api_call call) {
  return static_cast<int>(call);
}

// Off unless asked for, in the program or with RAVUZAV_HOSTRT_STICKY_ERRORS=1 at start-up.
std::atomic<bool>& sticky_switch() {
  static std::atomic<bool> on{[] {
    const char* v = std::getenv("RAVUZAV_HOSTRT_STICKY_ERRORS");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }()};
  return on;
}

// Broken devices, for every host thread; the count spares each call a lock while none is.
struct broken_devices {
  std::mutex lock;
  std::map<int, cudaError_t> errors;
  std::atomic<int> count{0};
};

broken_devices& broken() {
  static broken_devices b;
  return b;
}

// The faults after which a GPU's context is lost.
bool is_sticky(cudaError_t e) {
  switch (e) {
    case cudaErrorIllegalAddress:
    case cudaErrorAssert:
    case cudaErrorLaunchFailure:
    case cudaErrorMisalignedAddress:
    case cudaErrorIllegalInstruction:
    case cudaErrorHardwareStackError:
    case cudaErrorInvalidPc:
    case cudaErrorInvalidAddressSpace:
    case cudaErrorLaunchTimeout:
      return true;
    default:
      return false;
  }
}

}  // namespace

fault_slot& fault_slot::operator=(cudaError_t e) {
  value = e;
  if (is_sticky(e) && sticky_switch().load(std::memory_order_relaxed)) {
    broken_devices& b = broken();
    std::lock_guard<std::mutex> guard(b.lock);
    if (b.errors.emplace(this_thread().device, e).second) b.count.fetch_add(1);
  }
  return *this;
}

cudaError_t sticky_error() {
  broken_devices& b = broken();
  if (b.count.load(std::memory_order_acquire) == 0) return cudaSuccess;
  std::lock_guard<std::mutex> guard(b.lock);
  auto it = b.errors.find(this_thread().device);
  return it == b.errors.end() ? cudaSuccess : it->second;
}

void clear_sticky_error(int device) {
  broken_devices& b = broken();
  std::lock_guard<std::mutex> guard(b.lock);
  if (b.errors.erase(device) != 0) b.count.fetch_sub(1);
}

void set_sticky_errors(bool enabled) {
  sticky_switch().store(enabled);
}
bool sticky_errors() {
  return sticky_switch().load();
}

thread_state& this_thread() {
  thread_local thread_state s;
  return s;
}

namespace {
// Drops the thread's reference when it ends; a sink made after that (by a static object's
// destructor on the main thread, at exit) is the process's to the end.
struct sink_holder {
  bool armed = false;
  ~sink_holder() {
    if (!armed) return;
    thread_state& s = this_thread();
    if (s.sink != nullptr) {
      const int held = 1 + s.spare_refs;
      if (s.sink->refs.fetch_sub(held) == held) delete s.sink;
    }
    s.sink = nullptr;
    s.spare_refs = 0;
    s.sink_released = true;
  }
};
thread_local sink_holder holder;
}  // namespace

error_sink* acquire_sink() {
  thread_state& s = this_thread();
  if (s.sink == nullptr) {
    s.sink = new error_sink;
    if (!s.sink_released) holder.armed = true;
  }
  // References are taken in batches and a piece the thread runs itself gives its one back,
  // so a launch and the synchronisation that runs it change no shared count.
  if (s.spare_refs == 0) {
    constexpr int batch = 64;
    s.sink->refs.fetch_add(batch);
    s.spare_refs = batch;
  }
  --s.spare_refs;
  return s.sink;
}

void release_sink(error_sink* sink) {
  thread_state& s = this_thread();
  if (sink == s.sink) {
    ++s.spare_refs;
    return;
  }
  if (sink->refs.fetch_sub(1) == 1) delete sink;
}

cudaError_t record(cudaError_t e) {
  if (e != cudaSuccess) this_thread().last_error = e;
  return e;
}

cudaError_t take_async_error() {
  thread_state& s = this_thread();
  cudaError_t e = s.async_error;
  s.async_error.value = cudaSuccess;
  if (s.sink != nullptr) {
    std::lock_guard<std::mutex> guard(s.sink->lock);
    if (e == cudaSuccess) e = s.sink->pending;
    s.sink->pending = cudaSuccess;
  }
  const cudaError_t broken_by = sticky_error();
  return broken_by != cudaSuccess ? broken_by : e;
}

bool injected_fault_fires(api_call call, cudaError_t* code) {
  call_faults& f = this_thread_faults();
  ++f.calls[index(call)];
  if (const cudaError_t e = sticky_error(); e != cudaSuccess) {
    *code = e;
    return true;
  }
  injected_fault& fault = f.faults[index(call)];
  if (fault.countdown == 0 || --fault.countdown != 0) return false;
  *code = fault.code;
  return true;
}

unsigned long long call_count(api_call call) {
  return this_thread_faults().calls[index(call)];
}

void fail_nth(api_call call, int n, cudaError_t code) {
  this_thread_faults().faults[index(call)] = {n < 0 ? 0 : n, code};
}

void disarm_faults() {
  for (injected_fault& fault : this_thread_faults().faults)
    fault = {};
}

unsigned long long malloc_count() {
  return call_count(api_call::malloc);
}
unsigned long long memcpy_count() {
  return call_count(api_call::memcpy);
}
void fail_nth_malloc(int n, cudaError_t code) {
  fail_nth(api_call::malloc, n, code);
}
void fail_nth_memcpy(int n, cudaError_t code) {
  fail_nth(api_call::memcpy, n, code);
}

}  // namespace hostrt
}  // namespace ravuzav
