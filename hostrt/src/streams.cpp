// Streams and events. Every stream, the legacy default stream of each device and each host
// thread's per-thread default stream included, is a queue served by a thread of its own, started
// when work first arrives. The legacy stream's implicit ordering is a list of (stream, count)
// pairs taken when work is queued: legacy work waits for what the blocking streams had been
// given, and blocking streams' work for what the legacy stream had been given. Each list points
// only at earlier work, so the waits can never close a circle.
// Events count their records: a record is done when its stream reaches it, and a wait waits
// for the record that was last issued when the wait was.
//
// Handles are numbers that are never reused, not addresses of objects: a destroyed handle
// stays invalid for good, and a forged one is only ever looked up, never followed.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "faults.hpp"
#include "graph_state.hpp"
#include "pool.hpp"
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

// How long a stream's thread leaves a piece just queued to the thread that queued it: longer
// than a launch and the synchronisation after it take to meet, short beside a kernel's run.
constexpr std::chrono::microseconds grace{5};
// How long a waiter, and a stream's thread without work, watch before they sleep.
constexpr std::chrono::microseconds watch{50};

std::chrono::steady_clock::time_point clock_now() {
  return std::chrono::steady_clock::now();
}
std::chrono::steady_clock::time_point queued_time(std::int64_t count) {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(count));
}
// What the stream thread's watch sees of a runnable piece given to an idle stream: its number
// under this bit, not its time. Reading the clock costs a launch as much as the rest of its
// queueing, and only a piece the stream's thread takes needs a time, which that thread reads.
constexpr std::int64_t unstamped = std::int64_t{1} << 62;

// Work queued on every stream and not yet finished, so the legacy stream's wait costs one load
// while nothing is queued.
std::atomic<long long> queued_work{0};
// Streams holding a fault of their work, so a device-wide wait that clears them costs one load
// more while there are none.
std::atomic<int> faulted_streams{0};
// Streams other than the legacy ones: while there are none, a device-wide wait is a wait for
// the device's legacy stream.
std::atomic<int> other_streams{0};
// Of those, the blocking ones (per-thread streams included), which the legacy ordering joins.
std::atomic<int> blocking_streams{0};

struct capture_state;
struct stream_obj;

// Work of another stream that a piece of work waits for: its first upto pieces.
struct after_work {
  std::shared_ptr<stream_obj> on;
  std::uint64_t upto;
};

// What threads wait on under a lock of their own. A launch, the stream's thread and the
// caller's synchronisation hand over back to back, and waking a sleeping thread costs
// microseconds each time: a waiter watches the count of changes a short while first, without
// the lock, yielding the core so that the thread watched for can run on it, and takes the lock
// again only when the count moves. Only a waiter that sleeps costs a wake.
struct waitable {
  std::condition_variable cv;
  std::atomic<std::uint64_t> changes{0};
  int sleeping = 0;  // under the lock

  // The caller holds the lock, so the count needs no atomic addition.
  void announce() {
    changes.store(changes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (sleeping != 0) cv.notify_all();
  }
  template <class Ready>
  void await(std::unique_lock<std::mutex>& guard, Ready ready) {
    if (ready()) return;
    const auto until = clock_now() + watch;
    std::uint64_t seen = changes.load(std::memory_order_acquire);
    guard.unlock();
    for (int round = 0;; ++round) {
      if (!moved_since(seen)) {
        if (round % 8 == 7 && clock_now() >= until) break;
        std::this_thread::yield();
        continue;
      }
      guard.lock();
      if (ready()) return;
      seen = changes.load(std::memory_order_acquire);
      guard.unlock();
    }
    guard.lock();
    sleep(guard, ready);
  }
  template <class Ready>
  void sleep(std::unique_lock<std::mutex>& guard, Ready ready) {
    ++sleeping;
    cv.wait(guard, ready);
    --sleeping;
  }
  // A short spin on the count, false if it stayed at seen.
  bool moved_since(std::uint64_t seen) const {
    for (int i = 0; i < 32; ++i) {
      if (changes.load(std::memory_order_acquire) != seen) return true;
      pause();
    }
    return changes.load(std::memory_order_acquire) != seen;
  }
};

struct stream_obj {
  int device;
  unsigned flags;
  int priority;
  bool legacy = false;
  std::mutex lock;
  waitable changed;
  // What the stream's thread watches: when the runnable next piece was queued (the clock's
  // count), or, while there is none, minus that of the last one; written under lock.
  alignas(64) std::atomic<std::int64_t> front_at{0};
  std::atomic<bool> closing{false};
  struct item {
    piece_fn fn;
    error_sink* sink;  // a reference of its own
    std::uint64_t seq;
    std::vector<after_work> after;
    std::int64_t queued;  // the clock's count; 0 until stamped (see unstamped)
    const void* kernel;   // the kernel a launch runs; null for other work
  };
  // A ring that grows and never shrinks: a stream given one piece at a time allocates nothing.
  struct item_ring {
    std::vector<item> slots;
    std::size_t head = 0, count = 0;
    bool empty() const { return count == 0; }
    item& front() { return slots[head]; }
    const item& front() const { return slots[head]; }
    void pop_front() {
      slots[head].fn.reset();
      slots[head].after.clear();
      head = head + 1 == slots.size() ? 0 : head + 1;
      --count;
    }
    // The new last item, its fields for the caller to fill.
    item& push_back() {
      if (count == slots.size()) {
        std::vector<item> grown(std::max<std::size_t>(8, 2 * slots.size()));
        for (std::size_t i = 0; i < count; ++i)
          grown[i] = std::move(slots[(head + i) % slots.size()]);
        slots = std::move(grown);
        head = 0;
      }
      return slots[(head + count++) % slots.size()];
    }
  };
  alignas(64) item_ring queue;
  // issued also counts work a caller runs itself as the stream's (run_inline), which the queue
  // never holds: an item runs only once every piece before it has finished.
  std::uint64_t issued = 0, finished = 0;
  bool serving = false;
  std::thread server;               // a legacy stream's, joined as the program ends
  cudaError_t fault = cudaSuccess;  // of its work, until a synchronisation of the stream
  // The piece running now, under lock, for the program's end to name one that never ends.
  bool running = false;
  const void* running_kernel = nullptr;
  // Under capture (guarded by the handle table's lock): where new nodes go, after what.
  std::shared_ptr<capture_state> capture;
  std::vector<cudaGraphNode_t> tail;

