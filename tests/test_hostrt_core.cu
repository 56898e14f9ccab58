// The CPU runtime's execution core under pressure: many host threads launching at once, big
// blocks on many workers, kernels that fault, assert, overflow their stacks or wait for other
// blocks, and the worker count the process is given.

#undef NDEBUG  // the device assert cases need assert
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace rt = ravuzav::hostrt;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitized = true;
#else
constexpr bool thread_sanitized = false;
#endif

__global__ void count_runs(unsigned* runs) {
  atomicAdd(&runs[blockIdx.x], 1u);
}

TEST(HostrtPool, ConcurrentLaunchesOfManySizesRunEveryBlockOnceAndFinishBeforeReturning) {
  rt::set_worker_count(16);
  // Few chunks then many, alternately, so a slot of the pool is reused by launches of other sizes.
  struct Size {
    int nblocks, nthreads;
  };
  const Size sizes[] = {{2, 32},  {200, 1}, {3, 64},   {1000, 3}, {5, 16},
                        {97, 32}, {2, 128}, {3001, 1}, {4, 32},   {65, 2}};
  constexpr int nsizes = sizeof sizes / sizeof sizes[0];
  const int host_threads = 8;
  const int rounds = thread_sanitized ? 20 : 300;
  std::atomic<long> wrong{0}, launches{0}, failed{0};
  std::vector<std::thread> callers;
  for (int h = 0; h < host_threads; ++h) {
    callers.emplace_back([&, h] {
      unsigned* runs = nullptr;
      if (cudaMalloc(&runs, 3001 * sizeof(unsigned)) != cudaSuccess) {
        failed += rounds * nsizes;
        return;
      }
      std::vector<unsigned> got(3001);
      for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < nsizes; ++i) {
          const Size z = sizes[(i + 2 * h) % nsizes];
          cudaMemset(runs, 0, z.nblocks * sizeof(unsigned));
          ravuzav::launch(count_runs, z.nblocks, z.nthreads, runs);
          if (cudaDeviceSynchronize() != cudaSuccess) ++failed;
          std::memcpy(got.data(), runs, z.nblocks * sizeof(unsigned));
          for (int b = 0; b < z.nblocks; ++b)
            wrong += got[b] != static_cast<unsigned>(z.nthreads);
          ++launches;
        }
      cudaFree(runs);
    });
  }
  // A pool that loses count of chunks hangs its callers; a test must fail instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (launches.load() + failed.load() < long{host_threads} * rounds * nsizes) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "launches hung after %ld of %ld\n", launches.load(),
                   long{host_threads} * rounds * nsizes);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : callers)
    t.join();
  EXPECT_EQ(wrong.load(), 0) << "blocks run other than once, of " << launches.load() << " launches";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(launches.load(), long{host_threads} * rounds * nsizes);
}

// Whether the kernel keeps guard pages without a mapping of their own.
bool guards_in_page_tables() {
  const std::size_t page = 4096;
  void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const bool ok = madvise(p, page, 102 /* MADV_GUARD_INSTALL */) == 0;
  munmap(p, 2 * page);
  return ok;
}

std::size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);)
    ++n;
  return n;
}

// Each thread hands its index to its neighbour through shared memory across a barrier.
__global__ void pass_along(int* out) {
  __shared__ int slot[1024];
  slot[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = slot[(threadIdx.x + 1) % blockDim.x];
}

TEST(HostrtFibers, MappingsStayBoundedAt64WorkersOf1024ThreadBlocksWithBarriers) {
  if (thread_sanitized) GTEST_SKIP() << "65,536 ThreadSanitizer fibers exhaust its memory";
  if (!guards_in_page_tables())
    GTEST_SKIP() << "this kernel has no guard regions (Linux 6.13): a guard page is a mapping";
  constexpr int workers = 64, nthreads = 1024, nblocks = workers * 4;
  rt::set_worker_count(workers);
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, sizeof(int) * nblocks * nthreads), cudaSuccess);
  const std::size_t before = mapping_count();
  ravuzav::launch(pass_along, nblocks, nthreads, out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::size_t grown = mapping_count() - before;
  std::size_t wrong = 0;
  for (int i = 0; i < nblocks * nthreads; ++i)
    wrong += out[i] != (i % nthreads + 1) % nthreads;
  EXPECT_EQ(wrong, 0u);
  // Per worker: its thread's stack and guard, its signal stack and 16 groups of 64 stacks;
  // a mapping per stack would add 1024 to 2048 for each worker that ran a block.
  EXPECT_LE(grown, std::size_t{workers} * 24) << grown << " new mappings";
  cudaFree(out);
}

