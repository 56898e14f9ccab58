// Streams and events. A created stream, and each host thread's per-thread default stream, is a
// queue served by a thread of its own, started when work first arrives; the legacy default
// stream has no queue: its work runs on the caller once the device's blocking streams are idle.
// Events count their records: a record is done when its stream reaches it, and a wait waits
// for the record that was last issued when the wait was.
//
// Handles are numbers that are never reused, not addresses of objects: a destroyed handle
// stays invalid for good, and a forged one is only ever looked up, never followed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph_state.hpp"
#include "state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

using event_clock = std::chrono::steady_clock;

// The range CUDA gives a device without stream priorities (cudaDevAttrStreamPrioritiesSupported
// is 0 here): every priority is clamped to 0.
constexpr int least_priority = 0;
constexpr int greatest_priority = 0;

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "0") != 0 && v[0] != '\0';
}

std::atomic<bool>& sync_switch() {
  static std::atomic<bool> on{env_on("RAVUZAV_SYNC_LAUNCHES")};
  return on;
}
std::atomic<bool> per_thread_switch{false};

// Work queued on every stream and not yet finished, so the legacy stream's wait costs one load
// while nothing is queued.
std::atomic<long long> queued_work{0};

struct capture_state;

struct stream_obj {
  int device;
  unsigned flags;
  int priority;
  std::mutex lock;
  std::condition_variable changed;
  struct item {
    work_fn fn;
    error_sink* sink;  // a reference of its own
  };
  std::deque<item> queue;
  std::uint64_t issued = 0, finished = 0;
  bool serving = false, closing = false;
  // Under capture (guarded by the handle table's lock): where new nodes go, after what.
  std::shared_ptr<capture_state> capture;
  std::vector<cudaGraphNode_t> tail;

  stream_obj(int d, unsigned f, int p) : device(d), flags(f), priority(p) {}
  bool blocking() const { return (flags & cudaStreamNonBlocking) == 0; }

  void serve() {
    thread_state& me = this_thread();
    me.device = device;
    me.stream_thread = true;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return !queue.empty() || closing; });
      if (queue.empty()) {
        serving = false;
        return;
      }
      item it = std::move(queue.front());
      queue.pop_front();
      guard.unlock();
      try {
        it.fn();
      } catch (...) {
        me.async_error = cudaErrorLaunchFailure;
      }
      const cudaError_t e = me.async_error;
      me.async_error.value = cudaSuccess;
      if (e != cudaSuccess) {
        std::lock_guard<std::mutex> g(it.sink->lock);
        if (it.sink->pending == cudaSuccess) it.sink->pending = e;
      }
      release_sink(it.sink);
      it = item{};
      guard.lock();
      ++finished;
      queued_work.fetch_sub(1);
      changed.notify_all();
    }
  }

  void wait_idle() {
    std::unique_lock<std::mutex> guard(lock);
    const std::uint64_t target = issued;
    changed.wait(guard, [&] { return finished >= target; });
  }
  bool idle() {
    std::lock_guard<std::mutex> guard(lock);
    return finished == issued;
  }
  void close() {
    std::lock_guard<std::mutex> guard(lock);
    closing = true;
    changed.notify_all();
  }
};

using stream_ptr = std::shared_ptr<stream_obj>;

void start_serving(const stream_ptr& s) {
  // The caller holds s->lock; the thread keeps the stream alive until its queue is empty.
  if (s->serving) return;
  s->serving = true;
  std::thread([s] { s->serve(); }).detach();
}

void push_work(const stream_ptr& s, work_fn fn) {
  std::lock_guard<std::mutex> guard(s->lock);
  s->queue.push_back(stream_obj::item{std::move(fn), acquire_sink()});
  ++s->issued;
  queued_work.fetch_add(1);
  start_serving(s);
  s->changed.notify_all();
}