  stream_obj(int d, unsigned f, int p, bool l = false)
      : device(d), flags(f), priority(p), legacy(l) {
    if (!legacy) other_streams.fetch_add(1);
    if (!legacy && blocking()) blocking_streams.fetch_add(1);
  }
  ~stream_obj() {
    forget_fault();
    if (!legacy) other_streams.fetch_sub(1);
    if (!legacy && blocking()) blocking_streams.fetch_sub(1);
  }
  // The caller holds lock (or is the last owner).
  void forget_fault() {
    if (fault != cudaSuccess) faulted_streams.fetch_sub(1);
    fault = cudaSuccess;
  }
  bool blocking() const { return (flags & cudaStreamNonBlocking) == 0; }
  // Takes part in the legacy stream's implicit ordering.
  bool ordered() const { return legacy || blocking(); }

  // The caller holds lock.
  void announce() { changed.announce(); }
  template <class Ready>
  void await(std::unique_lock<std::mutex>& guard, Ready ready) {
    changed.await(guard, ready);
  }

  // A piece queued a moment ago is left to its caller, whose synchronisation usually follows
  // at once and then runs it with no handover between threads; past the grace this thread
  // takes it, so queued work always makes progress.
  void serve() {
    thread_state& me = this_thread();
    me.device = device;
    me.stream_thread = true;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      if (closing) {
        await(guard, [&] { return queue.empty() || runnable(); });
        if (queue.empty()) {
          serving = false;
          return;
        }
        run_next(guard);
        continue;
      }
      if (runnable()) {
        item& next = queue.front();
        const auto now = clock_now();
        if (next.queued == 0) {
          // Its grace runs from when the watch first saw it, or from now.
          next.queued = (static_cast<std::int64_t>(next.seq) | unstamped) == sighted
                            ? sighted_at.time_since_epoch().count()
                            : now.time_since_epoch().count();
          publish_front();
        }
        if (now >= queued_time(next.queued) + grace) {
          run_next(guard);
          continue;
        }
      }
      guard.unlock();
      const bool found = watch_for_work();
      guard.lock();
      if (!found) {
        changed.sleep(guard, [&] { return closing || runnable(); });
      }
    }
  }

  // The stream thread's watch, on its own cache line alone and only every few hundred
  // nanoseconds, so that a launch and its synchronisation neither meet this thread on the
  // lock nor lose the lines they write to it: true once a piece is this thread's to take (or
  // the stream closes), false after a while without work coming or going.
  bool watch_for_work() {
    auto until = clock_now() + watch;
    std::int64_t seen = front_at.load(std::memory_order_acquire);
    auto seen_at = clock_now();
    for (;;) {
      for (int i = 0; i < 128; ++i)
        pause();
      if (closing.load(std::memory_order_acquire)) return true;
      const std::int64_t at = front_at.load(std::memory_order_acquire);
      const auto now = clock_now();
      if (at != seen) {
        seen = at;
        seen_at = now;
        until = now + watch;
      }
      if (at > 0) {
        const auto since = (at & unstamped) != 0 ? seen_at : queued_time(at);
        if (now >= since + grace) {
          sighted = at;
          sighted_at = seen_at;
          return true;
        }
      } else if (now >= until) {
        return false;
      }
      std::this_thread::yield();
    }
  }
  // The stream thread's own: the unstamped piece its watch last saw, and since when.
  std::int64_t sighted = 0;
  std::chrono::steady_clock::time_point sighted_at{};

  // The caller holds lock, after any change of the queue or of finished. The negated time
  // tells the watch that a piece has gone, without a write of its own.
  void publish_front() {
    const std::int64_t was = front_at.load(std::memory_order_relaxed);
    std::int64_t now = -std::abs(was);
    if (runnable()) {
      const item& next = queue.front();
      now = next.queued != 0 ? next.queued : static_cast<std::int64_t>(next.seq) | unstamped;
    }
    if (now != was) front_at.store(now, std::memory_order_release);
  }

  // The caller holds lock: the next piece waits only for this thread to take it.
  bool runnable() const { return !queue.empty() && queue.front().seq == finished + 1; }