TEST(HostrtFibers, AStackTheSystemRefusesFailsThatLaunchOnly) {
  rt::set_worker_count(1);
  const std::size_t old = rt::fiber_stack_size();
  // 64 stacks of 4 TiB: more than a process's whole address space.
  rt::set_fiber_stack_size(std::size_t{1} << 42);
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, sizeof(int) * 64), cudaSuccess);
  ravuzav::launch(pass_along, 1, 64, out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchOutOfResources);
  rt::set_fiber_stack_size(old);
  ravuzav::launch(pass_along, 1, 64, out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out[63], 0);
  cudaFree(out);
}

// Death tests run in a fresh copy of the program, as the process a fault ends.
class HostrtKernelFaults : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

__global__ void store_through(int* p) {
  if (blockIdx.x == 2 && threadIdx.x == 5) *static_cast<volatile int*>(p) = 1;
}

__global__ void abort_in_block(int) {
  if (blockIdx.x == 1 && threadIdx.x == 3) abort();
}

// A local array far past the stack, written from its low end first: without probes the write
// would land in another thread's stack.
__global__ void deep_local(int bytes) {
  __syncthreads();
  if (threadIdx.x != 1) return;
  volatile char* local = static_cast<volatile char*>(__builtin_alloca(bytes));
  local[0] = 1;
  local[bytes - 1] = 1;
}

TEST_F(HostrtKernelFaults, EndTheProcessWithOneLineNamingKernelBlockAndThread) {
  if (sanitized) GTEST_SKIP() << "the sanitizers report these faults themselves";
  struct Case {
    const char* what;
    void (*run)();
    int signal;
    const char* line;
  };
  const Case cases[] = {
      {"null store", [] { ravuzav::launch(store_through, 4, 8, static_cast<int*>(nullptr)); },
       SIGSEGV,
       "ravuzav: kernel .*store_through.* \\(grid \\[4,1,1\\], block \\[8,1,1\\]\\): block "
       "\\[2,0,0\\], thread \\[5,0,0\\]: invalid memory access at .*cudaErrorIllegalAddress"},
      {"far out of bounds",
       [] {
         rt::set_pointer_checks(false);
         const std::uintptr_t far = (std::uintptr_t{1} << 46) + 64;
         ravuzav::launch(store_through, 4, 8, reinterpret_cast<int*>(far));
       },
       SIGSEGV, "block \\[2,0,0\\], thread \\[5,0,0\\]: invalid memory access"},
      {"null store, launched where the kernel is named",
       [] { store_through<<<4, 8>>>(static_cast<int*>(nullptr)); }, SIGSEGV,
       "kernel store_through \\(grid \\[4,1,1\\], block \\[8,1,1\\]\\): block \\[2,0,0\\], "
       "thread \\[5,0,0\\]: invalid memory access"},
      {"abort", [] { ravuzav::launch(abort_in_block, 2, 4, 0); }, SIGABRT,
       "kernel .*abort_in_block.*: block \\[1,0,0\\], thread \\[3,0,0\\]: abort\\(\\) called"},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(
        {
          c.run();
          cudaDeviceSynchronize();
        },
        ::testing::KilledBySignal(c.signal), c.line)
        << c.what;
}

// A kernel on a thread whose own stack is far smaller than its frame.
__global__ void deep_local_alone(int bytes) {
  volatile char* local = static_cast<volatile char*>(__builtin_alloca(bytes));
  local[0] = 1;
  local[bytes - 1] = 1;
}

// Synchronous launches, so that the kernel runs on this thread's own stack.
void* launch_deep_local_alone(void*) {
  rt::set_synchronous_launches(true);
  ravuzav::launch(deep_local_alone, 1, 1, 4 << 20);
  rt::set_synchronous_launches(false);
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(cudaDeviceSynchronize()));
}