struct capture_state {
  cudaGraph_t graph;
  cudaStreamCaptureMode mode;
  unsigned long long id;
  stream_obj* origin;
  std::vector<stream_obj*> streams;  // every stream that joined, the origin first
  bool invalidated = false;
  bool ended = false;  // its events' records then stand for nothing to wait for
};

struct event_obj {
  int device;
  unsigned flags;
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t issued = 0, done = 0;
  event_clock::time_point at{};
  // Recorded under capture (guarded by the handle table's lock): what a wait joins after.
  std::shared_ptr<capture_state> capture;
  std::vector<cudaGraphNode_t> nodes;

  event_obj(int d, unsigned f) : device(d), flags(f) {}
  void complete(std::uint64_t record) {
    const event_clock::time_point now = event_clock::now();
    std::lock_guard<std::mutex> guard(lock);
    if (record > done) {
      done = record;
      at = now;
    }
    changed.notify_all();
  }
  void wait_for(std::uint64_t record) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return done >= record; });
  }
};
using event_ptr = std::shared_ptr<event_obj>;

struct handle_table {
  std::mutex lock;
  // Past the special stream values, and aligned as a pointer would be.
  std::uintptr_t next = 0x1000;
  std::unordered_map<std::uintptr_t, stream_ptr> streams;
  std::unordered_map<std::uintptr_t, event_ptr> events;
  // Every stream with a queue, the per-thread ones included, for the device-wide waits.
  std::vector<std::weak_ptr<stream_obj>> all;
  unsigned long long captures = 0;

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

// Each host thread's own default streams, one per device; their threads finish what is queued
// after the host thread ends.
struct per_thread_streams {
  std::unordered_map<int, stream_ptr> by_device;
  ~per_thread_streams() {
    for (auto& s : by_device)
      s.second->close();
  }
};
thread_local per_thread_streams own_streams;

stream_ptr per_thread_stream() {
  const int device = this_thread().device;
  stream_ptr& s = own_streams.by_device[device];
  if (!s) {
    s = std::make_shared<stream_obj>(device, cudaStreamDefault, least_priority);
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    t.all.push_back(s);
  }
  return s;
}

bool names_legacy(cudaStream_t s) {
  return s == cudaStreamLegacy || (s == nullptr && !per_thread_switch.load());
}

// The queue behind a stream handle; null for the legacy stream. *ok is false for a handle that
// names no stream.
stream_ptr resolve(cudaStream_t s, bool* ok) {
  *ok = true;
  if (names_legacy(s)) return nullptr;
  if (s == nullptr || s == cudaStreamPerThread) return per_thread_stream();
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.streams.find(key(s));
  if (it == t.streams.end()) {
    *ok = false;
    return nullptr;
  }
  return it->second;
}

std::vector<stream_ptr> device_streams(int device, bool blocking_only) {
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  std::vector<stream_ptr> out;
  for (auto it = t.all.begin(); it != t.all.end();) {
    stream_ptr s = it->lock();
    if (!s) {
      it = t.all.erase(it);
      continue;
    }
    if (s->device == device && (!blocking_only || s->blocking())) out.push_back(std::move(s));
    ++it;
  }
  return out;
}

// A stream's own thread, or a kernel's thread (which may allocate, copy and free), waits for
// no stream: the one it serves could never finish.
bool must_not_wait() {
  return this_thread().stream_thread || current_block != nullptr;
}

// What the legacy stream waits for before its work runs.
void wait_blocking_streams(int device) {
  if (queued_work.load() == 0 || must_not_wait()) return;
  for (const stream_ptr& s : device_streams(device, true))
    s->wait_idle();
}

// A synchronising call reports what earlier work found.
cudaError_t after_waiting() {
  return record(take_async_error());
}

int stream_device_locked(handle_table& t, cudaStream_t s) {
  if (is_default_stream(s)) return this_thread().device;
  auto it = t.streams.find(key(s));
  return it == t.streams.end() ? -1 : it->second->device;
}

thread_local cudaStreamCaptureMode thread_capture_mode = cudaStreamCaptureModeGlobal;

// Nodes reachable backwards from from, from included.
void ancestors(const std::vector<cudaGraphNode_t>& from, std::unordered_set<cudaGraphNode_t>& out) {
  std::vector<cudaGraphNode_t> todo(from);
  while (!todo.empty()) {
    cudaGraphNode_t n = todo.back();
    todo.pop_back();
    if (!out.insert(n).second) continue;
    todo.insert(todo.end(), n->deps.begin(), n->deps.end());
  }
}

void leave_capture(capture_state& c) {
  for (stream_obj* s : c.streams) {
    s->capture.reset();
    s->tail.clear();
  }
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
  if (it == t.streams.end() || it->second->device != this_thread().device)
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
  for (auto it = t.streams.begin(); it != t.streams.end();) {
    if (it->second->device != device) {
      ++it;
      continue;
    }
    it->second->close();
    it = t.streams.erase(it);
  }
  for (auto it = t.events.begin(); it != t.events.end();)
    it = it->second->device == device ? t.events.erase(it) : std::next(it);
}

void wait_device_work(int device) {
  if (must_not_wait() || queued_work.load() == 0) return;
  for (const stream_ptr& s : device_streams(device, false))
    s->wait_idle();
}

void set_synchronous_launches(bool enabled) {
  sync_switch().store(enabled);
}
bool synchronous_launches() {
  return sync_switch().load();
}
void set_per_thread_default_stream(bool enabled) {
  per_thread_switch.store(enabled);
}
bool per_thread_default_stream() {
  return per_thread_switch.load();
}

stream_route route_work(cudaStream_t stream) {
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return stream_route::invalid;
  if (!s) {
    wait_blocking_streams(this_thread().device);
    return stream_route::now;
  }
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    if (s->capture) return stream_route::queue;
  }
  if (sync_switch().load(std::memory_order_relaxed) || must_not_wait()) {
    if (!must_not_wait()) s->wait_idle();
    return stream_route::now;
  }
  return stream_route::queue;
}