  // Runs the next piece on the calling thread; lock is held around, not during, the piece.
  void run_next(std::unique_lock<std::mutex>& guard) {
    thread_state& me = this_thread();
    item it = std::move(queue.front());
    queue.pop_front();
    publish_front();
    running = true;
    running_kernel = it.kernel;
    guard.unlock();
    for (const after_work& a : it.after)
      a.on->reach(a.upto);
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
    it.fn.reset();
    it.after.clear();
    guard.lock();
    running = false;
    running_kernel = nullptr;
    finish_one(e);
  }

  // A host thread that waits for the stream runs its next piece itself when the stream's thread
  // has not taken it yet, rather than wait for that thread to wake; as that thread would.
  void run_next_for_stream(std::unique_lock<std::mutex>& guard) {
    struct as_stream_thread {
      thread_state& me;
      const int device;
      const bool role;
      const cudaError_t pending;
      as_stream_thread(thread_state& t, int d)
          : me(t), device(t.device), role(t.stream_thread), pending(t.async_error) {
        me.device = d;
        me.stream_thread = true;
        me.async_error.value = cudaSuccess;
      }
      ~as_stream_thread() {
        me.device = device;
        me.stream_thread = role;
        me.async_error.value = pending;
      }
    } scope(this_thread(), device);
    run_next(guard);
  }

  // The caller holds lock.
  void finish_one(cudaError_t e) {
    if (e != cudaSuccess && fault == cudaSuccess) {
      fault = e;
      faulted_streams.fetch_add(1);
    }
    ++finished;
    publish_front();
    queued_work.fetch_sub(1);
    announce();
  }

  void reach(std::uint64_t upto) {
    std::unique_lock<std::mutex> guard(lock);
    await(guard, [&] { return finished >= upto; });
  }

  // help: the caller may run pieces itself (not as the program ends, when its thread's state
  // may be gone). forget: the stream's fault is cleared once its work is done.
  void wait_idle(bool help = true, bool forget = false) {
    std::unique_lock<std::mutex> guard(lock);
    const std::uint64_t target = issued;
    while (finished < target) {
      if (help && runnable())
        run_next_for_stream(guard);
      else
        await(guard, [&] { return finished >= target || runnable(); });
    }
    if (forget) forget_fault();
  }
  bool idle() {
    std::lock_guard<std::mutex> guard(lock);
    return finished == issued;
  }
  // Waits until the stream has run everything given to it, or until patience has passed with
  // neither a piece of it nor a block of any launch finishing: false then.
  bool settle_within(std::chrono::steady_clock::duration patience) {
    std::unique_lock<std::mutex> guard(lock);
    std::uint64_t seen = finished, blocks = finished_chunks();
    auto until = clock_now() + patience;
    while (finished < issued) {
      ++changed.sleeping;
      changed.cv.wait_until(guard, std::min(until, clock_now() + patience / 8));
      --changed.sleeping;
      const std::uint64_t now_blocks = finished_chunks();
      if (finished != seen || now_blocks != blocks) {
        seen = finished;
        blocks = now_blocks;
        until = clock_now() + patience;
      } else if (clock_now() >= until) {
        return false;
      }
    }
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> guard(lock);
    closing = true;
    announce();
  }
};

using stream_ptr = std::shared_ptr<stream_obj>;

void start_serving(const stream_ptr& s) {
  // The caller holds s->lock; the thread keeps the stream alive until its queue is empty. A
  // legacy stream lasts as long as the program, and its thread is joined as the program ends,
  // so none is left running (and holding its thread's memory) at exit.
  if (s->serving) return;
  s->serving = true;
  std::thread server([s] { s->serve(); });
  if (!s->legacy) {
    server.detach();
    return;
  }
  if (s->server.joinable()) s->server.join();  // it has left serve() already
  s->server = std::move(server);
}

struct capture_state {
  cudaGraph_t graph;
  cudaStreamCaptureMode mode;
  unsigned long long id;
  stream_obj* origin;  // compared, never followed
  int device;
  std::thread::id owner;                           // the thread that began it
  std::vector<std::weak_ptr<stream_obj>> streams;  // every stream that joined, the origin first
  bool invalidated = false;
  bool ended = false;                  // its events' records then stand for nothing to wait for
  bool own_graph = true;               // false: the caller's graph, captured into
  std::vector<cudaGraphNode_t> added;  // the nodes the capture made, in order
};

// A capture that fails leaves a graph of the caller's as it found it.
void discard_capture(capture_state& c) {
  if (c.own_graph)
    graph_delete(c.graph);
  else if (graph_exists(c.graph))
    graph_remove_nodes(c.graph, c.added);
}

