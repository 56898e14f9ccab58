// The CPU runtime behaves as the CUDA Runtime does where the library and its tests rely on it.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ravuzav/grid_stride.hpp"
#include "ravuzav/kelcuarray_dops.hpp"
#include "support/support.hpp"

namespace rt = ravuzav::hostrt;

namespace {

TEST(HostrtMemory, AllocationsAreAlignedRecordedAndReleased) {
  const std::size_t before = rt::live_allocations();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 10), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 1000), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 256, 0u);
  EXPECT_EQ(rt::live_allocations(), before + 2);
  EXPECT_EQ(rt::live_bytes(0), 1010u);
  EXPECT_TRUE(rt::is_device_pointer(static_cast<char*>(b) + 999));
  EXPECT_FALSE(rt::is_device_pointer(static_cast<char*>(b) + 1000));
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(rt::live_allocations(), before);
}

TEST(HostrtMemory, FreeRejectsWhatItDidNotAllocate) {
  int host = 0;
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFree(&host), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(static_cast<char*>(d) + 8), cudaErrorInvalidValue);  // not the base
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue);  // already released
  cudaGetLastError();
}

TEST(HostrtMemory, InjectedMallocFailureLeavesPointerNullAndErrorPending) {
  rt::fail_nth_malloc(2, cudaErrorMemoryAllocation);
  void* first = nullptr;
  void* second = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cudaMalloc(&first, 16), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&second, 16), cudaErrorMemoryAllocation);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  void* third = nullptr;
  EXPECT_EQ(cudaMalloc(&third, 16), cudaSuccess);  // the fault fires once
  cudaFree(first);
  cudaFree(third);
}

// The system grants far more than it holds and fails only when pages are touched; a GPU refuses
// what its memory cannot hold at the call. All kinds share the machine's memory.
TEST(HostrtMemory, RequestsBeyondWhatTheMemoryHoldsAreRefused) {
  const std::function<cudaError_t(void**, std::size_t)> kinds[] = {
      [](void** p, std::size_t n) { return cudaMalloc(p, n); },
      [](void** p, std::size_t n) { return cudaMallocHost(p, n); },
      [](void** p, std::size_t n) { return cudaMallocManaged(p, n); },
  };
  auto refused = [&](std::size_t n) {
    for (const auto& allocate : kinds) {
      void* p = reinterpret_cast<void*>(0x1);
      if (allocate(&p, n) != cudaErrorMemoryAllocation || p != nullptr ||
          cudaGetLastError() != cudaErrorMemoryAllocation)
        return false;
    }
    return true;
  };
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  const std::size_t machine = prop.totalGlobalMem;
  ASSERT_GT(machine, 0u);
  for (std::size_t n : {machine + 1, 2 * machine, SIZE_MAX / 2, SIZE_MAX})
    EXPECT_TRUE(refused(n)) << n << " bytes";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Each half fits the system's own overcommit check, both together do not fit the memory. (The
  // sanitizers' allocators would map shadow memory for the first.)
  {
    void* first = nullptr;
    ASSERT_EQ(cudaMalloc(&first, machine / 5 * 3), cudaSuccess);
    EXPECT_TRUE(refused(machine / 5 * 3));
    cudaFree(first);
  }
#endif

  // A smaller limit is what the device reports and what all live blocks share.
  constexpr std::size_t limit = std::size_t{1} << 20, part = limit / 8 * 5;
  rt::set_memory_limit(limit);
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.totalGlobalMem, limit);
  void* first = nullptr;
  ASSERT_EQ(cudaMalloc(&first, part), cudaSuccess);
  std::size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(total, limit);
  EXPECT_LE(free, limit - part);
  EXPECT_TRUE(refused(part));
  void* rest = nullptr;
  EXPECT_EQ(cudaMallocHost(&rest, limit - part), cudaSuccess) << "exactly what is left fits";
  EXPECT_TRUE(refused(1));
  cudaFreeHost(rest);
  cudaFree(first);
  void* again = nullptr;
  EXPECT_EQ(cudaMallocManaged(&again, part), cudaSuccess) << "released bytes are free again";
  cudaFree(again);
  rt::set_memory_limit(0);
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.totalGlobalMem, machine);
}