cudaError_t enqueue_work(cudaStream_t stream, work_kind kind, work_fn fn, const void* func) {
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return cudaErrorInvalidResourceHandle;
  if (!s) {
    fn();
    return cudaSuccess;
  }
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    if (s->capture) {
      if (s->capture->invalidated) return cudaErrorStreamCaptureInvalidated;
      cudaGraphNode_t n =
          graph_add_node(s->capture->graph, node_type_of(kind), s->tail.data(), s->tail.size());
      n->run = std::move(fn);
      n->func = func;
      s->tail.assign(1, n);
      return cudaSuccess;
    }
  }
  push_work(s, std::move(fn));
  return cudaSuccess;
}

void wait_stream(cudaStream_t stream) {
  if (must_not_wait()) return;
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return;
  if (s)
    s->wait_idle();
  else
    wait_blocking_streams(this_thread().device);
}

bool event_exists(cudaEvent_t event) {
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.events.count(key(event)) != 0;
}

namespace {
event_ptr find_event(cudaEvent_t event) {
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.events.find(key(event));
  return it == t.events.end() ? nullptr : it->second;
}
}  // namespace

void event_complete_now(cudaEvent_t event) {
  if (event_ptr e = find_event(event)) {
    std::uint64_t n;
    {
      std::lock_guard<std::mutex> guard(e->lock);
      n = ++e->issued;
    }
    e->complete(n);
  }
}

void event_wait_now(cudaEvent_t event) {
  if (event_ptr e = find_event(event)) {
    std::uint64_t n;
    {
      std::lock_guard<std::mutex> guard(e->lock);
      n = e->issued;
    }
    e->wait_for(n);
  }
}

}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
  return cudaStreamCreateWithPriority(pStream, cudaStreamDefault, least_priority);
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  return cudaStreamCreateWithPriority(pStream, flags, least_priority);
}

