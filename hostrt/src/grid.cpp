// The grid runner. The grid a caller asked for is never changed (launch configurations are part
// of the library's results); the runner only decides how emulated threads are spread over cores.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "address_table.hpp"
#include "faults.hpp"
#include "pool.hpp"
#include "ravuzav/hostrt/cuda_barrier.hpp"
#include "ravuzav/hostrt/grid.hpp"
#include "state.hpp"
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

// CPUs of a cgroup's CPU quota, rounded up; 0 when it sets none. The quota of the process's own
// cgroup or of any above it bounds it: v2's cpu.max, or v1's CFS files of the cpu controller.
int cgroup_cpus() {
  const auto quota_cpus = [](double quota, double period) {
    return quota > 0 && period > 0 ? static_cast<int>((quota + period - 1) / period) : 0;
  };
  std::string v2, v1, line;
  {
    std::ifstream self("/proc/self/cgroup");
    while (std::getline(self, line)) {
      const std::size_t a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
      if (controllers == ",,") v2 = line.substr(b + 1);
      if (controllers.find(",cpu,") != std::string::npos) v1 = line.substr(b + 1);
    }
  }
  int best = 0;
  const auto take = [&](int n) {
    if (n > 0 && (best == 0 || n < best)) best = n;
  };
  const auto up = [](std::string& dir) {
    if (dir.empty() || dir == "/") return false;
    dir = dir.substr(0, dir.rfind('/'));
    return true;
  };
  for (std::string dir = v2;;) {
    std::ifstream max("/sys/fs/cgroup" + dir + "/cpu.max");
    std::string quota;
    double period = 0;
    if (max >> quota >> period && quota != "max")
      take(quota_cpus(std::strtod(quota.c_str(), nullptr), period));
    if (!up(dir)) break;
  }
  for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
    for (std::string dir = v1;;) {
      std::ifstream quota(root + dir + "/cpu.cfs_quota_us"),
          period(root + dir + "/cpu.cfs_period_us");
      double q = 0, p = 0;
      if (quota >> q && period >> p) take(quota_cpus(q, p));
      if (!up(dir)) break;
    }
  return best;
}

// What the process may run on: its affinity mask, within its cgroup's CPU quota.
int allowed_cpus() {
  int n = 0;
  cpu_set_t* set = CPU_ALLOC(4096);
  if (set != nullptr) {
    const std::size_t bytes = CPU_ALLOC_SIZE(4096);
    if (sched_getaffinity(0, bytes, set) == 0) n = CPU_COUNT_S(bytes, set);
    CPU_FREE(set);
  }
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  const int quota = cgroup_cpus();
  if (quota > 0 && quota < n) n = quota;
  return n > 0 ? n : 1;
}

// Asked once: the queries are system calls, and launches are meant to cost microseconds.
int available_cores() {
  static const int cores = [] {
    if (const char* v = std::getenv("RAVUZAV_WORKERS")) {
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      if (end != v && *end == '\0' && n > 0) return static_cast<int>(std::min(n, 4096L));
      std::fprintf(stderr, "ravuzav: RAVUZAV_WORKERS=%s is not a positive count; ignored\n", v);
    }
    return allowed_cpus();
  }();
#if defined(__SANITIZE_THREAD__)
  // Every thread of a block that meets is a ThreadSanitizer fiber; fifteen workers of
  // 1024-thread blocks ran it out of memory, four do not.
  return std::min(cores, 4);
#endif
  return cores;
}

// Per kernel: what cudaFuncSetAttribute set.
struct kernel_entry {
  std::atomic<const void*> kernel{nullptr};
  std::atomic<int> max_dynamic_shared{static_cast<int>(default_dynamic_shared)};
  std::atomic<bool> nonportable_clusters{false};
  std::atomic<int> cluster_policy{0};
};
constexpr std::size_t kernel_slots = 4096;
kernel_entry kernel_table[kernel_slots];