TEST(HostrtStacks, AnOverflowFailsItsLaunchNamingKernelBlockAndThreadAndTheProcessGoesOn) {
  if (sanitized) GTEST_SKIP() << "the sanitizers take stack overflows themselves";
  struct Case {
    const char* what;
    cudaError_t (*run)();
    const char* line;
  };
  const Case cases[] = {
      {"a fiber's stack",
       [] {
         ravuzav::launch(deep_local, 1, 2, 1 << 20);
         return cudaDeviceSynchronize();
       },
       "ravuzav: kernel (anonymous namespace)::deep_local(int) (grid [1,1,1], block [2,1,1]): "
       "block [0,0,0], thread [1,0,0]: stack overflow at "},
      {"the launching thread's own stack of 256 KiB",
       [] {
         pthread_attr_t attr;
         pthread_attr_init(&attr);
         pthread_attr_setstacksize(&attr, 256 << 10);
         pthread_t t;
         void* result = nullptr;
         if (pthread_create(&t, &attr, &launch_deep_local_alone, nullptr) == 0)
           pthread_join(t, &result);
         pthread_attr_destroy(&attr);
         return static_cast<cudaError_t>(reinterpret_cast<std::intptr_t>(result));
       },
       "ravuzav: kernel (anonymous namespace)::deep_local_alone(int) (grid [1,1,1], block "
       "[1,1,1]): block [0,0,0], thread [0,0,0]: stack overflow at "},
  };
  const std::size_t old = rt::fiber_stack_size();
  rt::set_fiber_stack_size(64 << 10);
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.run(), cudaErrorLaunchFailure) << c.what;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(c.line), 0u) << c.what << ": " << err;
    // Within its stack the same kernel runs, on the same worker's reused stacks.
    ravuzav::launch(deep_local, 1, 2, 16 << 10);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what;
  }
  rt::set_fiber_stack_size(old);
}

__global__ void assert_positive(const int* v) {
  assert(v[blockIdx.x * blockDim.x + threadIdx.x] > 0);
}

// The assert after a barrier: the asserting thread runs on a fiber, or is the thread that kept
// the worker's stack when its block met.
__global__ void assert_after_barrier(const int* v) {
  __syncthreads();
  assert(v[blockIdx.x * blockDim.x + threadIdx.x] > 0);
  __syncthreads();
}

struct noisy {
  int* hits;
  ~noisy() { __atomic_fetch_add(hits, 1, __ATOMIC_RELAXED); }
};

// A frame with a destructor to run, which an unwinding assert would have to pass.
__global__ void assert_with_cleanup(const int* v) {
  static int hits = 0;
  noisy n{&hits};
  assert(v[blockIdx.x * blockDim.x + threadIdx.x] > 0);
}

TEST(HostrtAssert, AFailingDeviceAssertPrintsCudasLineAndFailsTheLaunchWithAssert) {
  struct Case {
    void (*launch)(const int*);
    int bad;  // the thread whose element fails the assert
    const char* line;
  };
  // Each kernel through ravuzav::launch and where it is named, which runs its threads in a loop
  // of their own with the kernel inlined.
  const Case cases[] = {
      {[](const int* v) { ravuzav::launch(assert_positive, 2, 32, v); }, 37,
       ": block: [1,0,0], thread: [5,0,0] Assertion `v[blockIdx.x * blockDim.x + threadIdx.x] > "
       "0` failed.\n"},
      {[](const int* v) { assert_positive<<<2, 32>>>(v); }, 37,
       ": block: [1,0,0], thread: [5,0,0] Assertion `"},
      {[](const int* v) { ravuzav::launch(assert_after_barrier, 2, 32, v); }, 45,
       ": block: [1,0,0], thread: [13,0,0] Assertion `"},
      {[](const int* v) { ravuzav::launch(assert_after_barrier, 2, 32, v); }, 32,
       ": block: [1,0,0], thread: [0,0,0] Assertion `"},
      {[](const int* v) { assert_after_barrier<<<2, 32>>>(v); }, 45,
       ": block: [1,0,0], thread: [13,0,0] Assertion `"},
      {[](const int* v) { assert_after_barrier<<<2, 32>>>(v); }, 32,
       ": block: [1,0,0], thread: [0,0,0] Assertion `"},
      {[](const int* v) { ravuzav::launch(assert_with_cleanup, 2, 32, v); }, 3,
       ": block: [0,0,0], thread: [3,0,0] Assertion `"},
      {[](const int* v) { assert_with_cleanup<<<2, 32>>>(v); }, 3,
       ": block: [0,0,0], thread: [3,0,0] Assertion `"},
  };
  int* v = nullptr;
  ASSERT_EQ(cudaMalloc(&v, sizeof(int) * 64), cudaSuccess);
  for (int workers : {1, 0})
    for (const Case& c : cases) {
      rt::set_worker_count(workers);
      for (int i = 0; i < 64; ++i)
        v[i] = i == c.bad ? 0 : 1;
      ::testing::internal::CaptureStderr();
      c.launch(v);
      const cudaError_t at_sync = cudaDeviceSynchronize();
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(at_sync, cudaErrorAssert) << c.bad;
      EXPECT_EQ(err.find(__FILE__ ":"), 0u) << err;
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
      // The process goes on, and so do launches, the same worker's stacks included.
      v[c.bad] = 1;
      c.launch(v);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.bad;
    }
  cudaFree(v);
}

