// Per-host-thread state of the runtime and the faults injected into its calls.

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

}  // namespace

thread_state& this_thread() {
  thread_local thread_state s;
  return s;
}

cudaError_t record(cudaError_t e) {
  if (e != cudaSuccess) this_thread().last_error = e;
  return e;
}

cudaError_t take_async_error() {
  thread_state& s = this_thread();
  const cudaError_t e = s.async_error;
  s.async_error = cudaSuccess;
  return e;
}

bool injected_fault_fires(api_call call, cudaError_t* code) {
  call_faults& f = this_thread_faults();
  ++f.calls[index(call)];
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