// Null when the kernel has no entry (and insert is false, or the table is full).
kernel_entry* find_kernel(const void* kernel, bool insert) {
  return find_by_address(kernel_table, kernel, insert);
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

unsigned max_cluster_blocks(const void* kernel) {
  kernel_entry* k = kernel == nullptr ? nullptr : find_kernel(kernel, false);
  return k != nullptr && k->nonportable_clusters.load(std::memory_order_relaxed) ? 16u : 8u;
}

int cluster_policy(const void* kernel) {
  kernel_entry* k = kernel == nullptr ? nullptr : find_kernel(kernel, false);
  return k == nullptr ? 0 : k->cluster_policy.load(std::memory_order_relaxed);
}

cudaError_t record_launch_error(cudaError_t e) {
  return record(e);
}

void fail_launch(cudaError_t fault) {
  this_thread().async_error = fault;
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
  if (!block_fits || !grid_fits) {
    launch_info l{request.name, request.kernel, g, b};
    diagnose(l, "configuration refused (cudaErrorInvalidConfiguration)");
    return {record(cudaErrorInvalidConfiguration), false};
  }
  kernel_entry* k = find_kernel(request.kernel, false);
  const std::size_t shared_limit =
      k == nullptr
          ? default_dynamic_shared
          : static_cast<std::size_t>(k->max_dynamic_shared.load(std::memory_order_relaxed));
  // As on a GPU, a block that asks for more shared memory than the kernel may have is refused.
  if (request.dynamic_shared > shared_limit) {
    launch_info l{request.name, request.kernel, g, b};
    diagnose(l, "%zu bytes of dynamic shared memory, over the kernel's %zu (cudaErrorInvalidValue)",
             request.dynamic_shared, shared_limit);
    return {record(cudaErrorInvalidValue), false};
  }
  // One block per multiprocessor (worker) is resident, so that is all a grid that meets may have.
  const std::uint64_t nblocks = std::uint64_t{g.x} * g.y * g.z;
  if (request.cooperative && nblocks > static_cast<std::uint64_t>(worker_count())) {
    launch_info l{request.name, request.kernel, g, b};
    diagnose(l,
             "cooperative launch of %llu blocks, over the %d that can be resident at once "
             "(cudaErrorCooperativeLaunchTooLarge)",
             static_cast<unsigned long long>(nblocks), worker_count());
    return {record(cudaErrorCooperativeLaunchTooLarge), false};
  }
  if (pointer_checks()) {
    // Only another device's own memory can be out of reach; managed and page-locked memory
    // are every device's.
    const bool peers_matter = device_count() > 1;
    for (int i = 0; i < npointers; ++i) {
      block_info owner;
      if (peers_matter && pointers[i] != nullptr && find_block(pointers[i], &owner) &&
          owner.kind == block_kind::device && owner.device != s.device &&
          !peer_access_enabled(s.device, owner.device) &&
          !pool_grants_access(owner.base, s.device)) {
        launch_info l{request.name, request.kernel, g, b};
        diagnose(l,
                 "pointer argument %d (%p) is memory of device %d, to which device %d has no peer "
                 "access (cudaErrorIllegalAddress; cudaDeviceEnablePeerAccess(%d) allows it)",
                 i + 1, pointers[i], owner.device, s.device, owner.device);
        s.async_error = cudaErrorIllegalAddress;
        return {cudaSuccess, false};
      }
      if (pointers[i] != nullptr && !is_device_address(pointers[i])) {
        // A GPU would fault on the first access; the fault surfaces at synchronisation.
        launch_info l{request.name, request.kernel, g, b};
        diagnose(l,
                 "pointer argument %d (%p) is in no live allocation the device can address "
                 "(cudaErrorIllegalAddress; hostrt::set_pointer_checks(false) allows memory of "
                 "the program's own)",
                 i + 1, pointers[i]);
        return {cudaSuccess, false, cudaErrorIllegalAddress};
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
  if (launch_info* l = running_launch())
    diagnose(*l,
             "access of %zu bytes at %p runs past every live allocation "
             "(cudaErrorIllegalAddress)",
             n, p);
  this_thread().async_error = cudaErrorIllegalAddress;
  return false;
}

namespace {

// The grids launched by the threads of one grid, in the order of the blocks and threads that
// launched them, so that the order depends on indices only.
struct child_queue {
  struct entry {
    std::uint64_t block;
    unsigned thread;
    bool tail;
    std::unique_ptr<child_launch> launch;
  };
  std::mutex lock;
  std::vector<entry> entries;
  int depth = 0;  // of the grid whose children these are; 0 for one the host launched
};

// A cooperative grid's barrier. Blocks meet by their first thread; a block that finished while
// others wait leaves them unable to meet, and their launch fails.
struct grid_meeting {
  std::mutex lock;
  std::condition_variable met;
  std::uint64_t nblocks = 0, arrived = 0, generation = 0, gone = 0;
};

// The blocks of one cluster, run together on threads of their own. They meet to start (each
// telling where its shared memory lies), at cluster.sync(), and to finish, so that no block's
// shared memory goes to the next cluster while another block of its cluster may still read it.
struct cluster_meeting {
  std::mutex lock;
  std::condition_variable met;
  unsigned nblocks = 0, joined = 0, arrived = 0, gone = 0;
  std::uint64_t round = 0, generation = 0;
  bool abandoned = false;  // a block of the launch found no thread: nothing more starts
  // Per rank: the thread's anchor among its thread-locals (static __shared__ variables are
  // thread-locals, at the same distance from it in every thread) and its dynamic shared memory.
  std::vector<std::uintptr_t> anchor, shared;
};

struct cluster_seat {
  cluster_meeting* meeting;
  dim3 dims;
  unsigned rank;
  std::size_t shared_bytes;
};

RAVUZAV_HOSTRT_TLS cluster_seat* current_cluster = nullptr;
RAVUZAV_HOSTRT_TLS char tls_anchor = 0;

// False when the launch gave up before this cluster could start. A cluster that started runs
// to its end, so that none of its blocks' shared memory goes while another may read it.
bool join_cluster(cluster_meeting& m, unsigned rank) {
  std::unique_lock<std::mutex> guard(m.lock);
  if (m.abandoned) return false;
  m.anchor[rank] = reinterpret_cast<std::uintptr_t>(&tls_anchor);
  m.shared[rank] = reinterpret_cast<std::uintptr_t>(dynamic_shared_base);
  if (++m.joined == m.nblocks)
    m.met.notify_all();
  else
    m.met.wait(guard, [&] { return m.joined == m.nblocks || m.abandoned; });
  return m.joined == m.nblocks;
}

void leave_cluster(cluster_meeting& m) {
  std::unique_lock<std::mutex> guard(m.lock);
  const std::uint64_t round = m.round;
  m.met.notify_all();  // blocks waiting at cluster.sync() learn that this one is gone
  if (++m.gone == m.nblocks) {
    m.joined = m.arrived = m.gone = 0;
    ++m.round;
  } else {
    m.met.wait(guard, [&] { return m.round != round; });
  }
}

void abandon_clusters(std::vector<std::unique_ptr<cluster_meeting>>& meetings) {
  for (auto& m : meetings) {
    std::lock_guard<std::mutex> guard(m->lock);
    m->abandoned = true;
    m->met.notify_all();
  }
}

RAVUZAV_HOSTRT_TLS child_queue* current_children = nullptr;
RAVUZAV_HOSTRT_TLS grid_meeting* current_grid = nullptr;
// How deep the calling host thread is in child grids.
thread_local int child_depth = 0;
// CUDA's limit on the nesting of grids launched by grids.
constexpr int max_child_depth = 24;

std::atomic<std::uint64_t> chunks_done{0};

// What every chunk of a launch runs under, on whichever thread takes it.
struct chunk_context {
  chunk_fn body;
  void* ctx;
  int device;
  launch_info* launch;
  child_queue* children;
  grid_meeting* grid;
};

void run_chunk(void* p, std::uint64_t first, std::uint64_t last) {
  const chunk_context& c = *static_cast<const chunk_context*>(p);
  // Device code that allocates or copies sees the launching thread's device.
  this_thread().device = c.device;
  if (c.launch == nullptr) {
    c.body(c.ctx, first, last);
    return;
  }
  prepare_kernel_thread();
  // Blocks compute in the default environment, and the thread gets its own back afterwards.
  const float_controls host_controls = read_float_controls();
  use_default_float_controls();
  launch_info* const outer = running_launch();
  std::jmp_buf* const outer_start = chunk_start();
  child_queue* const outer_children = current_children;
  grid_meeting* const outer_grid = current_grid;
  std::jmp_buf start;
  running_launch() = c.launch;
  chunk_start() = &start;
  current_children = c.children;
  current_grid = c.grid;
  const auto restore = [&] {
    running_launch() = outer;
    chunk_start() = outer_start;
    current_children = outer_children;
    current_grid = outer_grid;
    restore_float_controls(host_controls);
  };
  // A kernel thread stopped for good comes back here; its launch carries the error.
  if (setjmp(start) == 0) {
    try {
      c.body(c.ctx, first, last);
    } catch (...) {
      restore();
      throw;
    }
  }
  restore();
  c.launch->progress.fetch_add(1, std::memory_order_relaxed);
  chunks_done.fetch_add(1, std::memory_order_relaxed);
}

void finish_launch(bool ok, launch_info* launch) {
  cudaError_t e = launch != nullptr ? static_cast<cudaError_t>(launch->error.load()) : cudaSuccess;
  if (!ok && e == cudaSuccess) {
    e = cudaErrorLaunchFailure;
    if (launch != nullptr)
      diagnose(*launch,
               "a thread ended with an exception or its block could not go on "
               "(cudaErrorLaunchFailure)");
  }
  if (e != cudaSuccess) this_thread().async_error = e;
}

void run_on_workers(std::uint64_t total, chunk_fn body, void* ctx, int chunks_per_worker,
                    std::uint64_t threads_per_item, launch_info* launch, child_queue* children) {
  const int workers =
      static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(worker_count()), total));
  const bool tiny = total < inline_limit && total * threads_per_item < inline_limit;
  chunk_context c{body, ctx, this_thread().device, launch, children, nullptr};
  bool ok;
  if (tiny || workers <= 1) {
    ok = pool_run(total, &run_chunk, &c, 1, 0);
  } else {
    // Each chunk is a run of consecutive indices, so neighbouring emulated threads share cache
    // lines; chunks go to whichever worker is free.
    const std::uint64_t nchunks = std::min<std::uint64_t>(
        total, std::uint64_t(workers) * static_cast<std::uint64_t>(std::max(chunks_per_worker, 1)));
    ok = pool_run(total, &run_chunk, &c, static_cast<std::uint32_t>(nchunks), workers - 1);
  }
  finish_launch(ok, launch);
}

// Every block of a cooperative grid on a thread of its own, the caller's among them: the pool
// cannot promise that its workers are all free at once, and blocks that meet need each other.
void run_cooperative(std::uint64_t nblocks, chunk_fn body, void* ctx, launch_info* launch,
                     child_queue* children) {
  grid_meeting grid;
  grid.nblocks = nblocks;
  chunk_context c{body, ctx, this_thread().device, launch, children, &grid};
  std::atomic<bool> failed{false};
  const auto run_block = [&](std::uint64_t block) {
    try {
      run_chunk(&c, block, block + 1);
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> guard(grid.lock);
    ++grid.gone;
    grid.met.notify_all();
  };
  std::vector<std::thread> threads;
  threads.reserve(nblocks - 1);
  for (std::uint64_t block = 1; block < nblocks; ++block) {
    try {
      threads.emplace_back(run_block, block);
    } catch (const std::system_error&) {
      // No thread for this block: it and the blocks after it never run, and those that wait
      // for them fail instead of waiting for ever.
      launch->fail(cudaErrorLaunchOutOfResources);
      diagnose(*launch,
               "no thread for block %llu of a cooperative launch "
               "(cudaErrorLaunchOutOfResources)",
               static_cast<unsigned long long>(block));
      std::lock_guard<std::mutex> guard(grid.lock);
      grid.gone += nblocks - block;
      grid.met.notify_all();
      break;
    }
  }
  run_block(0);
  for (std::thread& t : threads)
    t.join();
  finish_launch(!failed.load(), launch);
}

// Clusters go to groups of threads, one thread per block rank; a group runs its clusters one
// after another, and as many groups run at once as the workers allow (all of them when the
// launch is cooperative, so that the grid can meet too).
void run_clustered(const launch_request& request, std::uint64_t nblocks, chunk_fn body, void* ctx,
                   launch_info* launch, child_queue* children) {
  const dim3 cd = request.cluster, gd = request.grid.dims;
  const unsigned size = cluster_blocks(cd);
  const std::uint64_t per_x = gd.x / cd.x, per_y = gd.y / cd.y;
  const std::uint64_t nclusters = nblocks / size;
  const bool cooperative = request.cooperative;
  const std::uint64_t groups =
      cooperative ? nclusters
                  : std::max<std::uint64_t>(
                        1, std::min<std::uint64_t>(
                               nclusters, static_cast<std::uint64_t>(worker_count()) / size));
  grid_meeting grid;
  grid.nblocks = nblocks;
  chunk_context c{body, ctx, this_thread().device, launch, children, cooperative ? &grid : nullptr};
  std::vector<std::unique_ptr<cluster_meeting>> meetings;
  meetings.reserve(groups);
  for (std::uint64_t i = 0; i < groups; ++i) {
    meetings.push_back(std::make_unique<cluster_meeting>());
    meetings.back()->nblocks = size;
    meetings.back()->anchor.resize(size);
    meetings.back()->shared.resize(size);
  }
  std::atomic<bool> failed{false};
  const auto run_seat = [&](std::uint64_t group, unsigned rank) {
    cluster_meeting& m = *meetings[group];
    reserve_dynamic_shared(request.dynamic_shared);
    cluster_seat seat{&m, cd, rank, request.dynamic_shared};
    cluster_seat* const outer = current_cluster;
    current_cluster = &seat;
    const unsigned rx = rank % cd.x, ry = rank / cd.x % cd.y, rz = rank / cd.x / cd.y;
    for (std::uint64_t k = group; k < nclusters; k += groups) {
      if (!join_cluster(m, rank)) break;
      const std::uint64_t bx = k % per_x * cd.x + rx, by = k / per_x % per_y * cd.y + ry,
                          bz = k / per_x / per_y * cd.z + rz;
      const std::uint64_t block = bx + gd.x * (by + std::uint64_t{gd.y} * bz);
      try {
        run_chunk(&c, block, block + 1);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
      if (cooperative) {
        std::lock_guard<std::mutex> guard(grid.lock);
        ++grid.gone;
        grid.met.notify_all();
      }
      leave_cluster(m);
    }
    current_cluster = outer;
  };
  std::vector<std::thread> threads;
  threads.reserve(groups * size - 1);
  for (std::uint64_t seat = 1; seat < groups * size; ++seat) {
    try {
      threads.emplace_back(run_seat, seat / size, static_cast<unsigned>(seat % size));
    } catch (const std::system_error&) {
      launch->fail(cudaErrorLaunchOutOfResources);
      diagnose(*launch,
               "no thread for a block of a cluster launch (cudaErrorLaunchOutOfResources)");
      abandon_clusters(meetings);
      std::lock_guard<std::mutex> guard(grid.lock);
      grid.gone = nblocks;
      grid.met.notify_all();
      break;
    }
  }
  run_seat(0, 0);
  for (std::thread& t : threads)
    t.join();
  finish_launch(!failed.load(), launch);
}

// The children of a finished grid, the tail launches last; each runs as a launch of its own,
// so its children run in turn before it returns.
void run_children(child_queue& q) {
  if (q.entries.empty()) return;
  std::stable_sort(q.entries.begin(), q.entries.end(),
                   [](const child_queue::entry& a, const child_queue::entry& b) {
                     if (a.tail != b.tail) return b.tail;
                     return a.block != b.block ? a.block < b.block : a.thread < b.thread;
                   });
  const int outer = child_depth;
  child_depth = q.depth + 1;
  for (child_queue::entry& e : q.entries)
    e.launch->run();
  child_depth = outer;
}

}  // namespace

bool in_kernel_thread() {
  return current_children != nullptr;
}

cudaError_t queue_child_launch(child_launch* child, cudaStream_t stream) {
  std::unique_ptr<child_launch> owned(child);
  child_queue* q = current_children;
  if (q->depth >= max_child_depth) return record(cudaErrorLaunchMaxDepthExceeded);
  const std::uint64_t block =
      blockIdx.x + std::uint64_t{gridDim.x} * (blockIdx.y + std::uint64_t{gridDim.y} * blockIdx.z);
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  std::lock_guard<std::mutex> guard(q->lock);
  q->entries.push_back({block, thread, stream == cudaStreamTailLaunch, std::move(owned)});
  return cudaSuccess;
}

bool in_cooperative_grid() {
  return current_grid != nullptr;
}

void refuse_group(const char* what) {
  if (launch_info* l = running_launch())
    diagnose(*l,
             "thread [%u,%u,%u] of block [%u,%u,%u]: %s is not supported on the host backend "
             "(cudaErrorLaunchFailure)",
             threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z, what);
  throw block_abort{};
}

std::uint64_t finished_chunks() {
  return chunks_done.load(std::memory_order_relaxed);
}

void misaligned_copy(const void* dst, const void* src, std::size_t bytes, std::size_t align) {
  launch_info* l = running_launch();
  if (l == nullptr) throw block_abort{};
  diagnose(*l,
           "thread [%u,%u,%u] of block [%u,%u,%u]: cuda::memcpy_async of %zu bytes from %p to %p "
           "promised cuda::aligned_size_t<%zu>, which they break (cudaErrorMisalignedAddress)",
           threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z, bytes, src,
           dst, align);
  l->fail(cudaErrorMisalignedAddress);
  throw block_abort{};
}

namespace {
bool abandoned(const grid_meeting&) {
  return false;
}
bool abandoned(const cluster_meeting& m) {
  return m.abandoned;
}

// The blocks of a cooperative grid or of a cluster meet: each block meets first, so its first
// thread speaks for all of it; memory written before the barrier is seen after it through the
// lock. A block left waiting for blocks that have finished fails; its diagnostic names the
// barrier, the blocks waited for and what they make up. m is null for a block of no cluster.
template <class Meeting>
void meet_blocks(Meeting* m, const char* where, const char* whom, const char* all) {
  block_barrier(1);
  if (m != nullptr && threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0) {
    std::unique_lock<std::mutex> guard(m->lock);
    const std::uint64_t generation = m->generation;
    if (++m->arrived == m->nblocks) {
      m->arrived = 0;
      ++m->generation;
      m->met.notify_all();
    } else {
      m->met.wait(guard,
                  [&] { return m->generation != generation || m->gone != 0 || abandoned(*m); });
      if (m->generation == generation) {
        guard.unlock();
        if (launch_info* l = running_launch())
          diagnose(*l,
                   "block [%u,%u,%u] waits at %s for %s that have finished; every block of the %s "
                   "must reach it (cudaErrorLaunchFailure)",
                   blockIdx.x, blockIdx.y, blockIdx.z, where, whom, all);
        throw block_abort{};
      }
    }
  }
  block_barrier(1);
}
}  // namespace

void grid_barrier() {
  grid_meeting* grid = current_grid;
  if (grid == nullptr) {
    if (launch_info* l = running_launch())
      diagnose(*l,
               "this_grid().sync() in a grid that was not launched cooperatively; use "
               "cudaLaunchCooperativeKernel (cudaErrorLaunchFailure)");
    throw block_abort{};
  }
  meet_blocks(grid, "this_grid().sync()", "blocks", "grid");
}

dim3 cluster_dims() {
  const cluster_seat* s = current_cluster;
  return s == nullptr ? dim3(1, 1, 1) : s->dims;
}

void cluster_barrier() {
  cluster_seat* const s = current_cluster;
  meet_blocks(s != nullptr ? s->meeting : nullptr, "cluster.sync()", "blocks of its cluster",
              "cluster");
}

namespace {
[[noreturn]] void refuse_rank(unsigned rank, unsigned size) {
  if (launch_info* l = running_launch())
    diagnose(*l,
             "thread [%u,%u,%u] of block [%u,%u,%u]: map_shared_rank to rank %u of a cluster of "
             "%u blocks (cudaErrorLaunchFailure)",
             threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z, rank, size);
  throw block_abort{};
}
}  // namespace

void* map_cluster_shared(const void* address, unsigned rank) {
  const cluster_seat* s = current_cluster;
  if (s == nullptr) {
    if (rank != 0) refuse_rank(rank, 1);
    return const_cast<void*>(address);
  }
  const cluster_meeting& m = *s->meeting;
  if (rank >= m.nblocks) refuse_rank(rank, m.nblocks);
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t own = m.shared[s->rank];
  if (own != 0 && a >= own && a - own < s->shared_bytes)
    return reinterpret_cast<void*>(m.shared[rank] + (a - own));
  return reinterpret_cast<void*>(m.anchor[rank] + (a - m.anchor[s->rank]));
}

unsigned cluster_shared_rank(const void* address) {
  const cluster_seat* s = current_cluster;
  if (s == nullptr) return 0;
  const cluster_meeting& m = *s->meeting;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
  unsigned best = s->rank;
  std::uintptr_t nearest = ~std::uintptr_t{0};
  for (unsigned r = 0; r < m.nblocks; ++r) {
    if (m.shared[r] != 0 && a >= m.shared[r] && a - m.shared[r] < s->shared_bytes) return r;
    // Threads' thread-locals lie far apart, a block's static shared variables close together.
    const std::uintptr_t d = a > m.anchor[r] ? a - m.anchor[r] : m.anchor[r] - a;
    if (d < nearest) {
      nearest = d;
      best = r;
    }
  }
  return best;
}

void run_chunks(std::uint64_t total, chunk_fn body, void* ctx, int chunks_per_worker,
                std::uint64_t threads_per_item) {
  run_on_workers(total, body, ctx, chunks_per_worker, threads_per_item, nullptr, nullptr);
}

void run_launch(const launch_request& request, std::uint64_t total, chunk_fn body, void* ctx,
                int chunks_per_worker, std::uint64_t threads_per_item) {
  launch_info l{request.name, request.kernel, request.grid.dims, request.block.dims};
  child_queue children;
  children.depth = child_depth;
  watch_launch(l);
  if (cluster_blocks(request.cluster) > 1)
    run_clustered(request, total, body, ctx, &l, &children);
  else if (request.cooperative)
    run_cooperative(total, body, ctx, &l, &children);
  else
    run_on_workers(total, body, ctx, chunks_per_worker, threads_per_item, &l, &children);
  unwatch_launch(l);
  run_children(children);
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
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
    case cudaFuncAttributeClusterSchedulingPolicyPreference: {
      const bool nonportable = attr == cudaFuncAttributeNonPortableClusterSizeAllowed;
      if (nonportable ? value != 0 && value != 1
                      : value < cudaClusterSchedulingPolicyDefault ||
                            value > cudaClusterSchedulingPolicyLoadBalancing)
        return record(cudaErrorInvalidValue);
      kernel_entry* k = find_kernel(func, true);
      if (k == nullptr) return record(cudaErrorMemoryAllocation);
      if (nonportable)
        k->nonportable_clusters.store(value != 0, std::memory_order_relaxed);
      else
        k->cluster_policy.store(value, std::memory_order_relaxed);
      return cudaSuccess;
    }
    default:
      break;
  }
  return record(cudaErrorInvalidValue);
}