struct event_obj {
  int device;
  unsigned flags;
  std::mutex lock;
  waitable changed;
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
    changed.announce();
  }
  void wait_for(std::uint64_t record) {
    std::unique_lock<std::mutex> guard(lock);
    changed.await(guard, [&] { return done >= record; });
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
  std::unordered_map<int, stream_ptr> legacy;  // by device, made on first use
  unsigned long long captures = 0;
  std::vector<std::shared_ptr<capture_state>> active;  // begun and not yet ended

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

// The caller holds the handle table's lock.
stream_ptr legacy_stream_locked(handle_table& t, int device) {
  stream_ptr& s = t.legacy[device];
  if (!s) {
    s = std::make_shared<stream_obj>(device, cudaStreamDefault, least_priority, true);
    t.all.push_back(s);
  }
  return s;
}

// Legacy streams last as long as the program, so the thread keeps the last one it used (by
// address: a thread's objects with destructors may be gone when it is asked again), and hands
// it out without a count of its own (an atomic addition and subtraction a launch spares).
stream_ptr legacy_stream(int device) {
  thread_local int last_device = -1;
  thread_local stream_obj* last = nullptr;
  if (last_device != device) {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    last = legacy_stream_locked(t, device).get();
    last_device = device;
  }
  return stream_ptr(stream_ptr(), last);
}

// The queue behind a stream handle. *ok is false for a handle that names no stream.
stream_ptr resolve(cudaStream_t s, bool* ok) {
  *ok = true;
  if (names_legacy(s)) return legacy_stream(this_thread().device);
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

// Streams gathered for a wait: a device's few fit in place, so a synchronisation allocates
// nothing.
class stream_list {
 public:
  void push_back(stream_ptr s) {
    if (n_ < few_.size())
      few_[n_++] = std::move(s);
    else
      more_.push_back(std::move(s));
  }
  template <class F>
  void for_each(F f) const {
    for (std::size_t i = 0; i < n_; ++i)
      f(few_[i]);
    for (const stream_ptr& s : more_)
      f(s);
  }

 private:
  std::array<stream_ptr, 8> few_;
  std::size_t n_ = 0;
  std::vector<stream_ptr> more_;
};

stream_list device_streams(int device, bool blocking_only) {
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  stream_list out;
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
  device_streams(device, true).for_each([](const stream_ptr& s) { s->wait_idle(); });
}

// Held while work is given to a stream that takes part in the legacy ordering, so that the
// counts work waits for and the order it is given in agree. Also held while an event is
// recorded or waited for on such a stream: a wait then never sees a record before the record's
// own place in its stream is fixed.
std::mutex& order_lock() {
  static lasting<std::mutex> m;
  return m.get();
}

// What work given to s now must wait for besides s's own earlier work; under order_lock.
std::vector<after_work> implicit_waits(const stream_obj& s) {
  std::vector<after_work> out;
  if (!s.ordered() || queued_work.load() == 0) return out;
  auto add = [&](const stream_ptr& other) {
    std::lock_guard<std::mutex> guard(other->lock);
    if (other->finished < other->issued) out.push_back(after_work{other, other->issued});
  };
  if (s.legacy) {
    device_streams(s.device, true).for_each([&](const stream_ptr& b) {
      if (!b->legacy) add(b);
    });
    return out;
  }
  stream_ptr legacy;
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.legacy.find(s.device);
    if (it != t.legacy.end()) legacy = it->second;
  }
  if (legacy) add(legacy);
  return out;
}

// How long the program's end waits for queued work that makes no progress:
// RAVUZAV_EXIT_WAIT_SECONDS, 30 s where it is unset; 0 waits without bound.
std::chrono::steady_clock::duration exit_patience() {
  const char* v = std::getenv("RAVUZAV_EXIT_WAIT_SECONDS");
  const double seconds = v == nullptr ? 30.0 : std::max(std::strtod(v, nullptr), 0.0);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// A GPU's context goes with its process, kernels and all: the process ends here, with what is
// still running named, rather than wait for it forever or free what it runs on.
[[noreturn]] void end_with_unfinished(const std::vector<stream_ptr>& stuck,
                                      std::chrono::steady_clock::duration patience) {
  const void* kernel = nullptr;
  for (const stream_ptr& s : stuck) {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->running && s->running_kernel != nullptr) {
      kernel = s->running_kernel;
      break;
    }
  }
  if (diagnostics()) {
    char what[320] = "work that is no kernel (a host function, a graph or a wait)";
    if (kernel != nullptr) {
      const launch_info l{nullptr, kernel, dim3(), dim3()};
      char name[256];
      kernel_name(l, name, sizeof name);
      std::snprintf(what, sizeof what, "kernel %s", name);
    }
    std::fprintf(stderr,
                 "ravuzav: the program ends while %s still runs, with nothing of it finishing "
                 "for %.3g s; the process exits with status %d without waiting for it\n",
                 what, std::chrono::duration<double>(patience).count(), EXIT_FAILURE);
    std::fflush(stderr);
  }
  std::_Exit(EXIT_FAILURE);
}

void drain_all_streams() {
  if (must_not_wait()) return;
  handle_table& t = handles();
  std::vector<stream_ptr> live;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    for (const std::weak_ptr<stream_obj>& w : t.all)
      if (stream_ptr s = w.lock()) live.push_back(std::move(s));
  }
  const std::chrono::steady_clock::duration patience = exit_patience();
  std::vector<stream_ptr> stuck;
  for (const stream_ptr& s : live) {
    if (patience == std::chrono::steady_clock::duration::zero())
      s->wait_idle(false);
    else if (!s->settle_within(patience))
      stuck.push_back(s);
  }
  if (!stuck.empty()) end_with_unfinished(stuck, patience);
}