// A priority outside the range is clamped to it, as the runtime does.
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* pStream, unsigned int flags, int priority) {
  if (pStream == nullptr) return record(cudaErrorInvalidValue);
  *pStream = nullptr;
  if (flags != cudaStreamDefault && flags != cudaStreamNonBlocking)
    return record(cudaErrorInvalidValue);
  cudaError_t fault;
  if (injected_fault_fires(api_call::stream_create, &fault)) return record(fault);
  priority = std::min(least_priority, std::max(greatest_priority, priority));
  auto s = std::make_shared<stream_obj>(this_thread().device, flags, priority);
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  const std::uintptr_t h = t.new_handle();
  t.streams.emplace(h, s);
  t.all.push_back(s);
  *pStream = reinterpret_cast<cudaStream_t>(h);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  if (leastPriority != nullptr) *leastPriority = least_priority;
  if (greatestPriority != nullptr) *greatestPriority = greatest_priority;
  return cudaSuccess;
}

// The default streams are not the caller's to destroy. Work still queued runs to its end; the
// call does not wait for it.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  stream_ptr s;
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = is_default_stream(stream) ? t.streams.end() : t.streams.find(key(stream));
    if (it == t.streams.end()) return record(cudaErrorInvalidResourceHandle);
    s = std::move(it->second);
    t.streams.erase(it);
    if (s->capture) {
      s->capture->invalidated = true;
      s->capture.reset();
    }
  }
  s->close();
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  if (s) {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    if (s->capture) {
      s->capture->invalidated = true;
      return record(cudaErrorStreamCaptureUnsupported);
    }
  }
  wait_stream(stream);
  return after_waiting();
}

// cudaErrorNotReady while work is queued or running; it is no error of the program's, so it
// is not kept for cudaGetLastError.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  if (s) {
    {
      handle_table& t = handles();
      std::lock_guard<std::mutex> guard(t.lock);
      if (s->capture) {
        s->capture->invalidated = true;
        return record(cudaErrorStreamCaptureUnsupported);
      }
    }
    if (!s->idle()) return cudaErrorNotReady;
  } else {
    for (const stream_ptr& b : device_streams(this_thread().device, true))
      if (!b->idle()) return cudaErrorNotReady;
  }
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
  *flags = it->second->flags;
  return cudaSuccess;
}

cudaError_t cudaStreamGetPriority(cudaStream_t hStream, int* priority) {
  if (priority == nullptr) return record(cudaErrorInvalidValue);
  if (is_default_stream(hStream)) {
    *priority = least_priority;
    return cudaSuccess;
  }
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.streams.find(key(hStream));
  if (it == t.streams.end()) return record(cudaErrorInvalidResourceHandle);
  *priority = it->second->priority;
  return cudaSuccess;
}

cudaError_t cudaStreamGetDevice(cudaStream_t hStream, int* device) {
  if (device == nullptr) return record(cudaErrorInvalidValue);
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  const int d = stream_device_locked(t, hStream);
  if (d < 0) return record(cudaErrorInvalidResourceHandle);
  *device = d;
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
  t.events.emplace(h, std::make_shared<event_obj>(this_thread().device, flags));
  *event = reinterpret_cast<cudaEvent_t>(h);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  return cudaEventRecordWithFlags(event, stream, cudaEventRecordDefault);
}

// The event and the stream must belong to the same device. Under capture the record marks
// where in the graph a wait on the event joins.
cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
  if (flags != cudaEventRecordDefault && flags != cudaEventRecordExternal)
    return record(cudaErrorInvalidValue);
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  event_ptr e;
  std::uint64_t n = 0;
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.events.find(key(event));
    if (!ok || it == t.events.end() || stream_device_locked(t, stream) != it->second->device)
      return record(cudaErrorInvalidResourceHandle);
    e = it->second;
    if (s && s->capture) {
      if (flags == cudaEventRecordExternal) {
        // A record node: the event completes when a launch of the graph reaches it.
        cudaGraphNode_t node = graph_add_node(s->capture->graph, cudaGraphNodeTypeEventRecord,
                                              s->tail.data(), s->tail.size());
        node->event = event;
        s->tail.assign(1, node);
        return cudaSuccess;
      }
      e->capture = s->capture;
      e->nodes = s->tail;
      return cudaSuccess;
    }
    e->capture.reset();
    std::lock_guard<std::mutex> g(e->lock);
    n = ++e->issued;
  }
  return record(issue_work(stream, work_kind::empty, [e, n] { e->complete(n); }));
}