TEST(HostrtMemory, ZeroByteAllocationIsNull) {
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
}

TEST(HostrtMemcpy, CopiesInEveryDirection) {
  int* d1 = nullptr;
  int* d2 = nullptr;
  ASSERT_EQ(cudaMalloc(&d1, 4 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d2, 4 * sizeof(int)), cudaSuccess);
  const int in[4] = {1, 2, 3, 4};
  int mid[4] = {};
  int out[4] = {};
  EXPECT_EQ(cudaMemcpy(d1, in, sizeof in, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d2, d1, sizeof in, cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(mid, d2, sizeof in, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(out, mid, sizeof in, cudaMemcpyHostToHost), cudaSuccess);
  EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
  cudaFree(d1);
  cudaFree(d2);
}

TEST(HostrtMemcpy, DeviceSideMustLieInsideOneLiveAllocationOfTheRightKind) {
  char* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 16), cudaSuccess);
  char host[32] = {};
  struct Case {
    const char* what;
    void* dst;
    const void* src;
    std::size_t n;
    cudaMemcpyKind kind;
  };
  const Case cases[] = {
      {"overruns the block", d + 8, host, 9, cudaMemcpyHostToDevice},
      {"host memory named as device", host, host + 16, 4, cudaMemcpyHostToDevice},
      {"device memory named as host", host, d, 4, cudaMemcpyHostToDevice},
      {"reads past the block", host, d + 12, 8, cudaMemcpyDeviceToHost},
      {"host source for a device copy", d, host, 4, cudaMemcpyDeviceToDevice},
      {"device pointer in a host copy", host, d, 4, cudaMemcpyHostToHost},
      {"null source", d, nullptr, 4, cudaMemcpyHostToDevice},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.n, c.kind), cudaErrorInvalidValue) << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.what;
  }
  EXPECT_EQ(cudaMemcpy(d, host, 4, static_cast<cudaMemcpyKind>(7)),
            cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaMemcpy(d + 8, host, 8, cudaMemcpyDefault), cudaSuccess);  // exactly to the end
  cudaGetLastError();
  cudaFree(d);
}