// Work still queued when the program ends runs to its end before the user's static objects go
// (the first drain, registered when work is first queued) and before the workers go (the
// second, for work queued by those objects' destructors).
void join_legacy_servers() {
  if (must_not_wait()) return;
  handle_table& t = handles();
  std::vector<stream_ptr> legacy;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    for (const auto& l : t.legacy)
      legacy.push_back(l.second);
  }
  for (const stream_ptr& s : legacy) {
    std::thread server;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->closing = true;
      s->announce();
      server = std::move(s->server);
    }
    if (server.joinable()) server.join();
  }
}

struct drain_at_exit {
  ~drain_at_exit() {
    drain_all_streams();
    join_legacy_servers();
  }
};
__attribute__((init_priority(102))) drain_at_exit drain_before_workers;

void drain_first_at_exit() {
  static const bool registered = std::atexit(drain_all_streams) == 0;
  (void)registered;
}

// The caller holds s->lock and has counted the piece in queued_work.
void queue_locked(const stream_ptr& s, piece_fn&& fn, std::vector<after_work>&& after,
                  const void* kernel) {
  // A piece behind others may wait for the stream's thread to finish them, and is its at once
  // if it has waited out its grace by then: it needs its time now.
  const bool behind = !s->queue.empty() || s->finished != s->issued;
  stream_obj::item& it = s->queue.push_back();
  it.fn = std::move(fn);
  it.sink = acquire_sink();
  it.seq = ++s->issued;
  it.after = std::move(after);
  it.kernel = kernel;
  it.queued = behind ? clock_now().time_since_epoch().count() : 0;
  s->publish_front();
  start_serving(s);
  s->announce();
}

// Legacy work while the program has no blocking stream waits for nothing, and is queued under
// the stream's lock alone. Counting the piece in before looking for blocking streams pairs
// with a blocking stream counting itself in before its work looks for queued work
// (implicit_waits): one of the two always sees the other. make() runs under the stream's lock,
// so an event's record is numbered and placed at once.
template <class Make>
bool push_legacy_alone(const stream_ptr& s, Make& make, const void* kernel) {
  std::lock_guard<std::mutex> guard(s->lock);
  queued_work.fetch_add(1);
  if (blocking_streams.load() != 0) {
    queued_work.fetch_sub(1);
    return false;
  }
  queue_locked(s, make(), {}, kernel);
  return true;
}

// make() gives the work; it is called once the work's place in the stream is fixed.
template <class Make>
void push_work(const stream_ptr& s, Make&& make, const void* kernel) {
  drain_first_at_exit();
  if (s->legacy && push_legacy_alone(s, make, kernel)) return;
  std::unique_lock<std::mutex> order(order_lock(), std::defer_lock);
  if (s->ordered()) order.lock();
  std::vector<after_work> after = implicit_waits(*s);
  piece_fn fn = make();
  std::lock_guard<std::mutex> guard(s->lock);
  queued_work.fetch_add(1);
  queue_locked(s, std::move(fn), std::move(after), kernel);
}

// Runs the work on the calling thread as the stream's next piece: once the stream is idle and
// what the legacy ordering asks for is done; later work on the stream waits for it.
template <class Make>
void run_inline(const stream_ptr& s, Make&& make) {
  std::vector<after_work> after;
  piece_fn fn;
  for (;;) {
    std::unique_lock<std::mutex> order(order_lock(), std::defer_lock);
    if (s->ordered()) order.lock();
    after = implicit_waits(*s);
    bool claimed = false;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      if (s->finished == s->issued) {
        ++s->issued;
        queued_work.fetch_add(1);
        claimed = true;
      }
    }
    if (claimed) {
      fn = make();
      break;
    }
    if (order.owns_lock()) order.unlock();
    s->wait_idle();
  }
  for (const after_work& a : after)
    a.on->reach(a.upto);
  thread_state& me = this_thread();
  struct finisher {
    stream_obj& s;
    thread_state& me;
    bool clean;
    ~finisher() {
      std::lock_guard<std::mutex> guard(s.lock);
      s.finish_one(clean ? me.async_error.value : cudaSuccess);
    }
  } done{*s, me, me.async_error == cudaSuccess};
  fn();
}

// Whether a capture under way makes the legacy stream of device unusable: one of its streams
// is blocking, so legacy work would depend on it. Such captures are spoilt. Under the table's
// lock.
bool legacy_blocked_locked(handle_table& t, int device) {
  bool blocked = false;
  for (const std::shared_ptr<capture_state>& c : t.active) {
    if (c->ended || c->device != device) continue;
    for (const std::weak_ptr<stream_obj>& w : c->streams) {
      const stream_ptr s = w.lock();
      if (s && s->blocking()) {
        c->invalidated = true;
        blocked = true;
        break;
      }
    }
  }
  return blocked;
}

std::atomic<int> active_captures{0};

cudaError_t legacy_use_refused(int device) {
  if (active_captures.load() == 0) return cudaSuccess;
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  return legacy_blocked_locked(t, device) ? cudaErrorStreamCaptureImplicit : cudaSuccess;
}

// A node of s's capture after what the capture last added on s; s->tail then is just it. Under
// the table's lock.
cudaGraphNode_t capture_node(stream_obj& s, cudaGraphNodeType type) {
  cudaGraphNode_t n = graph_add_node(s.capture->graph, type, s.tail.data(), s.tail.size());
  s.capture->added.push_back(n);
  s.tail.assign(1, n);
  return n;
}

