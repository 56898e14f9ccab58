// The worker pool. A launch's description lives in a record on its caller's stack, published
// to the helpers through a slot: a helper first takes a reference on the slot while it is open,
// then reads the record, so it never sees the fields of one launch with the claim of another,
// and the caller closes the slot and waits for the references to go before its record dies.

#include "pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

namespace ravuzav {
namespace hostrt {
namespace {

// Launches in flight at once, from any number of host threads; one more waits for none of them
// and runs on its caller alone.
constexpr int max_jobs = 64;
// Pool threads beyond this are never made; a worker count above it runs with this many helpers.
constexpr int max_helpers = 255;
// How long an idle helper stays awake after its last launch before it sleeps.
constexpr std::chrono::microseconds burst_window{1000};

// One launch, immutable but for its counters while the launch runs.
struct job_record {
  pool_chunk_fn body;
  void* ctx;
  std::uint64_t total;
  std::uint64_t chunk;
  std::uint32_t nchunks;
  int helpers;                         // pool threads 0 .. helpers - 1 may take chunks
  std::atomic<std::uint64_t> next{0};  // next unclaimed chunk; may run past nchunks
  std::atomic<std::uint32_t> done{0};  // chunks finished
  std::atomic<bool> failed{false};
  std::mutex finish_lock;
  std::condition_variable finished;
};

struct job_slot;
void shut(job_slot& s);

// Takes chunks until none is left; true if it ran any. Whoever claims the last chunk shuts the
// slot, so helpers stop entering a launch that has nothing left to give.
bool take_chunks(job_record& r, job_slot& s) {
  bool took = false;
  for (;;) {
    const std::uint64_t c = r.next.fetch_add(1, std::memory_order_relaxed);
    if (c + 1 == r.nchunks) shut(s);
    if (c >= r.nchunks) return took;
    took = true;
    const std::uint64_t first = c * r.chunk;
    if (first < r.total) {
      try {
        r.body(r.ctx, first, std::min(r.total, first + r.chunk));
      } catch (...) {
        r.failed.store(true, std::memory_order_relaxed);
      }
    }
    if (r.done.fetch_add(1, std::memory_order_acq_rel) + 1 == r.nchunks) {
      // The caller may be asleep; taking the lock orders this wake after its check of done.
      std::lock_guard<std::mutex> guard(r.finish_lock);
      r.finished.notify_all();
    }
  }
}

// Where a record is published. word: the open bit and the helpers holding a reference.
struct job_slot {
  static constexpr std::uint64_t open = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> word{0};
  std::atomic<job_record*> record{nullptr};
  std::atomic<bool> busy{false};

  // A reference to the record open now, or null; a slot reopened for another launch in between
  // is harmless, since the record is read only once the reference is held.
  job_record* enter() {
    std::uint64_t w = word.load(std::memory_order_acquire);
    while (w & open)
      if (word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return record.load(std::memory_order_acquire);
    return nullptr;
  }
  void leave() { word.fetch_sub(1, std::memory_order_acq_rel); }
  void shut() { word.fetch_and(~open, std::memory_order_acq_rel); }

  void publish(job_record* r) {
    record.store(r, std::memory_order_relaxed);
    word.store(open, std::memory_order_release);
  }
  // No helper enters once this returns, and none is left inside.
  void close() {
    shut();
    for (int spin = 0; word.load(std::memory_order_acquire) != 0; ++spin)
      spin < 1024 ? pause() : std::this_thread::yield();
  }
};

void shut(job_slot& s) {
  s.shut();
}

struct helper_state {
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<bool> sleeping{false};
};

class pool {
 public:
  ~pool() {
    {
      std::lock_guard<std::mutex> guard(grow_lock_);
      stopping_.store(true);
    }
    epoch_.fetch_add(1);
    for (int i = 0; i < started_.load(); ++i) {
      { std::lock_guard<std::mutex> guard(helpers_[i].lock); }
      helpers_[i].wake.notify_one();
    }
    for (int i = 0; i < started_.load(); ++i)
      threads_[i].join();
    started_.store(0);  // anything later runs on its caller alone
  }

