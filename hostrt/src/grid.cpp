// The grid runner. The grid a caller asked for is never changed (launch configurations are part
// of the library's results); the runner only decides how emulated threads are spread over cores.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "ravuzav/hostrt/grid.hpp"
#include "state.hpp"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace ravuzav {
namespace hostrt {
namespace {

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

// Asked once: the query is a system call, and launches are meant to cost microseconds. With
// OpenMP this is every core unless OMP_NUM_THREADS says otherwise, as for any OpenMP program.
int available_cores() {
  static const int cores = [] {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
#endif
  }();
  return cores;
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

bool begin_launch(long long nblocks, long long nthreads, const void* const* pointers,
                  int npointers) {
  thread_state& s = this_thread();
  ++s.launches;
  s.last = launch_record{nblocks, nthreads};
  if (nblocks < 1 || nblocks > 0x7fffffffLL || nthreads < 1 || nthreads > 1024) {
    record(cudaErrorInvalidConfiguration);
    return false;
  }
  if (pointer_checks()) {
    for (int i = 0; i < npointers; ++i) {
      if (pointers[i] != nullptr && !is_device_range(pointers[i], 0)) {
        // A GPU would fault on the first access; the fault surfaces at synchronisation.
        s.async_error = cudaErrorIllegalAddress;
        return false;
      }
    }
  }
  return true;
}

void run_chunks(std::uint64_t total, chunk_fn body, void* ctx, int chunks_per_worker) {
  const int workers =
      static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(worker_count()), total));
  std::atomic<bool> failed{false};
  const int caller_device = this_thread().device;

  auto run = [&](std::uint64_t first, std::uint64_t last) {
    // Device code that allocates or copies sees the launching thread's device.
    this_thread().device = caller_device;
    try {
      body(ctx, first, last);
    } catch (...) {
      failed.store(true);
    }
  };

  if (total < inline_limit || workers <= 1) {
    run(0, total);
  } else {
    // Each chunk is a run of consecutive indices, so neighbouring emulated threads share cache
    // lines; chunks go to whichever worker is free, so a worker the system delays holds back
    // only its own.
    const std::uint64_t nchunks = std::min<std::uint64_t>(
        total, std::uint64_t(workers) * static_cast<std::uint64_t>(std::max(chunks_per_worker, 1)));
    const std::uint64_t chunk = (total + nchunks - 1) / nchunks;
#ifdef _OPENMP
#pragma omp parallel for num_threads(workers) schedule(dynamic, 1)
    for (long long c = 0; c < static_cast<long long>(nchunks); ++c) {
      const std::uint64_t first = std::uint64_t(c) * chunk;
      if (first < total) run(first, std::min(total, first + chunk));
    }
#else
    std::atomic<std::uint64_t> next{0};
    auto worker = [&] {
      for (std::uint64_t c; (c = next.fetch_add(1)) < nchunks;) {
        const std::uint64_t first = c * chunk;
        if (first < total) run(first, std::min(total, first + chunk));
      }
    };
    std::thread pool[64];
    const int spawned = std::min(workers, 64) - 1;
    for (int i = 0; i < spawned; ++i)
      pool[i] = std::thread(worker);
    worker();
    for (int i = 0; i < spawned; ++i)
      pool[i].join();
#endif
  }
  if (failed.load()) this_thread().async_error = cudaErrorLaunchFailure;
}

}  // namespace hostrt
}  // namespace ravuzav