// Where work given to a stream goes when streams may be waited for: into the stream's capture
// (cudaSuccess, *on left empty), refused (an error), or onto the stream *on.
template <class Make>
cudaError_t place_work(cudaStream_t stream, work_kind kind, Make& make, const void* func,
                       const launch_shape* shape, stream_ptr* on) {
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return cudaErrorInvalidResourceHandle;
  if (s->legacy) {
    if (const cudaError_t e = legacy_use_refused(s->device); e != cudaSuccess) return e;
  } else {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    if (s->capture) {
      if (s->capture->invalidated) return cudaErrorStreamCaptureInvalidated;
      cudaGraphNode_t n = capture_node(*s, node_type_of(kind));
      auto fn = make();
      n->func = func;
      // Only launches give a shape, and their work is a piece.
      if constexpr (std::is_same<decltype(fn), piece_fn>::value) {
        if (shape != nullptr) {
          n->kernel = cudaKernelNodeParams{const_cast<void*>(func),
                                           shape->grid,
                                           shape->block,
                                           static_cast<unsigned>(shape->shared),
                                           nullptr,
                                           nullptr};
          shape->copy_args(fn, &n->args);
        }
      }
      n->run = std::move(fn);
      return cudaSuccess;
    }
  }
  *on = std::move(s);
  return cudaSuccess;
}

// Work route_work sends to the queue: into the stream's capture, or queued.
template <class Make>
cudaError_t submit_queued(cudaStream_t stream, work_kind kind, Make&& make, const void* func,
                          const launch_shape* shape) {
  stream_ptr s;
  if (const cudaError_t e = place_work(stream, kind, make, func, shape, &s); e != cudaSuccess || !s)
    return e;
  if (sync_switch().load(std::memory_order_relaxed))
    run_inline(s, std::forward<Make>(make));
  else
    push_work(s, std::forward<Make>(make), kind == work_kind::kernel ? func : nullptr);
  return cudaSuccess;
}

// Where work given to a stream goes: into its capture, run now by the caller, or queued.
template <class Make>
cudaError_t submit(cudaStream_t stream, work_kind kind, Make&& make, const void* func,
                   const launch_shape* shape = nullptr) {
  switch (route_work(stream)) {
    case stream_route::invalid:
      return cudaErrorInvalidResourceHandle;
    case stream_route::now:
      make()();
      return cudaSuccess;
    case stream_route::queue:
      break;
  }
  return submit_queued(stream, kind, std::forward<Make>(make), func, shape);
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

// Under the table's lock.
void leave_capture(handle_table& t, capture_state& c) {
  for (const std::weak_ptr<stream_obj>& w : c.streams)
    if (stream_ptr s = w.lock()) {
      s->capture.reset();
      s->tail.clear();
    }
  auto it = std::find_if(t.active.begin(), t.active.end(),
                         [&](const std::shared_ptr<capture_state>& a) { return a.get() == &c; });
  if (it != t.active.end()) {
    t.active.erase(it);
    active_captures.fetch_sub(1);
  }
}

// The thread's mode of interaction with captures, as cudaThreadExchangeStreamCaptureMode sets it.
thread_local cudaStreamCaptureMode thread_capture_mode = cudaStreamCaptureModeGlobal;

// Whether the calling thread's mode forbids potentially unsafe calls while c is under way.
bool forbids(const capture_state& c) {
  if (c.ended || thread_capture_mode == cudaStreamCaptureModeRelaxed) return false;
  if (c.owner == std::this_thread::get_id()) return c.mode != cudaStreamCaptureModeRelaxed;
  return thread_capture_mode == cudaStreamCaptureModeGlobal &&
         c.mode == cudaStreamCaptureModeGlobal;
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

void wait_device_work(int device, bool forget_faults) {
  if (must_not_wait()) return;
  if (queued_work.load() == 0 && (!forget_faults || faulted_streams.load() == 0)) return;
  if (other_streams.load() == 0) {
    legacy_stream(device)->wait_idle(true, forget_faults);
    return;
  }
  device_streams(device, false).for_each([&](const stream_ptr& s) {
    s->wait_idle(true, forget_faults);
  });
}

cudaError_t unsafe_call_refused() {
  if (active_captures.load() == 0 || must_not_wait()) return cudaSuccess;
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  bool refused = false;
  for (const std::shared_ptr<capture_state>& c : t.active)
    if (forbids(*c)) {
      c->invalidated = true;
      refused = true;
    }
  return refused ? cudaErrorStreamCaptureUnsupported : cudaSuccess;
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
  if (!must_not_wait()) return stream_route::queue;
  bool ok;
  if (!is_default_stream(stream) && (resolve(stream, &ok), !ok)) return stream_route::invalid;
  return stream_route::now;
}

cudaError_t enqueue_work(cudaStream_t stream, work_kind kind, piece_fn fn, const void* func,
                         const launch_shape* shape) {
  return submit_queued(
      stream, kind, [&fn] { return std::move(fn); }, func, shape);
}

cudaError_t run_synchronously(cudaStream_t stream, work_kind kind, work_fn fn) {
  if (must_not_wait()) {
    fn();
    return cudaSuccess;
  }
  auto make = [&fn] { return std::move(fn); };
  stream_ptr s;
  if (const cudaError_t e = place_work(stream, kind, make, nullptr, nullptr, &s);
      e != cudaSuccess || !s)
    return e;
  run_inline(s, make);
  return cudaSuccess;
}

void wait_stream(cudaStream_t stream) {
  if (must_not_wait()) return;
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return;
  s->wait_idle();
  if (s->legacy) wait_blocking_streams(s->device);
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
      std::shared_ptr<capture_state> c = std::move(s->capture);
      c->invalidated = true;
      if (c->origin == s.get()) {
        leave_capture(t, *c);
        c->ended = true;
        discard_capture(*c);
      }
    }
  }
  s->close();
  return cudaSuccess;
}