TEST(HostrtAssert, HostAssertKeepsItsStandardMeaning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  volatile int zero = 0;
  EXPECT_EXIT(assert(zero == 1), ::testing::KilledBySignal(SIGABRT),
              "test_hostrt_core.cu:[0-9]+: .*Assertion `zero == 1' failed");
}

__global__ void scale_by(int* x, int factor) {
  x[blockIdx.x * blockDim.x + threadIdx.x] *= factor;
}

// A launch written with <<<>>> and captured: its node shows the configuration and its own copy
// of the arguments, as one made by cudaLaunchKernelEx does.
TEST(HostrtCapture, ALaunchSiteCapturedShowsItsParameters) {
  int* x = nullptr;
  ASSERT_EQ(cudaMalloc(&x, 64 * sizeof(int)), cudaSuccess);
  std::vector<int> ones(64, 1);
  ASSERT_EQ(cudaMemcpy(x, ones.data(), 64 * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
  int factor = 7;
  scale_by<<<2, 32, 16, s>>>(x, factor);
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
  cudaGraphNode_t node = nullptr;
  std::size_t count = 1;
  ASSERT_EQ(cudaGraphGetNodes(g, &node, &count), cudaSuccess);
  ASSERT_EQ(count, 1u);
  cudaKernelNodeParams got = {};
  ASSERT_EQ(cudaGraphKernelNodeGetParams(node, &got), cudaSuccess);
  EXPECT_EQ(got.func, reinterpret_cast<void*>(scale_by));
  EXPECT_EQ(got.gridDim.x, 2u);
  EXPECT_EQ(got.blockDim.x, 32u);
  EXPECT_EQ(got.sharedMemBytes, 16u);
  ASSERT_NE(got.kernelParams, nullptr);
  EXPECT_EQ(*static_cast<int**>(got.kernelParams[0]), x);
  EXPECT_EQ(*static_cast<int*>(got.kernelParams[1]), 7);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  std::vector<int> back(64);
  ASSERT_EQ(cudaMemcpy(back.data(), x, 64 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, std::vector<int>(64, 7));
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(g);
  cudaStreamDestroy(s);
  cudaFree(x);
}

__global__ void wait_for_block(int* flags, int waiter) {
  // One block spins until the other has been; with too few workers the other never starts.
  if (static_cast<int>(blockIdx.x) == waiter) {
    while (__atomic_load_n(&flags[1 - waiter], __ATOMIC_ACQUIRE) == 0) {
    }
  }
  __atomic_store_n(&flags[blockIdx.x], 1, __ATOMIC_RELEASE);
}

__global__ void slow_blocks() {
  if (threadIdx.x == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(HostrtWatchdog, ALaunchThatMakesNoProgressIsReportedNamingItsKernel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rt::set_worker_count(2);
        rt::set_watchdog(0.3);
        int* flags = nullptr;
        cudaMalloc(&flags, 2 * sizeof(int));
        cudaMemset(flags, 0, 2 * sizeof(int));
        ravuzav::launch(wait_for_block, 2, 1, flags, 0);
        cudaDeviceSynchronize();
      },
      ::testing::ExitedWithCode(EXIT_FAILURE),
      "ravuzav: kernel .*wait_for_block.* \\(grid \\[2,1,1\\], block \\[1,1,1\\]\\): no block "
      "finished for 0.3 s \\(cudaErrorLaunchTimeout\\).*cooperative launch");
}

TEST(HostrtWatchdog, LaunchesThatKeepFinishingBlocksRunPastIt) {
  const double old = rt::watchdog_seconds();
  rt::set_watchdog(0.3);
  rt::set_worker_count(2);
  // Blocks in the order they wait for each other finish, whatever the worker count.
  int* flags = nullptr;
  ASSERT_EQ(cudaMalloc(&flags, 2 * sizeof(int)), cudaSuccess);
  cudaMemset(flags, 0, 2 * sizeof(int));
  ravuzav::launch(wait_for_block, 2, 1, flags, 1);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // 64 blocks of 20 ms on 2 workers: 0.64 s in all, a chunk of blocks every 0.16 s.
  const auto start = std::chrono::steady_clock::now();
  ravuzav::launch(slow_blocks, 64, 64);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  rt::set_watchdog(old);
  cudaFree(flags);
}

__global__ void first_pointer(const int* in, int* out) {
  out[threadIdx.x] = in[threadIdx.x];
}

__global__ void half_wait(int* out) {
  if (threadIdx.x < 16) __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void throw_in_kernel(int* out) {
  if (blockIdx.x == 1) throw std::runtime_error("kernel threw");
  out[0] = 1;
}

__global__ void read_past_end(const int* in, int n) {
  if (ravuzav::hostrt::check_device_range(in, n * sizeof(int))) (void)in[0];
}

TEST(HostrtDiagnostics, FaultsPrintOneLineNamingKernelGridBlockAndWhatFailed) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64 * sizeof(int)), cudaSuccess);
  static int host[64];
  struct Case {
    const char* what;
    void (*run)(int* d, int* host);
    cudaError_t code;
    const char* line;
  };
  const Case cases[] = {
      {"refused pointer", [](int* d, int* host) { ravuzav::launch(first_pointer, 1, 8, d, host); },
       cudaErrorIllegalAddress,
       "ravuzav: kernel (anonymous namespace)::first_pointer(int const*, int*) (grid [1,1,1], "
       "block [8,1,1]): pointer argument 2 ("},
      {"divergent barrier", [](int* d, int*) { ravuzav::launch(half_wait, 1, 32, d); },
       cudaErrorLaunchFailure,
       "ravuzav: kernel (anonymous namespace)::half_wait(int*) (grid [1,1,1], block [32,1,1]): "
       "block [0,0,0] cannot meet: 16 threads wait at a block barrier (first 0), 0 in a warp "
       "function (first -1), 16 have exited (first 16)"},
      {"exception", [](int* d, int*) { ravuzav::launch(throw_in_kernel, 2, 1, d); },
       cudaErrorLaunchFailure,
       "ravuzav: kernel (anonymous namespace)::throw_in_kernel(int*) (grid [2,1,1], block "
       "[1,1,1]): a thread ended with an exception"},
      {"range past the end",
       [](int* d, int*) { ravuzav::launch(read_past_end, 1, 1, static_cast<const int*>(d), 65); },
       cudaErrorIllegalAddress,
       "ravuzav: kernel (anonymous namespace)::read_past_end(int const*, int) (grid [1,1,1], "
       "block [1,1,1]): access of 260 bytes at "},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    c.run(d, host);
    const cudaError_t got = cudaDeviceSynchronize();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.code) << c.what;
    EXPECT_EQ(err.find(c.line), 0u) << c.what << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;

    rt::set_diagnostics(false);
    ::testing::internal::CaptureStderr();
    c.run(d, host);
    EXPECT_EQ(cudaDeviceSynchronize(), c.code) << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    rt::set_diagnostics(true);
  }
  cudaFree(d);
}