// Under capture a wait on an event recorded in the same capture joins this stream to it; an
// event recorded outside any capture is waited for inside one only as an external wait, which
// becomes a wait node.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (flags != cudaEventWaitDefault && flags != cudaEventWaitExternal)
    return record(cudaErrorInvalidValue);
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  event_ptr e;
  std::uint64_t n = 0;
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.events.find(key(event));
    if (it == t.events.end()) return record(cudaErrorInvalidResourceHandle);
    e = it->second;
    if (e->capture && !e->capture->invalidated && !e->capture->ended) {
      if (!s) return record(cudaErrorStreamCaptureImplicit);
      if (s->capture && s->capture != e->capture) return record(cudaErrorStreamCaptureIsolation);
      if (!s->capture) {
        s->capture = e->capture;
        s->tail.clear();
        e->capture->streams.push_back(s.get());
      }
      for (cudaGraphNode_t node : e->nodes)
        if (std::find(s->tail.begin(), s->tail.end(), node) == s->tail.end())
          s->tail.push_back(node);
      return cudaSuccess;
    }
    if (s && s->capture) {
      if (flags != cudaEventWaitExternal) return record(cudaErrorStreamCaptureIsolation);
      // A wait node: each launch of the graph waits for the event's last record.
      cudaGraphNode_t node = graph_add_node(s->capture->graph, cudaGraphNodeTypeWaitEvent,
                                            s->tail.data(), s->tail.size());
      node->event = event;
      s->tail.assign(1, node);
      return cudaSuccess;
    }
    std::lock_guard<std::mutex> g(e->lock);
    n = e->issued;
    if (e->done >= n) return cudaSuccess;  // nothing left to wait for
  }
  return record(issue_work(stream, work_kind::empty, [e, n] { e->wait_for(n); }));
}

// Waits for the last record issued; an event never recorded is complete.
cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  event_ptr e = find_event(event);
  if (!e) return record(cudaErrorInvalidResourceHandle);
  if (!must_not_wait()) {
    std::uint64_t n;
    {
      std::lock_guard<std::mutex> guard(e->lock);
      n = e->issued;
    }
    e->wait_for(n);
  }
  return after_waiting();
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  event_ptr e = find_event(event);
  if (!e) return record(cudaErrorInvalidResourceHandle);
  {
    std::lock_guard<std::mutex> guard(e->lock);
    if (e->done < e->issued) return cudaErrorNotReady;
  }
  return after_waiting();
}

// Both events must be recorded, timed and on one device (cudaErrorInvalidResourceHandle for
// each of those faults); a record not yet reached is cudaErrorNotReady.
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return record(cudaErrorInvalidValue);
  event_ptr a = find_event(start), b = find_event(end);
  if (!a || !b) return record(cudaErrorInvalidResourceHandle);
  std::unique_lock<std::mutex> ga(a->lock, std::defer_lock), gb(b->lock, std::defer_lock);
  if (a == b)
    ga.lock();
  else
    std::lock(ga, gb);
  if (a->issued == 0 || b->issued == 0 || ((a->flags | b->flags) & cudaEventDisableTiming) ||
      a->device != b->device)
    return record(cudaErrorInvalidResourceHandle);
  if (a->done < a->issued || b->done < b->issued) return record(cudaErrorNotReady);
  *ms = std::chrono::duration<float, std::milli>(b->at - a->at).count();
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  if (t.events.erase(key(event)) == 0) return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  if (fn == nullptr) return record(cudaErrorInvalidValue);
  return record(issue_work(stream, work_kind::host, [fn, userData] { fn(userData); }));
}

