// The grid runner. The grid a caller asked for is never changed (launch configurations are part
// of the library's results); the runner only decides how emulated threads are spread over cores.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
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
#if defined(__SANITIZE_THREAD__)
  // Every thread of a block that meets is a ThreadSanitizer fiber; fifteen workers of
  // 1024-thread blocks ran it out of memory, four do not.
  return std::min(cores, 4);
#endif
  return cores;
}

// Per kernel: what cudaFuncSetAttribute set and whether its threads were seen to meet. Found by
// address on every launch, so an open-addressed table without locks.
enum kernel_mode : int { kernel_unknown, kernel_plain, kernel_meets };
struct kernel_entry {
  std::atomic<const void*> kernel{nullptr};
  std::atomic<int> max_dynamic_shared{static_cast<int>(default_dynamic_shared)};
  std::atomic<int> mode{kernel_unknown};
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

// Below this many blocks a kernel without barriers has its threads spread one by one, so a
// small grid still uses every core.
constexpr std::uint64_t split_below_blocks = 64;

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

cudaError_t record_launch_error(cudaError_t e) {
  return record(e);
}

launch_plan begin_launch(const launch_request& request, const void* const* pointers,
                         int npointers) {
  thread_state& s = this_thread();
  ++s.launches;
  s.last = launch_record{request.grid.count, request.block.count};
  const dim3 g = request.grid.dims, b = request.block.dims;
  const bool block_fits = b.x >= 1 && b.y >= 1 && b.z >= 1 && b.x <= max_block_x &&
                          b.y <= max_block_y && b.z <= max_block_z &&
                          std::uint64_t{b.x} * b.y * b.z <= max_threads_per_block;
  const bool grid_fits = g.x >= 1 && g.y >= 1 && g.z >= 1 && g.x <= max_grid_x &&
                         g.y <= max_grid_y && g.z <= max_grid_z;
  if (!block_fits || !grid_fits)
    return {record(cudaErrorInvalidConfiguration), false, false, nullptr};
  kernel_entry* k = find_kernel(request.kernel, false);
  const std::size_t shared_limit =
      k == nullptr
          ? default_dynamic_shared
          : static_cast<std::size_t>(k->max_dynamic_shared.load(std::memory_order_relaxed));
  // As on a GPU, a block that asks for more shared memory than the kernel may have is refused.
  if (request.dynamic_shared > shared_limit)
    return {record(cudaErrorInvalidValue), false, false, nullptr};
  if (pointer_checks()) {
    for (int i = 0; i < npointers; ++i) {
      if (pointers[i] != nullptr && !is_device_range(pointers[i], 0)) {
        // A GPU would fault on the first access; the fault surfaces at synchronisation.
        s.async_error = cudaErrorIllegalAddress;
        return {cudaSuccess, false, false, nullptr};
      }
    }
  }
  if (k == nullptr) k = find_kernel(request.kernel, true);
  const std::uint64_t nblocks = std::uint64_t{g.x} * g.y * g.z;
  const bool plain = k != nullptr && k->mode.load(std::memory_order_relaxed) == kernel_plain;
  const bool few_blocks =
      nblocks < std::max<std::uint64_t>(split_below_blocks, std::uint64_t(worker_count()) * 4);
  return {cudaSuccess, true, plain && few_blocks, k};
}

void end_launch(const launch_plan& plan, bool met) {
  auto* k = static_cast<kernel_entry*>(plan.kernel_entry);
  if (k == nullptr) return;
  if (met)
    k->mode.store(kernel_meets, std::memory_order_relaxed);
  else if (!plan.split_blocks && k->mode.load(std::memory_order_relaxed) == kernel_unknown)
    k->mode.store(kernel_plain, std::memory_order_relaxed);
}

void meeting_outside_block() {
  // The block's threads are spread over workers and cannot meet; the kernel runs in whole
  // blocks from its next launch on.
  throw block_abort{};
}

RAVUZAV_HOSTRT_TLS void* dynamic_shared_base = nullptr;

void reserve_dynamic_shared(std::size_t bytes) {
  thread_local std::unique_ptr<unsigned char[]> buffer;
  thread_local std::size_t size = 0;
  if (bytes != size) {
    buffer.reset(bytes == 0 ? nullptr : new unsigned char[bytes]);
    size = bytes;
  }
  dynamic_shared_base = buffer.get();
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