TEST(HostrtWorkers, CountFollowsTheAffinityMaskUnlessRavuzavWorkersSetsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* env;  // null: unset
    int cpus;         // CPUs the process is allowed
    int workers;
  };
  const Case cases[] = {{nullptr, 2, 2}, {nullptr, 1, 1}, {"3", 1, 3}, {"zero", 2, 2}};
  for (const Case& c : cases) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < c.cpus) continue;
    const auto count_workers = [&] {
      cpu_set_t allowed;
      CPU_ZERO(&allowed);
      for (int cpu = 0, taken = 0; taken < c.cpus; ++cpu)
        if (CPU_ISSET(cpu, &mine)) {
          CPU_SET(cpu, &allowed);
          ++taken;
        }
      sched_setaffinity(0, sizeof allowed, &allowed);
      if (c.env != nullptr)
        setenv("RAVUZAV_WORKERS", c.env, 1);
      else
        unsetenv("RAVUZAV_WORKERS");
      rt::set_worker_count(0);
      std::fprintf(stderr, "workers=%d\n", rt::worker_count());
      std::exit(0);
    };
    // A fresh process, which asks for its worker count once.
    EXPECT_EXIT(count_workers(), ::testing::ExitedWithCode(0),
                "workers=" + std::to_string(c.workers) + "\n")
        << (c.env ? c.env : "unset") << ", " << c.cpus << " CPUs";
  }
}

}  // namespace