  bool run(std::uint64_t total, pool_chunk_fn body, void* ctx, std::uint32_t nchunks, int helpers) {
    helpers = ensure_helpers(std::min(helpers, max_helpers));
    const int slot = helpers > 0 ? acquire_slot() : -1;
    if (slot < 0) return run_alone(total, body, ctx);
    job_record r;
    r.body = body;
    r.ctx = ctx;
    r.total = total;
    r.chunk = (total + nchunks - 1) / nchunks;
    r.nchunks = nchunks;
    r.helpers = helpers;
    job_slot& s = slots_[slot];
    s.publish(&r);
    active_.fetch_or(std::uint64_t{1} << slot);
    epoch_.fetch_add(1);
    for (int i = 0; i < helpers; ++i) {
      helper_state& h = helpers_[i];
      if (h.sleeping.load()) {
        { std::lock_guard<std::mutex> guard(h.lock); }
        h.wake.notify_one();
      }
    }

    // The caller works too, so a helper the system has not scheduled yet holds back nothing:
    // its chunks are simply taken here. Once every chunk is claimed no helper is needed.
    take_chunks(r, s);
    active_.fetch_and(~(std::uint64_t{1} << slot));
    s.close();
    wait_done(r);
    release_slot(slot);
    return !r.failed.load(std::memory_order_relaxed);
  }

  static bool run_alone(std::uint64_t total, pool_chunk_fn body, void* ctx) {
    try {
      body(ctx, 0, total);
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  int acquire_slot() {
    for (int i = 0; i < max_jobs; ++i) {
      bool expected = false;
      if (!slots_[i].busy.load(std::memory_order_relaxed) &&
          slots_[i].busy.compare_exchange_strong(expected, true, std::memory_order_acquire))
        return i;
    }
    return -1;
  }
  void release_slot(int slot) { slots_[slot].busy.store(false, std::memory_order_release); }

  // Starts helpers up to n; the number that exist, which is fewer only when the system refuses
  // more threads (the launch then runs with those) or the pool is shutting down.
  int ensure_helpers(int n) {
    if (started_.load(std::memory_order_acquire) >= n) return n;
    std::lock_guard<std::mutex> guard(grow_lock_);
    if (stopping_.load()) return 0;
    try {
      for (int i = started_.load(); i < n; ++i) {
        threads_[i] = std::thread(&pool::helper_loop, this, i);
        started_.store(i + 1, std::memory_order_release);
      }
    } catch (const std::system_error&) {
    }
    return std::min(n, started_.load());
  }

  static void wait_done(job_record& r) {
    // Chunks still running elsewhere usually end within microseconds.
    for (int spin = 0; spin < 4096; ++spin) {
      if (r.done.load(std::memory_order_acquire) == r.nchunks) return;
      pause();
    }
    std::unique_lock<std::mutex> guard(r.finish_lock);
    r.finished.wait(guard, [&] { return r.done.load(std::memory_order_acquire) == r.nchunks; });
  }

  // Takes what any open launch offers this helper; true if it ran anything.
  bool work(int index) {
    bool took = false;
    for (std::uint64_t open = active_.load(); open != 0; open &= open - 1) {
      job_slot& s = slots_[__builtin_ctzll(open)];
      job_record* r = s.enter();
      if (r == nullptr) continue;
      if (index < r->helpers) took |= take_chunks(*r, s);
      s.leave();
    }
    return took;
  }

  // Waits awake for the next launch for a bounded time after the last one, so a burst of
  // library calls (each several launches with host work between them) finds the helpers
  // running; true if one came. Past a short spin the helper yields the core each round, so on
  // a busy machine the waiting costs the other programs little.
  bool spin_for_launch(std::uint64_t seen) const {
    const auto until = std::chrono::steady_clock::now() + burst_window;
    for (int spin = 0;; ++spin) {
      if (epoch_.load(std::memory_order_relaxed) != seen) return true;
      if (spin < 2048) {
        pause();
        continue;
      }
      std::this_thread::yield();
      if (spin % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
  }

  void helper_loop(int index) {
    helper_state& me = helpers_[index];
    for (;;) {
      std::uint64_t seen = epoch_.load();
      if (stopping_.load()) return;
      if (work(index)) continue;
      if (spin_for_launch(seen)) continue;
      std::unique_lock<std::mutex> guard(me.lock);
      me.sleeping.store(true);
      while (epoch_.load() == seen && !stopping_.load())
        me.wake.wait(guard);
      me.sleeping.store(false);
    }
  }

  job_slot slots_[max_jobs];
  std::atomic<std::uint64_t> active_{0};
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> stopping_{false};
  std::mutex grow_lock_;
  std::atomic<int> started_{0};
  helper_state helpers_[max_helpers];
  std::thread threads_[max_helpers];
};

// Built before any user's static object and destroyed after all of them, so one that launches
// from its destructor at exit still finds the workers, and they are joined at the very end.
__attribute__((init_priority(101))) pool worker_pool;
pool& the_pool() {
  return worker_pool;
}

}  // namespace

bool pool_run(std::uint64_t total, pool_chunk_fn body, void* ctx, std::uint32_t nchunks,
              int helpers) {
  if (helpers <= 0 || nchunks <= 1) return pool::run_alone(total, body, ctx);
  return the_pool().run(total, body, ctx, nchunks, helpers);
}

}  // namespace hostrt
}  // namespace ravuzav