namespace {
// What waiting for or querying s is refused with under capture: a capturing stream's work is
// not queued, the legacy stream would wait for a capturing blocking stream, and a blocking
// stream is one the calling thread's capture mode may forbid waiting for.
cudaError_t stream_wait_refused(const stream_ptr& s) {
  if (s->legacy) return legacy_use_refused(s->device);
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    if (s->capture) {
      s->capture->invalidated = true;
      return cudaErrorStreamCaptureUnsupported;
    }
  }
  return s->blocking() ? unsafe_call_refused() : cudaSuccess;
}
}  // namespace

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  if (const cudaError_t e = stream_wait_refused(s); e != cudaSuccess) return record(e);
  wait_stream(stream);
  {
    std::lock_guard<std::mutex> guard(s->lock);
    s->forget_fault();
  }
  return after_waiting();
}

// cudaErrorNotReady while work is queued or running; it is no error of the program's, so it
// is not kept for cudaGetLastError.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  if (const cudaError_t e = stream_wait_refused(s); e != cudaSuccess) return record(e);
  if (!s->idle()) return cudaErrorNotReady;
  if (s->legacy) {
    bool busy = false;
    device_streams(s->device, true).for_each([&](const stream_ptr& b) {
      busy = busy || !b->idle();
    });
    if (busy) return cudaErrorNotReady;
  }
  return after_waiting();
}

namespace {
// A created stream's flags or priority; the default streams' are the defaults.
template <class T>
cudaError_t stream_setting(cudaStream_t s, T* out, T stream_obj::*member, T fallback) {
  if (out == nullptr) return record(cudaErrorInvalidValue);
  if (is_default_stream(s)) {
    *out = fallback;
    return cudaSuccess;
  }
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.streams.find(key(s));
  if (it == t.streams.end()) return record(cudaErrorInvalidResourceHandle);
  *out = (*it->second).*member;
  return cudaSuccess;
}
}  // namespace

cudaError_t cudaStreamGetFlags(cudaStream_t hStream, unsigned int* flags) {
  return stream_setting(hStream, flags, &stream_obj::flags, unsigned{cudaStreamDefault});
}

cudaError_t cudaStreamGetPriority(cudaStream_t hStream, int* priority) {
  return stream_setting(hStream, priority, &stream_obj::priority, least_priority);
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
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.events.find(key(event));
    if (!ok || it == t.events.end() || stream_device_locked(t, stream) != it->second->device)
      return record(cudaErrorInvalidResourceHandle);
    e = it->second;
    if (s->capture) {
      if (flags == cudaEventRecordExternal) {
        // A record node: the event completes when a launch of the graph reaches it.
        capture_node(*s, cudaGraphNodeTypeEventRecord)->event = event;
        return cudaSuccess;
      }
      e->capture = s->capture;
      e->nodes = s->tail;
      return cudaSuccess;
    }
    e->capture.reset();
  }
  // The record's number is taken once its place in the stream is fixed.
  return record(submit(
      stream, work_kind::empty,
      [&e] {
        std::uint64_t n;
        {
          std::lock_guard<std::mutex> g(e->lock);
          n = ++e->issued;
        }
        return work_fn([e, n] { e->complete(n); });
      },
      nullptr));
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
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.events.find(key(event));
    if (it == t.events.end()) return record(cudaErrorInvalidResourceHandle);
    e = it->second;
    if (e->capture && !e->capture->invalidated && !e->capture->ended) {
      if (s->legacy) return record(cudaErrorStreamCaptureImplicit);
      if (s->capture && s->capture != e->capture) return record(cudaErrorStreamCaptureIsolation);
      if (!s->capture) {
        s->capture = e->capture;
        s->tail.clear();
        e->capture->streams.push_back(s);
      }
      for (cudaGraphNode_t node : e->nodes)
        if (std::find(s->tail.begin(), s->tail.end(), node) == s->tail.end())
          s->tail.push_back(node);
      return cudaSuccess;
    }
    if (s->capture) {
      if (flags != cudaEventWaitExternal) return record(cudaErrorStreamCaptureIsolation);
      // A wait node: each launch of the graph waits for the event's last record.
      capture_node(*s, cudaGraphNodeTypeWaitEvent)->event = event;
      return cudaSuccess;
    }
    std::lock_guard<std::mutex> g(e->lock);
    if (e->done >= e->issued) return cudaSuccess;  // nothing left to wait for
  }
  return record(submit(
      stream, work_kind::empty,
      [&e] {
        std::uint64_t n;
        {
          std::lock_guard<std::mutex> g(e->lock);
          n = e->issued;
        }
        return work_fn([e, n] { e->wait_for(n); });
      },
      nullptr));
}