// The status handed to the callback is always cudaSuccess: faults of earlier work wait for the
// host thread's next synchronisation instead.
cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback,
                                  void* userData, unsigned int flags) {
  if (callback == nullptr || flags != 0) return record(cudaErrorInvalidValue);
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  if (s) {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    if (s->capture) return record(cudaErrorStreamCaptureUnsupported);
  }
  return record(issue_work(stream, work_kind::host, [callback, stream, userData] {
    callback(stream, cudaSuccess, userData);
  }));
}

// The legacy stream cannot be captured. The modes are accepted; calls that the mode would
// refuse elsewhere during a capture are not refused here.
cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
  if (mode < cudaStreamCaptureModeGlobal || mode > cudaStreamCaptureModeRelaxed)
    return record(cudaErrorInvalidValue);
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  if (!s) return record(cudaErrorStreamCaptureUnsupported);
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  if (s->capture) return record(cudaErrorIllegalState);
  auto c = std::make_shared<capture_state>();
  c->graph = graph_new();
  c->mode = mode;
  c->id = ++t.captures;
  c->origin = s.get();
  c->streams.push_back(s.get());
  s->capture = c;
  s->tail.clear();
  return cudaSuccess;
}

// Every stream that joined must have been joined back into the one that began, or the capture
// fails with cudaErrorStreamCaptureUnjoined.
cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph) {
  if (pGraph == nullptr) return record(cudaErrorInvalidValue);
  *pGraph = nullptr;
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  if (!s) return record(cudaErrorIllegalState);
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!s->capture) return record(cudaErrorIllegalState);
  std::shared_ptr<capture_state> c = s->capture;
  if (c->origin != s.get()) return record(cudaErrorStreamCaptureUnmatched);
  std::unordered_set<cudaGraphNode_t> joined;
  ancestors(s->tail, joined);
  bool unjoined = false;
  for (stream_obj* other : c->streams)
    for (cudaGraphNode_t n : other->tail)
      unjoined |= joined.count(n) == 0;
  leave_capture(*c);
  c->ended = true;
  if (c->invalidated || unjoined) {
    graph_delete(c->graph);
    return record(unjoined && !c->invalidated ? cudaErrorStreamCaptureUnjoined
                                              : cudaErrorStreamCaptureInvalidated);
  }
  *pGraph = c->graph;
  return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* pCaptureStatus) {
  return cudaStreamGetCaptureInfo(stream, pCaptureStatus);
}

cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream,
                                     cudaStreamCaptureStatus* captureStatus_out,
                                     unsigned long long* id_out, cudaGraph_t* graph_out,
                                     const cudaGraphNode_t** dependencies_out,
                                     const cudaGraphEdgeData** edgeData_out,
                                     std::size_t* numDependencies_out) {
  if (captureStatus_out == nullptr) return record(cudaErrorInvalidValue);
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  const capture_state* c = s ? s->capture.get() : nullptr;
  *captureStatus_out = c == nullptr     ? cudaStreamCaptureStatusNone
                       : c->invalidated ? cudaStreamCaptureStatusInvalidated
                                        : cudaStreamCaptureStatusActive;
  if (c == nullptr) return cudaSuccess;
  if (id_out != nullptr) *id_out = c->id;
  if (graph_out != nullptr) *graph_out = c->graph;
  if (dependencies_out != nullptr) *dependencies_out = s->tail.data();
  if (edgeData_out != nullptr) *edgeData_out = nullptr;  // every edge is a plain dependency
  if (numDependencies_out != nullptr) *numDependencies_out = s->tail.size();
  return cudaSuccess;
}

cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode* mode) {
  if (mode == nullptr || *mode < cudaStreamCaptureModeGlobal ||
      *mode > cudaStreamCaptureModeRelaxed)
    return record(cudaErrorInvalidValue);
  std::swap(*mode, thread_capture_mode);
  return cudaSuccess;
}
