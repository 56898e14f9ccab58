// The grid runner. The grid a caller asked for is never changed (launch configurations are part
// of the library's results); the runner only decides how emulated threads are spread over cores.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ravuzav/hostrt/grid.hpp"
#include "state.hpp"
namespace ravuzav {
namespace hostrt {
namespace {

// Launches in flight at once, from any number of host threads; one more waits for none of them
// and runs on its caller alone.
constexpr int max_jobs = 64;
// Pool threads beyond this are never made; a worker count above it runs with this many helpers.
constexpr int max_helpers = 255;

// One launch's chunks. The slot belongs to the pool and outlives every launch, so a helper that
// wakes late only ever touches the slot, never the launch that has gone: it claims a chunk with
// a compare-and-swap on (generation, next chunk), which fails once the generation has moved on.
struct job {
  std::atomic<std::uint64_t> claim{0};  // generation << 32 | next unclaimed chunk
  std::atomic<std::uint32_t> done{0};   // chunks finished
  // Written before the generation is published, read by helpers between the load of claim and
  // their compare-and-swap; relaxed atomics, as a stale read is caught by the failed swap.
  std::atomic<chunk_fn> body{nullptr};
  std::atomic<void*> ctx{nullptr};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> chunk{0};
  std::atomic<std::uint32_t> nchunks{0};
  std::atomic<int> helpers{0};  // pool threads 0 .. helpers - 1 may take chunks
  std::atomic<int> device{0};
  std::atomic<bool> failed{false};
  std::mutex finish_lock;
  std::condition_variable finished;
};

std::uint32_t generation_of(std::uint64_t claim) {
  return static_cast<std::uint32_t>(claim >> 32);
}

// Runs one claimed chunk on the calling thread; the launch cannot end before it is counted.
void run_claimed(job& j, std::uint64_t c, chunk_fn body, void* ctx, std::uint64_t total,
                 std::uint64_t chunk, int device) {
  // Device code that allocates or copies sees the launching thread's device.
  this_thread().device = device;
  const std::uint64_t first = c * chunk;
  if (first < total) {
    try {
      body(ctx, first, std::min(total, first + chunk));
    } catch (...) {
      j.failed.store(true, std::memory_order_relaxed);
    }
  }
  const std::uint32_t n = j.nchunks.load(std::memory_order_relaxed);
  if (j.done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
    // The caller may be asleep; taking the lock orders this wake after its check of done.
    std::lock_guard<std::mutex> guard(j.finish_lock);
    j.finished.notify_all();
  }
}

// Takes chunks of generation gen until none is left; false once the slot holds another launch
// or nothing more to take.
bool take_chunks(job& j, std::uint32_t gen) {
  bool took = false;
  std::uint64_t seen = j.claim.load(std::memory_order_acquire);
  for (;;) {
    if (generation_of(seen) != gen) return took;
    const chunk_fn body = j.body.load(std::memory_order_relaxed);
    void* const ctx = j.ctx.load(std::memory_order_relaxed);
    const std::uint64_t total = j.total.load(std::memory_order_relaxed);
    const std::uint64_t chunk = j.chunk.load(std::memory_order_relaxed);
    const std::uint32_t nchunks = j.nchunks.load(std::memory_order_relaxed);
    const int device = j.device.load(std::memory_order_relaxed);
    const std::uint64_t c = seen & 0xffffffffu;
    if (c >= nchunks) return took;
    if (!j.claim.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      continue;
    run_claimed(j, c, body, ctx, total, chunk, device);
    took = true;
    seen = j.claim.load(std::memory_order_acquire);
  }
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

  void run(std::uint64_t total, chunk_fn body, void* ctx, std::uint32_t nchunks, int helpers) {
    helpers = ensure_helpers(std::min(helpers, max_helpers));
    const int slot = helpers > 0 ? acquire_slot() : -1;
    if (slot < 0) {
      run_alone(total, body, ctx);
      return;
    }
    job& j = jobs_[slot];
    const std::uint64_t chunk = (total + nchunks - 1) / nchunks;
    j.body.store(body, std::memory_order_relaxed);
    j.ctx.store(ctx, std::memory_order_relaxed);
    j.total.store(total, std::memory_order_relaxed);
    j.chunk.store(chunk, std::memory_order_relaxed);
    j.nchunks.store(nchunks, std::memory_order_relaxed);
    j.helpers.store(helpers, std::memory_order_relaxed);
    j.device.store(this_thread().device, std::memory_order_relaxed);
    j.failed.store(false, std::memory_order_relaxed);
    j.done.store(0, std::memory_order_relaxed);
    const std::uint32_t gen = generation_of(j.claim.load(std::memory_order_relaxed)) + 1;
    j.claim.store(std::uint64_t{gen} << 32, std::memory_order_release);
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
    // its chunks are simply taken here. Only chunks already claimed are waited for.
    take_chunks(j, gen);
    wait_done(j, nchunks);
    active_.fetch_and(~(std::uint64_t{1} << slot));
    if (j.failed.load(std::memory_order_relaxed))
      this_thread().async_error = cudaErrorLaunchFailure;
    release_slot(slot);
  }

  static void run_alone(std::uint64_t total, chunk_fn body, void* ctx) {
    try {
      body(ctx, 0, total);
    } catch (...) {
      this_thread().async_error = cudaErrorLaunchFailure;
    }
  }

 private:
  int acquire_slot() {
    for (int i = 0; i < max_jobs; ++i) {
      bool expected = false;
      if (!busy_[i].load(std::memory_order_relaxed) &&
          busy_[i].compare_exchange_strong(expected, true, std::memory_order_acquire))
        return i;
    }
    return -1;
  }
  void release_slot(int slot) { busy_[slot].store(false, std::memory_order_release); }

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

  void wait_done(job& j, std::uint32_t nchunks) {
    // Chunks still running elsewhere usually end within microseconds.
    for (int spin = 0; spin < 4096; ++spin) {
      if (j.done.load(std::memory_order_acquire) == nchunks) return;
      pause();
    }
    std::unique_lock<std::mutex> guard(j.finish_lock);
    j.finished.wait(guard, [&] { return j.done.load(std::memory_order_acquire) == nchunks; });
  }

  // Takes what any open launch offers this helper; true if it ran anything.
  bool work(int index) {
    bool took = false;
    for (std::uint64_t open = active_.load(); open != 0; open &= open - 1) {
      job& j = jobs_[__builtin_ctzll(open)];
      const std::uint64_t claim = j.claim.load(std::memory_order_acquire);
      if (index >= j.helpers.load(std::memory_order_relaxed)) continue;
      took |= take_chunks(j, generation_of(claim));
    }
    return took;
  }

  void helper_loop(int index) {
    helper_state& me = helpers_[index];
    for (;;) {
      std::uint64_t seen = epoch_.load();
      if (stopping_.load()) return;
      if (work(index)) continue;
      // Back-to-back launches find the helper awake; after that it sleeps and burns nothing.
      bool woke = false;
      for (int spin = 0; spin < 2048 && !woke; ++spin) {
        pause();
        woke = epoch_.load(std::memory_order_relaxed) != seen;
      }
      if (woke) continue;
      std::unique_lock<std::mutex> guard(me.lock);
      me.sleeping.store(true);
      while (epoch_.load() == seen && !stopping_.load())
        me.wake.wait(guard);
      me.sleeping.store(false);
    }
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  job jobs_[max_jobs];
  std::atomic<bool> busy_[max_jobs] = {};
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

std::atomic<int> requested_workers{0};
std::atomic<bool> rows_enabled{true};

// Registered once at start-up by the modules' static initialisers, read on every launch.
struct rowwise_entry {
  std::atomic<const void*> kernel{nullptr};
  rowwise_fn run = nullptr;
};
constexpr int max_rowwise = 64;
rowwise_entry rowwise_table[max_rowwise];
std::atomic<int> rowwise_entries{0};
std::mutex rowwise_lock;

// Grids this small are not worth waking the workers for.
constexpr std::uint64_t inline_limit = 64;

// Asked once: the query is a system call, and launches are meant to cost microseconds.
int available_cores() {
  static const int cores = [] {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
  }();
#if defined(__SANITIZE_THREAD__)
  // Every thread of a block that meets is a ThreadSanitizer fiber; fifteen workers of
  // 1024-thread blocks ran it out of memory, four do not.
  return std::min(cores, 4);
#endif
  return cores;
}

// Per kernel: what cudaFuncSetAttribute set. Found by address on every launch, so an
// open-addressed table without locks.
struct kernel_entry {
  std::atomic<const void*> kernel{nullptr};
  std::atomic<int> max_dynamic_shared{static_cast<int>(default_dynamic_shared)};
};
constexpr std::size_t kernel_slots = 4096;
kernel_entry kernel_table[kernel_slots];

// Null when the kernel has no entry (and insert is false, or the table is full).
kernel_entry* find_kernel(const void* kernel, bool insert) {
  std::size_t i = (reinterpret_cast<std::uintptr_t>(kernel) >> 4) * 0x9E3779B97F4A7C15ULL >> 52;
  for (std::size_t probe = 0; probe < kernel_slots; ++probe, i = (i + 1) % kernel_slots) {
    kernel_entry& e = kernel_table[i];
    const void* k = e.kernel.load(std::memory_order_acquire);
    if (k == kernel) return &e;
    if (k == nullptr) {
      if (!insert) return nullptr;
      const void* expected = nullptr;
      if (e.kernel.compare_exchange_strong(expected, kernel, std::memory_order_acq_rel) ||
          expected == kernel)
        return &e;
    }
  }
  return nullptr;
}

}  // namespace

void register_rowwise(const void* kernel, rowwise_fn run) {
  std::lock_guard<std::mutex> guard(rowwise_lock);
  const int n = rowwise_entries.load();
  for (int i = 0; i < n; ++i)
    if (rowwise_table[i].kernel.load() == kernel) return;
  if (n == max_rowwise) return;  // the per-thread evaluation stays correct
  rowwise_table[n].run = run;
  rowwise_table[n].kernel.store(kernel);
  rowwise_entries.store(n + 1);
}

rowwise_fn find_rowwise(const void* kernel) {
  if (!rows_enabled.load(std::memory_order_relaxed)) return nullptr;
  const int n = rowwise_entries.load();
  for (int i = 0; i < n; ++i)
    if (rowwise_table[i].kernel.load() == kernel) return rowwise_table[i].run;
  return nullptr;
}

void set_rowwise(bool enabled) {
  rows_enabled.store(enabled);
}
bool rowwise() {
  return rows_enabled.load();
}

void set_worker_count(int n) {
  requested_workers.store(n < 0 ? 0 : n);
}

int worker_count() {
  const int n = requested_workers.load();
  return n > 0 ? n : available_cores();
}

unsigned long long launch_count() {
  return this_thread().launches;
}
launch_record last_launch() {
  return this_thread().last;
}

std::size_t dynamic_shared_limit(const void* kernel) {
  kernel_entry* k = find_kernel(kernel, false);
  return k == nullptr
             ? default_dynamic_shared
             : static_cast<std::size_t>(k->max_dynamic_shared.load(std::memory_order_relaxed));
}

cudaError_t record_launch_error(cudaError_t e) {
  return record(e);
}

launch_plan begin_launch(const launch_request& request, const void* const* pointers,
                         int npointers) {
  thread_state& s = this_thread();
  ++s.launches;
  s.last = launch_record{request.grid.count, request.block.count};
  if (const cudaError_t e = sticky_error(); e != cudaSuccess) return {record(e), false};
  const dim3 g = request.grid.dims, b = request.block.dims;
  const bool block_fits = b.x >= 1 && b.y >= 1 && b.z >= 1 && b.x <= max_block_x &&
                          b.y <= max_block_y && b.z <= max_block_z &&
                          std::uint64_t{b.x} * b.y * b.z <= max_threads_per_block;
  const bool grid_fits = g.x >= 1 && g.y >= 1 && g.z >= 1 && g.x <= max_grid_x &&
                         g.y <= max_grid_y && g.z <= max_grid_z;
  if (!block_fits || !grid_fits) return {record(cudaErrorInvalidConfiguration), false};
  kernel_entry* k = find_kernel(request.kernel, false);
  const std::size_t shared_limit =
      k == nullptr
          ? default_dynamic_shared
          : static_cast<std::size_t>(k->max_dynamic_shared.load(std::memory_order_relaxed));
  // As on a GPU, a block that asks for more shared memory than the kernel may have is refused.
  if (request.dynamic_shared > shared_limit) return {record(cudaErrorInvalidValue), false};
  if (pointer_checks()) {
    for (int i = 0; i < npointers; ++i) {
      if (pointers[i] != nullptr && !is_device_address(pointers[i])) {
        // A GPU would fault on the first access; the fault surfaces at synchronisation.
        s.async_error = cudaErrorIllegalAddress;
        return {cudaSuccess, false};
      }
    }
  }
  return {cudaSuccess, true};
}

void meeting_outside_block() {
  // Host code, not a kernel's thread, reached a meeting: there is no block to meet in.
  throw block_abort{};
}

void reserve_dynamic_shared(std::size_t bytes) {
  thread_local std::unique_ptr<unsigned char[]> buffer;
  thread_local std::size_t size = 0;
  if (bytes != size) {
    buffer.reset(bytes == 0 ? nullptr : new unsigned char[bytes]);
    size = bytes;
  }
  dynamic_shared_base = buffer.get();
}

bool check_device_range(const void* p, std::size_t n) {
  if (!pointer_checks() || device_extent(p) >= n) return true;
  this_thread().async_error = cudaErrorIllegalAddress;
  return false;
}

void run_chunks(std::uint64_t total, chunk_fn body, void* ctx, int chunks_per_worker,
                std::uint64_t threads_per_item) {
  const int workers =
      static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(worker_count()), total));
  const bool tiny = total < inline_limit && total * threads_per_item < inline_limit;
  if (tiny || workers <= 1) {
    pool::run_alone(total, body, ctx);
    return;
  }
  // Each chunk is a run of consecutive indices, so neighbouring emulated threads share cache
  // lines; chunks go to whichever worker is free.
  const std::uint64_t nchunks = std::min<std::uint64_t>(
      total, std::uint64_t(workers) * static_cast<std::uint64_t>(std::max(chunks_per_worker, 1)));
  the_pool().run(total, body, ctx, static_cast<std::uint32_t>(nchunks), workers - 1);
}

}  // namespace hostrt
}  // namespace ravuzav

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  using namespace ravuzav::hostrt;
  if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize: {
      if (value < 0 || static_cast<std::size_t>(value) > max_dynamic_shared)
        return record(cudaErrorInvalidValue);
      kernel_entry* k = find_kernel(func, true);
      if (k == nullptr) return record(cudaErrorMemoryAllocation);
      k->max_dynamic_shared.store(value, std::memory_order_relaxed);
      return cudaSuccess;
    }
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // A hint about the split with the L1 cache, which a CPU does not have to make.
      return value >= -1 && value <= 100 ? cudaSuccess : record(cudaErrorInvalidValue);
  }
  return record(cudaErrorInvalidValue);
}