// Waits for the last record issued; an event never recorded is complete.
namespace {
// An event last recorded in a capture under way stands for no work: waiting for it spoils the
// capture, in every mode. Waiting for any other event is what the thread's mode may forbid.
cudaError_t event_wait_refused(const event_ptr& e) {
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    if (e->capture && !e->capture->ended) {
      e->capture->invalidated = true;
      return cudaErrorCapturedEvent;
    }
  }
  return unsafe_call_refused();
}
}  // namespace

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  event_ptr e = find_event(event);
  if (!e) return record(cudaErrorInvalidResourceHandle);
  if (const cudaError_t refused = event_wait_refused(e); refused != cudaSuccess)
    return record(refused);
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
  if (const cudaError_t refused = event_wait_refused(e); refused != cudaSuccess)
    return record(refused);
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

// The status handed to the callback is the stream's error: the first fault of its earlier work
// since the stream was last synchronised (the faults still reach the host thread's next
// synchronisation), or the device's error while it is broken.
cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback,
                                  void* userData, unsigned int flags) {
  if (callback == nullptr || flags != 0) return record(cudaErrorInvalidValue);
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  {
    handle_table& t = handles();
    std::lock_guard<std::mutex> guard(t.lock);
    if (s->capture) return record(cudaErrorStreamCaptureUnsupported);
  }
  stream_obj* on = s.get();  // alive while its queue runs
  return record(issue_work(stream, work_kind::host, [callback, stream, userData, on] {
    cudaError_t status = sticky_error();
    if (status == cudaSuccess) {
      std::lock_guard<std::mutex> guard(on->lock);
      status = on->fault;
    }
    callback(stream, status, userData);
  }));
}

namespace {

// Into graph after deps, or into a new graph where graph is null.
cudaError_t begin_capture(cudaStream_t stream, cudaGraph_t graph, const cudaGraphNode_t* deps,
                          const cudaGraphEdgeData* edges, std::size_t ndeps,
                          cudaStreamCaptureMode mode) {
  if (mode < cudaStreamCaptureModeGlobal || mode > cudaStreamCaptureModeRelaxed)
    return cudaErrorInvalidValue;
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return cudaErrorInvalidResourceHandle;
  if (s->legacy) return cudaErrorStreamCaptureUnsupported;
  if (graph != nullptr && !graph_exists(graph)) return cudaErrorInvalidValue;
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  if (graph != nullptr && !graph_deps_valid(graph, deps, edges, ndeps))
    return cudaErrorInvalidValue;
  if (s->capture) return cudaErrorIllegalState;
  auto c = std::make_shared<capture_state>();
  c->own_graph = graph == nullptr;
  c->graph = graph != nullptr ? graph : graph_new();
  c->mode = mode;
  c->id = ++t.captures;
  c->origin = s.get();
  c->device = s->device;
  c->owner = std::this_thread::get_id();
  c->streams.push_back(s);
  s->capture = c;
  s->tail.clear();
  if (graph != nullptr) s->tail.assign(deps, deps + ndeps);
  t.active.push_back(c);
  active_captures.fetch_add(1);
  return cudaSuccess;
}

}  // namespace

// The legacy stream cannot be captured. While a capture that is not relaxed is under way, the
// calling thread's capture mode decides which threads' potentially unsafe calls are refused.
cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
  return record(begin_capture(stream, nullptr, nullptr, nullptr, 0, mode));
}

// Nodes captured go into graph, the first after dependencies; only plain edges are there.
cudaError_t cudaStreamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph,
                                          const cudaGraphNode_t* dependencies,
                                          const cudaGraphEdgeData* dependencyData,
                                          std::size_t numDependencies, cudaStreamCaptureMode mode) {
  if (graph == nullptr) return record(cudaErrorInvalidValue);
  return record(begin_capture(stream, graph, dependencies, dependencyData, numDependencies, mode));
}

// Every stream that joined must have been joined back into the one that began, or the capture
// fails with cudaErrorStreamCaptureUnjoined.
cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph) {
  if (pGraph == nullptr) return record(cudaErrorInvalidValue);
  *pGraph = nullptr;
  bool ok;
  stream_ptr s = resolve(stream, &ok);
  if (!ok) return record(cudaErrorInvalidResourceHandle);
  if (s->legacy) return record(cudaErrorIllegalState);
  handle_table& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!s->capture) return record(cudaErrorIllegalState);
  std::shared_ptr<capture_state> c = s->capture;
  if (c->origin != s.get()) return record(cudaErrorStreamCaptureUnmatched);
  if (c->mode != cudaStreamCaptureModeRelaxed && c->owner != std::this_thread::get_id())
    return record(cudaErrorStreamCaptureWrongThread);
  std::unordered_set<cudaGraphNode_t> joined;
  ancestors(s->tail, joined);
  bool unjoined = false;
  for (const std::weak_ptr<stream_obj>& w : c->streams)
    if (stream_ptr other = w.lock())
      for (cudaGraphNode_t n : other->tail)
        unjoined |= joined.count(n) == 0;
  leave_capture(t, *c);
  c->ended = true;
  if (c->invalidated || unjoined) {
    discard_capture(*c);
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
  const capture_state* c = s->capture.get();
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
