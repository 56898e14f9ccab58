// Streams and events. Work runs to completion when it is issued, so every stream is always
// idle and an event completes when it is recorded; what remains is the runtime's handle
// discipline and the timing of events.
//
// Handles are numbers that are never reused, not addresses of objects: a destroyed handle
// stays invalid for good, and a forged one is only ever looked up, never followed.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

using event_clock = std::chrono::steady_clock;

struct stream_record {
  int device;
  unsigned flags;
};

struct event_record {
  int device;
  unsigned flags;
  bool recorded = false;
  event_clock::time_point at{};
};

struct handle_table {
  std::mutex lock;
  // Past the special stream values, and aligned as a pointer would be.
  std::uintptr_t next = 0x1000;
  std::unordered_map<std::uintptr_t, stream_record> streams;
  std::unordered_map<std::uintptr_t, event_record> events;

  std::uintptr_t new_handle() { return next += 16; }
};

handle_table& handles() {
  static lasting<handle_table> t;
  return t.get();
}

std::uintptr_t key(const void* handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

bool is_default_stream(cudaStream_t s) {
  return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread;
}

// The device a stream's work runs on, or -1 for no such stream; the caller holds the lock.
int stream_device_locked(handle_table& t, cudaStream_t s) {
  if (is_default_stream(s)) return this_thread().device;
  auto it = t.streams.find(key(s));
  return it == t.streams.end() ? -1 : it->second.device;
}

// A synchronising call waits for nothing but reports what earlier work found.
cudaError_t after_waiting() {
  return record(take_async_error());
}

template <class Map>
void erase_device(Map& m, int device) {
  for (auto it = m.begin(); it != m.end();)
    it = it->second.device == device ? m.erase(it) : std::next(it);
}

}  // namespace

bool stream_exists(cudaStream_t stream) {
  if (is_default_stream(stream)) return true;
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.streams.count(key(stream)) != 0;
}

cudaError_t check_stream(cudaStream_t stream) {
  if (is_default_stream(stream)) return cudaSuccess;
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.streams.find(key(stream));
  if (it == t.streams.end() || it->second.device != this_thread().device)
    return cudaErrorInvalidResourceHandle;
  return cudaSuccess;
}

std::size_t live_streams() {
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.streams.size();
}

std::size_t live_events() {
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.events.size();
}

void release_device_handles(int device) {
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  erase_device(t.streams, device);
  erase_device(t.events, device);
}

}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
  return cudaStreamCreateWithFlags(pStream, cudaStreamDefault);
}

// Non-blocking streams behave as blocking ones here: nothing is ever left to overlap.
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  if (pStream == nullptr) return record(cudaErrorInvalidValue);
  *pStream = nullptr;
  if (flags != cudaStreamDefault && flags != cudaStreamNonBlocking)
    return record(cudaErrorInvalidValue);
  cudaError_t fault;
  if (injected_fault_fires(api_call::stream_create, &fault)) return record(fault);
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  const std::uintptr_t h = t.new_handle();
  t.streams.emplace(h, stream_record{this_thread().device, flags});
  *pStream = reinterpret_cast<cudaStream_t>(h);
  return cudaSuccess;
}

// The default streams are not the caller's to destroy.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  if (is_default_stream(stream) || t.streams.erase(key(stream)) == 0)
    return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (!stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
  return after_waiting();
}

// Always complete, so never cudaErrorNotReady; a pending fault is reported (and taken), so a
// loop that polls until success ends.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (!stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
  return after_waiting();
}

cudaError_t cudaStreamGetFlags(cudaStream_t hStream, unsigned int* flags) {
  if (flags == nullptr) return record(cudaErrorInvalidValue);
  if (is_default_stream(hStream)) {
    *flags = cudaStreamDefault;
    return cudaSuccess;
  }
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.streams.find(key(hStream));
  if (it == t.streams.end()) return record(cudaErrorInvalidResourceHandle);
  *flags = it->second.flags;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  return cudaEventCreateWithFlags(event, cudaEventDefault);
}

// An interprocess event must also be created without timing, as the runtime requires.
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (event == nullptr) return record(cudaErrorInvalidValue);
  *event = nullptr;
  constexpr unsigned known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  if ((flags & ~known) != 0 ||
      ((flags & cudaEventInterprocess) && !(flags & cudaEventDisableTiming)))
    return record(cudaErrorInvalidValue);
  cudaError_t fault;
  if (injected_fault_fires(api_call::event_create, &fault)) return record(fault);
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  const std::uintptr_t h = t.new_handle();
  t.events.emplace(h, event_record{this_thread().device, flags});
  *event = reinterpret_cast<cudaEvent_t>(h);
  return cudaSuccess;
}

// The event and the stream must belong to the same device.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  const event_clock::time_point now = event_clock::now();
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.events.find(key(event));
  if (it == t.events.end() || stream_device_locked(t, stream) != it->second.device)
    return record(cudaErrorInvalidResourceHandle);
  it->second.recorded = true;
  it->second.at = now;
  return cudaSuccess;
}

// An event of any device may be waited for; one never recorded is complete.
cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.events.count(key(event)) == 0) return record(cudaErrorInvalidResourceHandle);
  }
  return after_waiting();
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  return cudaEventSynchronize(event);
}

// Both events must be recorded, timed and on one device; the runtime gives
// cudaErrorInvalidResourceHandle for each of those faults.
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return record(cudaErrorInvalidValue);
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  auto a = t.events.find(key(start));
  auto b = t.events.find(key(end));
  if (a == t.events.end() || b == t.events.end()) return record(cudaErrorInvalidResourceHandle);
  const event_record& first = a->second;
  const event_record& last = b->second;
  if (!first.recorded || !last.recorded || ((first.flags | last.flags) & cudaEventDisableTiming) ||
      first.device != last.device)
    return record(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(last.at - first.at).count();
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  if (t.events.erase(key(event)) == 0) return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}