TEST(HostrtMemcpy, InjectedFailureCopiesNothing) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  const int one = 1;
  int back = 7;
  cudaMemcpy(d, &back, sizeof(int), cudaMemcpyHostToDevice);
  rt::fail_nth_memcpy(1, cudaErrorIllegalAddress);
  EXPECT_EQ(cudaMemcpy(d, &one, sizeof(int), cudaMemcpyHostToDevice), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  back = 0;
  EXPECT_EQ(cudaMemcpy(&back, d, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, 7);
  cudaFree(d);
}

__global__ void mark_threads(int* hits, int* bad) {
  const unsigned long long g =
      static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  hits[g] += 1;
  if (threadIdx.x >= blockDim.x || blockIdx.x >= gridDim.x || blockDim.y != 1 || gridDim.z != 1)
    *bad = 1;
}

TEST(HostrtLaunch, EveryGridCoversEachThreadExactlyOnceWithAnyWorkerCount) {
  struct Case {
    int nblocks, nthreads;
  };
  const Case cases[] = {{1, 1}, {1, 63}, {1, 64}, {3, 7}, {10, 512}, {257, 1024}, {4099, 3}};
  const int workers[] = {1, 2, 0};
  for (const Case& c : cases) {
    for (int w : workers) {
      rt::set_worker_count(w);
      const std::size_t n = std::size_t(c.nblocks) * c.nthreads;
      int* hits = nullptr;
      int* bad = nullptr;
      ASSERT_EQ(cudaMalloc(&hits, n * sizeof(int)), cudaSuccess);
      ASSERT_EQ(cudaMalloc(&bad, sizeof(int)), cudaSuccess);
      std::vector<int> zero(n, 0);
      cudaMemcpy(hits, zero.data(), n * sizeof(int), cudaMemcpyHostToDevice);
      cudaMemcpy(bad, zero.data(), sizeof(int), cudaMemcpyHostToDevice);
      ravuzav::launch(mark_threads, c.nblocks, c.nthreads, hits, bad);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      std::vector<int> got(n);
      int flagged = 0;
      cudaMemcpy(got.data(), hits, n * sizeof(int), cudaMemcpyDeviceToHost);
      cudaMemcpy(&flagged, bad, sizeof(int), cudaMemcpyDeviceToHost);
      std::size_t wrong = 0;
      for (int h : got)
        wrong += h != 1;
      EXPECT_EQ(wrong, 0u) << c.nblocks << "x" << c.nthreads << " with " << w << " workers";
      EXPECT_EQ(flagged, 0);
      cudaFree(hits);
      cudaFree(bad);
    }
  }
}

__global__ void record_worker(std::size_t* who, int spin) {
  const unsigned long long g =
      static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  // Enough work per thread that helpers have time to join.
  volatile int sink = 0;
  for (int i = 0; i < spin; ++i)
    sink = sink + i;
  who[g] = std::hash<std::thread::id>{}(std::this_thread::get_id());
}

std::set<std::size_t> workers_of_a_launch(int nblocks, int nthreads, int spin) {
  const std::size_t n = std::size_t(nblocks) * nthreads;
  std::size_t* who = nullptr;
  EXPECT_EQ(cudaMalloc(&who, n * sizeof(std::size_t)), cudaSuccess);
  ravuzav::launch(record_worker, nblocks, nthreads, who, spin);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<std::size_t> got(n);
  cudaMemcpy(got.data(), who, n * sizeof(std::size_t), cudaMemcpyDeviceToHost);
  cudaFree(who);
  return std::set<std::size_t>(got.begin(), got.end());
}

// Synchronous launches, so that the caller is the thread that runs them.
TEST(HostrtPool, RunsALaunchOnAtMostTheWorkersAllowedTheCallerAmongThem) {
  const std::size_t caller = std::hash<std::thread::id>{}(std::this_thread::get_id());
  rt::set_synchronous_launches(true);
  rt::set_worker_count(1);
  EXPECT_EQ(workers_of_a_launch(64, 256, 200), std::set<std::size_t>{caller});
  for (int w : {2, 3}) {
    rt::set_worker_count(w);
    // About 20 ms of work on one core: enough for a helper to wake on a loaded machine too.
    const std::set<std::size_t> seen = workers_of_a_launch(64, 256, 2000);
    EXPECT_LE(seen.size(), std::size_t(w));
    EXPECT_GE(seen.size(), 2u) << "no helper took a chunk with " << w << " workers";
  }
  // Tiny grids stay on the caller whatever the worker count.
  rt::set_worker_count(0);
  EXPECT_EQ(workers_of_a_launch(1, 63, 0), std::set<std::size_t>{caller});
  rt::set_synchronous_launches(false);
}

// Each emulated thread announces itself, then waits until released (or gives up after a while,
// so a runner that waits for busy workers fails the test instead of hanging it).
__global__ void hold_until_released(int* entered, const int* release) {
  __atomic_fetch_add(entered, 1, __ATOMIC_SEQ_CST);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (__atomic_load_n(release, __ATOMIC_SEQ_CST) == 0 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
}

TEST(HostrtPool, ALaunchFinishesWhileEveryHelperIsBusyElsewhere) {
  rt::set_worker_count(4);
  int* flags = nullptr;
  ASSERT_EQ(cudaMalloc(&flags, 2 * sizeof(int)), cudaSuccess);
  const int zero[2] = {0, 0};
  cudaMemcpy(flags, zero, sizeof zero, cudaMemcpyHostToDevice);
  int* entered = flags;
  int* release = flags + 1;

  // Every worker that takes a chunk of this launch stays inside it until released.
  std::atomic<bool> held_done{false};
  // Each launch on a non-blocking stream of its own: on one stream, or on streams that the
  // legacy stream's copies wait for, the second would wait for the first.
  cudaStream_t held_stream, own_stream;
  ASSERT_EQ(cudaStreamCreateWithFlags(&held_stream, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&own_stream, cudaStreamNonBlocking), cudaSuccess);
  std::thread held([&] {
    cudaLaunchConfig_t config = {};
    config.gridDim = dim3(16);
    config.blockDim = dim3(64);
    config.stream = held_stream;
    cudaLaunchKernelEx(&config, hold_until_released, entered, static_cast<const int*>(release));
    cudaStreamSynchronize(held_stream);
    held_done.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (__atomic_load_n(entered, __ATOMIC_SEQ_CST) < 4 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(__atomic_load_n(entered, __ATOMIC_SEQ_CST), 4) << "not every worker took a chunk";

  // The helpers are all held, so this launch must be run by its own caller.
  const std::size_t n = 64 * 128;
  int* hits = nullptr;
  ASSERT_EQ(cudaMalloc(&hits, n * sizeof(int)), cudaSuccess);
  const std::vector<int> none(n, 0);
  cudaMemcpy(hits, none.data(), n * sizeof(int), cudaMemcpyHostToDevice);
  int* bad = nullptr;
  ASSERT_EQ(cudaMalloc(&bad, sizeof(int)), cudaSuccess);
  cudaMemcpy(bad, none.data(), sizeof(int), cudaMemcpyHostToDevice);
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(64);
  config.blockDim = dim3(128);
  config.stream = own_stream;
  ASSERT_EQ(cudaLaunchKernelEx(&config, mark_threads, hits, bad), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(own_stream), cudaSuccess);
  EXPECT_FALSE(held_done.load()) << "this launch waited for the held one";
  std::vector<int> got(n);
  cudaMemcpy(got.data(), hits, n * sizeof(int), cudaMemcpyDeviceToHost);
  EXPECT_EQ(got, std::vector<int>(n, 1));

  __atomic_store_n(release, 1, __ATOMIC_SEQ_CST);
  held.join();
  EXPECT_EQ(__atomic_load_n(entered, __ATOMIC_SEQ_CST), 16 * 64);
  cudaFree(hits);
  cudaFree(bad);
  cudaFree(flags);
  cudaStreamDestroy(held_stream);
  cudaStreamDestroy(own_stream);
  rt::set_worker_count(0);
}

// Processor time of the whole process, every thread included.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

TEST(HostrtPool, IdleWorkersSleep) {
  rt::set_worker_count(0);
  workers_of_a_launch(256, 256, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past any short spin
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double used = process_cpu_seconds() - before;
  // A single helper spinning through the pause would burn 0.3 s on its own.
  EXPECT_LT(used, 0.05) << rt::worker_count() << " workers";
}

__global__ void count_calls(int* calls) {
  calls[0] += 1;
}

TEST(HostrtLaunch, InvalidConfigurationLaunchesNothingAndLeavesOnePendingError) {
  int* calls = nullptr;
  ASSERT_EQ(cudaMalloc(&calls, sizeof(int)), cudaSuccess);
  const int zero = 0;
  cudaMemcpy(calls, &zero, sizeof(int), cudaMemcpyHostToDevice);
  struct Case {
    int nblocks, nthreads;
  };
  const Case cases[] = {{0, 1}, {-1, 32}, {1, 0}, {1, 1025}, {1, -5}};
  for (const Case& c : cases) {
    const unsigned long long launches = rt::launch_count();
    ravuzav::launch(count_calls, c.nblocks, c.nthreads, calls);
    EXPECT_EQ(rt::launch_count(), launches + 1);
    EXPECT_EQ(rt::last_launch().nblocks, c.nblocks);
    EXPECT_EQ(rt::last_launch().nthreads, c.nthreads);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  int got = -1;
  cudaMemcpy(&got, calls, sizeof(int), cudaMemcpyDeviceToHost);
  EXPECT_EQ(got, 0);
  cudaFree(calls);
}

TEST(HostrtLaunch, HostPointerArgumentIsAnIllegalAddressAtTheNextSynchronisation) {
  int host = 0;
  ravuzav::launch(count_calls, 1, 1, &host);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);  // a GPU reports faults asynchronously
  EXPECT_EQ(host, 0) << "the kernel must not run";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  rt::set_pointer_checks(false);
  ravuzav::launch(count_calls, 1, 1, &host);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(host, 1);
}

__global__ void throw_in_one_thread(int* out) {
  if (blockIdx.x == 3 && threadIdx.x == 5) throw std::runtime_error("kernel fault");
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

// Adds one to every int of [first, last), one thread for each; counts its runs in runs[0].
__global__ void add_one_in_range(int* first, int* last, int* runs) {
  if (threadIdx.x == 0) ++runs[0];
  for (int* p = first + threadIdx.x; p < last; p += blockDim.x)
    ++*p;
}

// A pointer equal to the end of a live allocation is an argument a GPU takes (the end of a
// [first, last) pair, an empty tail chunk); only one outside every allocation and its end faults.
TEST(HostrtLaunch, PointerArgumentsMayEndAnAllocationButNotLeaveIt) {
  constexpr int n = 1000;
  int* d = nullptr;
  int* runs = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&runs, sizeof(int)), cudaSuccess);
  struct Case {
    const char* what;
    int first, last;  // offsets into d
    bool runs;
  };
  const Case cases[] = {
      {"the whole allocation", 0, n, true},          {"an empty tail chunk", n, n, true},
      {"the last element", n - 1, n, true},          {"one past the end", n + 1, n + 1, false},
      {"a last far past the end", 0, n + 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.runs) {
      // Neither inside another block nor at its end, wherever the allocator put them.
      const char* const outside = reinterpret_cast<const char*>(d + c.last);
      ASSERT_EQ(rt::device_extent(outside), 0u);
      ASSERT_EQ(rt::device_extent(outside - 1), 0u);
    }
    std::vector<int> zeros(n, 0);
    cudaMemcpy(d, zeros.data(), n * sizeof(int), cudaMemcpyHostToDevice);
    cudaMemset(runs, 0, sizeof(int));
    ravuzav::launch(add_one_in_range, 1, 32, d + c.first, d + c.last, runs);
    EXPECT_EQ(cudaDeviceSynchronize(), c.runs ? cudaSuccess : cudaErrorIllegalAddress);
    cudaGetLastError();
    int ran = -1;
    std::vector<int> got(n, -1);
    cudaMemcpy(&ran, runs, sizeof(int), cudaMemcpyDeviceToHost);
    cudaMemcpy(got.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost);
    EXPECT_EQ(ran, c.runs ? 1 : 0);
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(got[i], c.runs && i >= c.first && i < c.last ? 1 : 0) << "element " << i;
  }
  cudaFree(runs);
  // The end of a block that has been freed is no longer an address.
  int* const end = d + n;
  cudaFree(d);
  ravuzav::launch(add_one_in_range, 1, 32, end, end, static_cast<int*>(nullptr));
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
}

TEST(HostrtLaunch, ExceptionInAKernelIsALaunchFailure) {
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, 8 * 128 * sizeof(int)), cudaSuccess);
  ravuzav::launch(throw_in_one_thread, 8, 128, out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  cudaFree(out);
}

TEST(HostrtLaunch, ArgumentsConvertToTheKernelParameterTypes) {
  int* calls = nullptr;
  ASSERT_EQ(cudaMalloc(&calls, sizeof(int)), cudaSuccess);
  const int zero = 0;
  cudaMemcpy(calls, &zero, sizeof(int), cudaMemcpyHostToDevice);
  void* untyped = calls;
  ravuzav::launch(count_calls, 2, 3, static_cast<int*>(untyped));
  int got = 0;
  cudaMemcpy(&got, calls, sizeof(int), cudaMemcpyDeviceToHost);
  EXPECT_EQ(got, 6);
  cudaFree(calls);
}

// Order-sensitive per-thread state of two types' worth of values, so any change in the order of
// one thread's elements, or a mix-up of two threads' or two values' slots, shows.
struct blend_work {
  using value_type = float;
  static constexpr int values = 2;
  enum { acc, visits };
  const float* in;
  long long n;
  float* out;

  blend_work(const float* i, long long count, float* o) : in(i), n(count), out(o) {}
  long long count() const { return n; }
  template <class S>
  void start(S s, long long i0) const {
    s[acc] = static_cast<float>(i0) * 1e-3f;
    s[visits] = 0.0f;
  }
  template <class S>
  void visit(S s, long long i) const {
    s[acc] = s[acc] * 0.75f + in[i];
    s[visits] = s[visits] + 1.0f;
  }
  template <class S>
  void finish(S s, long long i0) const {
    out[i0] = s[acc] + s[visits];
  }
};

__global__ void blend_kf(const float* in, long long n, float* out) {
  ravuzav::grid_stride<blend_work>(in, n, out);
}
RAVUZAV_ROWWISE_KERNEL(blend_kf, blend_work)

TEST(HostrtRowwise, MatchesThePerThreadEvaluationBitForBit) {
  ASSERT_NE(rt::find_rowwise(reinterpret_cast<const void*>(&blend_kf)), nullptr);
  struct Case {
    int nblocks, nthreads;
    long long n;
  };
  const Case cases[] = {{1, 1, 1000},    {3, 7, 20},      {10, 512, 100003}, {7, 300, 0},
                        {40, 256, 5000}, {2, 1024, 2048}, {97, 3, 100000}};
  const int workers[] = {1, 2, 0};
  for (const Case& c : cases) {
    const long long threads = static_cast<long long>(c.nblocks) * c.nthreads;
    std::vector<float> in(static_cast<std::size_t>(c.n));
    for (std::size_t i = 0; i < in.size(); ++i)
      in[i] = std::sin(static_cast<float>(i));
    float* din = nullptr;
    float* dout = nullptr;
    ASSERT_EQ(cudaMalloc(&din, in.size() * sizeof(float) + 1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dout, threads * sizeof(float)), cudaSuccess);
    cudaMemcpy(din, in.data(), in.size() * sizeof(float), cudaMemcpyHostToDevice);
    std::vector<std::uint32_t> reference;
    for (bool rows : {false, true}) {
      for (int w : workers) {
        rt::set_rowwise(rows);
        rt::set_worker_count(w);
        ravuzav::launch(blend_kf, c.nblocks, c.nthreads, din, c.n, dout);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<std::uint32_t> got(static_cast<std::size_t>(threads));
        cudaMemcpy(got.data(), dout, threads * sizeof(float), cudaMemcpyDeviceToHost);
        if (reference.empty()) {
          reference = got;
        } else {
          EXPECT_EQ(got, reference)
              << c.nblocks << "x" << c.nthreads << " n=" << c.n
              << (rows ? " row-wise" : " per thread") << ", " << w << " workers";
        }
      }
    }
    cudaFree(din);
    cudaFree(dout);
  }
}

// Each launch of the library's buffer kernels under one evaluation: the row-wise or the
// per-thread path, and a worker count.
struct buffer_kernel_run {
  const char* name;
  const void* kernel;
  // Runs the kernel once and returns every word it may have written, as bits.
  std::vector<std::uint32_t> (*run)(int nblocks, int nthreads, const float* in, int n);
};

template <class... P>
const void* as_key(void (*kernel)(P...)) {
  return reinterpret_cast<const void*>(kernel);
}

// Device words prefilled with a NaN payload no kernel produces, so a stray or missing write shows.
std::vector<std::uint32_t> read_words(const void* d, std::size_t n) {
  std::vector<std::uint32_t> out(n);
  cudaMemcpy(out.data(), d, n * sizeof(std::uint32_t), cudaMemcpyDeviceToHost);
  return out;
}
float* sentinel_block(std::size_t n) {
  float* d = nullptr;
  cudaMalloc(&d, n * sizeof(float));
  const std::vector<std::uint32_t> fill(n, 0x7fc0deadu);
  cudaMemcpy(d, fill.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  return d;
}

std::vector<std::uint32_t> run_sum(int nblocks, int nthreads, const float* in, int n) {
  const std::size_t threads = std::size_t(nblocks) * nthreads;
  float* partial = sentinel_block(threads);
  ravuzav::launch(ravuzav::dbuff_sum_kf<float>, nblocks, nthreads, in, n, partial);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<std::uint32_t> out = read_words(partial, threads);
  cudaFree(partial);
  return out;
}

std::vector<std::uint32_t> run_minmax(int nblocks, int nthreads, const float* in, int n) {
  const std::size_t threads = std::size_t(nblocks) * nthreads;
  float* extremes = sentinel_block(2 * threads);
  ravuzav::launch(ravuzav::dbuff_minmax_kf<float>, nblocks, nthreads, in, n, extremes,
                  extremes + threads);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<std::uint32_t> out = read_words(extremes, 2 * threads);
  cudaFree(extremes);
  return out;
}

// The output is longer than n, so writes past the count show.
std::vector<std::uint32_t> run_setall(int nblocks, int nthreads, const float*, int n) {
  float* buffer = sentinel_block(std::size_t(n) + 64);
  ravuzav::dbuff_setall(buffer, n, -2.5f, nblocks, nthreads);
  std::vector<std::uint32_t> out = read_words(buffer, std::size_t(n) + 64);
  cudaFree(buffer);
  return out;
}

template <void (*fill)(float*, int, int*, int, int)>
std::vector<std::uint32_t> run_fill(int nblocks, int nthreads, const float*, int n) {
  float* buffer = sentinel_block(std::size_t(n) + 64);
  int seed = 15;
  fill(buffer, n, &seed, nblocks, nthreads);
  std::vector<std::uint32_t> out = read_words(buffer, std::size_t(n) + 64);
  out.push_back(static_cast<std::uint32_t>(seed));
  cudaFree(buffer);
  return out;
}

TEST(HostrtRowwise, BufferKernelsMatchThePerThreadEvaluationBitForBit) {
  const buffer_kernel_run kernels[] = {
      {"dbuff_sum_kf", as_key(ravuzav::dbuff_sum_kf<float>), run_sum},
      {"dbuff_minmax_kf", as_key(ravuzav::dbuff_minmax_kf<float>), run_minmax},
      {"dbuff_setall_kf", as_key(ravuzav::dbuff_setall_kf<float>), run_setall},
      {"dbuff_rand_dpr32_kf", as_key(ravuzav::dbuff_rand_dpr32_kf),
       run_fill<ravuzav::dbuff_rand_dpr32>},
      {"dbuff_rand_dpr32n_kf", as_key(ravuzav::dbuff_rand_dpr32n_kf),
       run_fill<ravuzav::dbuff_rand_dpr32n>},
  };
  // Without a registered row-wise form both paths would be the per-thread one.
  for (const buffer_kernel_run& k : kernels)
    ASSERT_NE(rt::find_rowwise(k.kernel), nullptr) << k.name;
  struct Case {
    int nblocks, nthreads, n;
  };
  // Single threads, grids wider than the count, the runner's inline limit, uneven chunks, and
  // the configurations the reductions and fills choose for large counts.
  const Case cases[] = {{1, 1, 1},         {1, 1, 1000},       {10, 3, 101},
                        {7, 300, 1000},    {1, 64, 64},        {2, 33, 70},
                        {25, 1, 26},       {97, 3, 100000},    {3, 1024, 50001},
                        {10, 512, 300007}, {25, 512, 1 << 20}, {256, 512, 1 << 20}};
  const int workers[] = {1, 2, 0};

  // Many magnitudes, so the order of additions shows in the rounding; NaNs at some threads' first
  // elements and elsewhere, and signed zeros, so the order of comparisons shows too.
  const int most = 1 << 20;
  std::vector<float> in(most);
  int seed = 99;
  for (int i = 0; i < most; ++i) {
    const float u = ravuzav::dpr32_randf(&seed) - 0.4f;
    in[i] = std::ldexp(u, static_cast<int>(ravuzav::dpr32_randf(&seed) * 30.0f) - 10);
    if (i % 41 == 0) in[i] = std::nanf("");
    if (i % 53 == 0) in[i] = i % 2 ? -0.0f : 0.0f;
  }
  float* din = nullptr;
  ASSERT_EQ(cudaMalloc(&din, in.size() * sizeof(float)), cudaSuccess);
  cudaMemcpy(din, in.data(), in.size() * sizeof(float), cudaMemcpyHostToDevice);

  for (const buffer_kernel_run& k : kernels) {
    for (const Case& c : cases) {
      std::vector<std::uint32_t> reference;
      for (bool rows : {false, true}) {
        for (int w : workers) {
          rt::set_rowwise(rows);
          rt::set_worker_count(w);
          const std::vector<std::uint32_t> got = k.run(c.nblocks, c.nthreads, din, c.n);
          if (reference.empty()) {
            reference = got;
          } else {
            EXPECT_EQ(got, reference)
                << k.name << " " << c.nblocks << "x" << c.nthreads << " n=" << c.n
                << (rows ? " row-wise" : " per thread") << ", " << w << " workers";
          }
        }
      }
    }
  }
  cudaFree(din);
}

TEST(HostrtDevices, CurrentDeviceIsPerThreadAndAllocationsRememberIt) {
  rt::set_device_count(2);
  int n = 0;
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 32), cudaSuccess);
  EXPECT_EQ(rt::live_allocations(1), 1u);
  EXPECT_EQ(rt::live_allocations(0), 0u);

  int other_thread_device = -1;
  std::thread([&] { cudaGetDevice(&other_thread_device); }).join();
  EXPECT_EQ(other_thread_device, 0);
  int mine = -1;
  cudaGetDevice(&mine);
  EXPECT_EQ(mine, 1);
  cudaFree(p);
}

TEST(HostrtErrors, PendingErrorsBelongToTheThreadThatCausedThem) {
  ravuzav::launch(count_calls, 0, 1, static_cast<int*>(nullptr));
  cudaError_t seen_elsewhere = cudaErrorUnknown;
  std::thread([&] { seen_elsewhere = cudaGetLastError(); }).join();
  EXPECT_EQ(seen_elsewhere, cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

TEST(HostrtErrors, EveryCodeHasANameAndADescription) {
  const cudaError_t codes[] = {cudaSuccess,
                               cudaErrorInvalidValue,
                               cudaErrorMemoryAllocation,
                               cudaErrorInitializationError,
                               cudaErrorInvalidConfiguration,
                               cudaErrorInvalidMemcpyDirection,
                               cudaErrorNoDevice,
                               cudaErrorInvalidDevice,
                               cudaErrorIllegalAddress,
                               cudaErrorLaunchFailure,
                               cudaErrorUnknown};
  for (cudaError_t c : codes) {
    EXPECT_STRNE(cudaGetErrorString(c), "unrecognized error code") << c;
    EXPECT_EQ(std::strncmp(cudaGetErrorName(c), "cuda", 4), 0) << c;
  }
  EXPECT_EQ(cudaErrorIllegalAddress, 700);
  EXPECT_EQ(cudaErrorInvalidConfiguration, 9);
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidConfiguration), "cudaErrorInvalidConfiguration");
}

}  // namespace
