// Streams as CUDA programs use them: work on one stream in order, streams that overlap, events
// that order one stream after another, host callbacks in stream order, and the legacy default
// stream's waits. A kernel that holds its stream until the test opens a gate makes every
// ordering visible without depending on timing.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace {

// Spins until the host opens the gate, then stores v.
__global__ void gated_store(int* gate, int* out, int v) {
  while (atomicAdd(gate, 0) == 0) {
  }
  atomicExch(out, v);
}

__global__ void load_into(int* from, int* seen) {
  *seen = atomicAdd(from, 0);
}

__global__ void store(int* out, int v) {
  atomicExch(out, v);
}

// Arguments that fit beside a queued launch, and ones too large to.
struct few_words {
  int v[4];
};
struct many_words {
  int v[256];
};

// Stores the words weighted by their places, so a word lost or moved shows.
template <class W>
__host__ __device__ int weighted_sum(const W& w) {
  int sum = 0;
  for (int i = 0; i < static_cast<int>(sizeof(w.v) / sizeof(int)); ++i)
    sum += w.v[i] * (i + 1);
  return sum;
}
__global__ void sum_few(few_words w, int* out) {
  atomicExch(out, weighted_sum(w));
}
__global__ void sum_many(many_words w, int* out) {
  atomicExch(out, weighted_sum(w));
}

template <class... P, class... A>
cudaError_t launch_on(cudaStream_t s, void (*kernel)(P...), A... args) {
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(1);
  config.blockDim = dim3(1);
  config.stream = s;
  return cudaLaunchKernelEx(&config, kernel, args...);
}

// Mapped page-locked integers the host and kernels both reach: a gate, a value, what a
// kernel saw of the value.
struct shared_ints {
  int* host = nullptr;
  int* dev = nullptr;
  shared_ints() {
    if (cudaHostAlloc(&host, 4 * sizeof(int), cudaHostAllocMapped) == cudaSuccess)
      cudaHostGetDevicePointer(&dev, host, 0);
    if (host != nullptr)
      for (int i = 0; i < 4; ++i)
        host[i] = 0;
  }
  ~shared_ints() { cudaFreeHost(host); }
  int* gate() { return dev; }
  int* value() { return dev + 1; }
  int* seen() { return dev + 2; }
  void open() { __atomic_store_n(&host[0], 1, __ATOMIC_SEQ_CST); }
  int seen_value() { return __atomic_load_n(&host[2], __ATOMIC_SEQ_CST); }
};

TEST(RuntimeStreams, AMissingEventWaitIsSeenAndTheWaitOrdersTheStreams) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    bool wait;
    int want_seen;
  };
  const Case cases[] = {{false, 0}, {true, 7}};
  for (const Case& c : cases) {
    shared_ints m;
    ASSERT_NE(m.dev, nullptr);
    cudaStream_t a, b;
    cudaEvent_t written;
    ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&written, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(launch_on(a, gated_store, m.gate(), m.value(), 7), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(written, a), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(written), cudaErrorNotReady);
    EXPECT_EQ(cudaStreamQuery(a), cudaErrorNotReady);
    if (c.wait) {
      ASSERT_EQ(cudaStreamWaitEvent(b, written, 0), cudaSuccess);
    }
    ASSERT_EQ(launch_on(b, load_into, m.value(), m.seen()), cudaSuccess);
    if (c.wait) {
      // b is held behind a's kernel, which the gate still holds.
      EXPECT_EQ(cudaStreamQuery(b), cudaErrorNotReady);
      m.open();
      EXPECT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    } else {
      // The reader finishes while the writer has not started writing: the race a GPU has.
      EXPECT_EQ(cudaStreamSynchronize(b), cudaSuccess);
      m.open();
    }
    EXPECT_EQ(m.seen_value(), c.want_seen) << (c.wait ? "with" : "without") << " the wait";
    EXPECT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(written), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(a), cudaSuccess);
    cudaEventDestroy(written);
    cudaStreamDestroy(a);
    cudaStreamDestroy(b);
  }
}

// Opens the gate if the call under test has not returned within seconds: a launch that waited
// for its kernel would otherwise wait for ever. It never opens it once the call has returned.
struct gate_watchdog {
  std::atomic<bool> returned{false};
  std::thread thread;
  explicit gate_watchdog(shared_ints& m)
      : thread([this, &m] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!returned && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (!returned) m.open();
        }) {}
  ~gate_watchdog() {
    returned = true;
    thread.join();
  }
};

// Polls until the stream has run what it was given; false after seconds without.
bool finishes(cudaStream_t s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const cudaError_t e = cudaStreamQuery(s);
    if (e != cudaErrorNotReady) return e == cudaSuccess;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A launch on stream 0 returns before its kernel has run: a host read of managed memory without
// a synchronisation sees the old value, as on a GPU, and each synchronising call makes the
// kernel's store visible. The kernel waits for a gate the host opens only after its read.
TEST(RuntimeStreams, LegacyStreamWorkIsSeenOnlyAfterASynchronisation) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    const char* sync;
    cudaError_t (*wait)(cudaEvent_t after, int* out, int* copied);
  };
  const Case cases[] = {
      {"cudaDeviceSynchronize", [](cudaEvent_t, int*, int*) { return cudaDeviceSynchronize(); }},
      {"cudaStreamSynchronize(0)",
       [](cudaEvent_t, int*, int*) { return cudaStreamSynchronize(0); }},
      {"cudaStreamSynchronize(cudaStreamLegacy)",
       [](cudaEvent_t, int*, int*) { return cudaStreamSynchronize(cudaStreamLegacy); }},
      {"cudaEventSynchronize",
       [](cudaEvent_t after, int*, int*) { return cudaEventSynchronize(after); }},
      {"cudaMemcpy",
       [](cudaEvent_t, int* out, int* copied) {
         return cudaMemcpy(copied, out, sizeof(int), cudaMemcpyDeviceToHost);
       }},
  };
  for (const Case& c : cases) {
    shared_ints m;
    ASSERT_NE(m.dev, nullptr);
    int* out = nullptr;
    ASSERT_EQ(cudaMallocManaged(&out, sizeof(int)), cudaSuccess);
    *out = 0;
    cudaEvent_t after;
    ASSERT_EQ(cudaEventCreate(&after), cudaSuccess);
    int read_early = -1;
    {
      gate_watchdog watchdog(m);
      ASSERT_EQ(launch_on(0, gated_store, m.gate(), out, 7), cudaSuccess);
      watchdog.returned = true;
      ASSERT_EQ(cudaEventRecord(after, 0), cudaSuccess);
      read_early = __atomic_load_n(out, __ATOMIC_SEQ_CST);
      EXPECT_EQ(cudaStreamQuery(0), cudaErrorNotReady) << c.sync;
      EXPECT_EQ(cudaEventQuery(after), cudaErrorNotReady) << c.sync;
      m.open();
    }
    EXPECT_EQ(read_early, 0) << "the launch on stream 0 waited for its kernel";
    int copied = -1;
    EXPECT_EQ(c.wait(after, out, &copied), cudaSuccess) << c.sync;
    EXPECT_EQ(__atomic_load_n(out, __ATOMIC_SEQ_CST), 7) << c.sync;
    if (c.wait == cases[4].wait) {
      EXPECT_EQ(copied, 7);
    }
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cudaEventDestroy(after);
    cudaFree(out);
  }
}

// The legacy stream waits for blocking streams (created ones and the per-thread default stream)
// and they for it; a non-blocking stream is ordered with neither, nor are two created streams.
TEST(RuntimeStreams, TheLegacyStreamWaitsForBlockingStreamsOnly) {
  RAVUZAV_REQUIRE_DEVICE();
  enum kind { legacy, blocking, nonblocking, per_thread };
  struct Case {
    const char* what;
    kind first;   // the gated writer's stream
    kind second;  // the reader's stream
    bool ordered;
    bool second_made_late;  // once the writer is queued
  };
  const Case cases[] = {
      // First, while the process has no blocking stream when the writer is queued.
      {"legacy, then a blocking stream made after it", legacy, blocking, true, true},
      {"blocking, then legacy", blocking, legacy, true, false},
      {"non-blocking, then legacy", nonblocking, legacy, false, false},
      {"legacy, then blocking", legacy, blocking, true, false},
      {"legacy, then non-blocking", legacy, nonblocking, false, false},
      {"per-thread, then legacy", per_thread, legacy, true, false},
      {"legacy, then per-thread", legacy, per_thread, true, false},
      {"blocking, then another blocking", blocking, blocking, false, false},
      {"legacy, then legacy", legacy, legacy, true, false},
  };
  for (const Case& c : cases) {
    shared_ints m;
    ASSERT_NE(m.dev, nullptr);
    std::vector<cudaStream_t> created;
    auto make = [&](kind k) {
      if (k == legacy) return cudaStreamLegacy;
      if (k == per_thread) return cudaStreamPerThread;
      cudaStream_t s = nullptr;
      EXPECT_EQ(cudaStreamCreateWithFlags(
                    &s, k == nonblocking ? cudaStreamNonBlocking : cudaStreamDefault),
                cudaSuccess);
      created.push_back(s);
      return s;
    };
    const cudaStream_t first = make(c.first);
    cudaStream_t second = c.second_made_late ? nullptr : make(c.second);
    {
      gate_watchdog watchdog(m);
      ASSERT_EQ(launch_on(first, gated_store, m.gate(), m.value(), 7), cudaSuccess);
    }
    if (c.second_made_late) second = make(c.second);
    ASSERT_EQ(launch_on(second, load_into, m.value(), m.seen()), cudaSuccess);
    if (c.ordered) {
      EXPECT_EQ(cudaStreamQuery(second), cudaErrorNotReady) << c.what;
      m.open();
      EXPECT_EQ(cudaStreamSynchronize(second), cudaSuccess);
      EXPECT_EQ(m.seen_value(), 7) << c.what;
    } else {
      EXPECT_TRUE(finishes(second)) << c.what << ": the reader waited for the writer";
      EXPECT_EQ(m.seen_value(), 0) << c.what;
      m.open();
    }
    EXPECT_EQ(cudaStreamSynchronize(first), cudaSuccess);
    for (cudaStream_t s : created)
      cudaStreamDestroy(s);
  }
}

// A queued launch holds its own copy of its arguments, small or large: the host's copy is
// overwritten before the kernel runs, and a captured launch gives them again at every replay.
template <class W>
void check_arguments_kept(void (*kernel)(W, int*), const char* what) {
  shared_ints m;
  ASSERT_NE(m.dev, nullptr);
  W w{};
  for (int i = 0; i < static_cast<int>(sizeof(w.v) / sizeof(int)); ++i)
    w.v[i] = 3 * i + 1;
  const int expected = weighted_sum(w);
  {
    gate_watchdog watchdog(m);
    ASSERT_EQ(launch_on(0, gated_store, m.gate(), m.seen(), 1), cudaSuccess);
  }
  ASSERT_EQ(launch_on(0, kernel, w, m.value()), cudaSuccess);
  W original = w;
  w = W{};
  m.open();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(__atomic_load_n(&m.host[1], __ATOMIC_SEQ_CST), expected) << what << ", queued";

  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
  ASSERT_EQ(launch_on(s, kernel, original, m.value()), cudaSuccess);
  ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
  original = W{};
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  for (int replay = 0; replay < 2; ++replay) {
    __atomic_store_n(&m.host[1], 0, __ATOMIC_SEQ_CST);
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(__atomic_load_n(&m.host[1], __ATOMIC_SEQ_CST), expected)
        << what << ", replay " << replay;
  }
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  cudaStreamDestroy(s);
}

TEST(RuntimeStreams, AQueuedOrCapturedLaunchKeepsItsOwnArgumentsSmallOrLarge) {
  RAVUZAV_REQUIRE_DEVICE();
  check_arguments_kept(sum_few, "4 words");
  check_arguments_kept(sum_many, "256 words");
}

struct callback_log {
  int* value = nullptr;
  std::vector<int> seen;  // the value each callback saw, in the order they ran
};

// Declared as CUDA programs declare their callbacks, with the calling convention's macro.
void CUDART_CB log_value(void* p) {
  auto* log = static_cast<callback_log*>(p);
  log->seen.push_back(__atomic_load_n(log->value, __ATOMIC_SEQ_CST));
}

void CUDART_CB log_value_callback(cudaStream_t, cudaError_t status, void* p) {
  if (status == cudaSuccess) log_value(p);
}

TEST(RuntimeStreams, HostCallbacksRunInStreamOrderBetweenTheKernels) {
  RAVUZAV_REQUIRE_DEVICE();
  shared_ints m;
  ASSERT_NE(m.dev, nullptr);
  callback_log log;
  log.value = &m.host[1];
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // Held at the gate, so every call below is issued before any of it runs.
  ASSERT_EQ(launch_on(s, gated_store, m.gate(), m.value(), 1), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s, log_value, &log), cudaSuccess);
  ASSERT_EQ(launch_on(s, store, m.value(), 2), cudaSuccess);
  ASSERT_EQ(cudaStreamAddCallback(s, log_value_callback, &log, 0), cudaSuccess);
  ASSERT_EQ(launch_on(s, store, m.value(), 3), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s, log_value, &log), cudaSuccess);
  EXPECT_EQ(cudaStreamAddCallback(s, log_value_callback, &log, 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaLaunchHostFunc(s, nullptr, &log), cudaErrorInvalidValue);
  cudaGetLastError();
  m.open();
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(log.seen, (std::vector<int>{1, 2, 3}));
  cudaStreamDestroy(s);
}

// Destroying a stream does not drop what it was given.
TEST(RuntimeStreams, DestroyingAStreamLetsItsWorkFinish) {
  RAVUZAV_REQUIRE_DEVICE();
  shared_ints m;
  ASSERT_NE(m.dev, nullptr);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(launch_on(s, gated_store, m.gate(), m.value(), 9), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  m.open();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(__atomic_load_n(&m.host[1], __ATOMIC_SEQ_CST), 9);
}

TEST(RuntimeStreams, PrioritiesAreClampedToTheDevicesRange) {
  RAVUZAV_REQUIRE_DEVICE();
  int least = 1, greatest = 1;
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  EXPECT_LE(greatest, least);
  struct Case {
    int asked, want;
  };
  const Case cases[] = {
      {least, least}, {greatest, greatest}, {least + 10, least}, {greatest - 10, greatest}};
  for (const Case& c : cases) {
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithPriority(&s, cudaStreamNonBlocking, c.asked), cudaSuccess);
    int priority = 99, device = -1;
    unsigned flags = 0;
    EXPECT_EQ(cudaStreamGetPriority(s, &priority), cudaSuccess);
    EXPECT_EQ(priority, c.want) << "asked " << c.asked;
    EXPECT_EQ(cudaStreamGetFlags(s, &flags), cudaSuccess);
    EXPECT_EQ(flags, unsigned{cudaStreamNonBlocking});
    EXPECT_EQ(cudaStreamGetDevice(s, &device), cudaSuccess);
    int current = -2;
    cudaGetDevice(&current);
    EXPECT_EQ(device, current);
    cudaStreamDestroy(s);
  }
  EXPECT_EQ(cudaStreamWaitEvent(cudaStreamPerThread, nullptr, 2), cudaErrorInvalidValue);
  cudaGetLastError();
}

// Each host thread's cudaStreamPerThread is its own: one thread's held stream holds up no
// other thread's.
TEST(RuntimeStreams, PerThreadDefaultStreamsOfTwoThreadsOverlap) {
  RAVUZAV_REQUIRE_DEVICE();
  shared_ints m;
  ASSERT_NE(m.dev, nullptr);
  cudaError_t launched = cudaErrorUnknown, synced = cudaErrorUnknown;
  std::atomic<bool> issued{false};
  int device = 0;
  cudaGetDevice(&device);
  std::thread writer([&] {
    cudaSetDevice(device);
    launched = launch_on(cudaStreamPerThread, gated_store, m.gate(), m.value(), 5);
    issued = true;
    synced = cudaStreamSynchronize(cudaStreamPerThread);
  });
  while (!issued)
    std::this_thread::yield();
  ASSERT_EQ(launch_on(cudaStreamPerThread, load_into, m.value(), m.seen()), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(m.seen_value(), 0);
  m.open();
  writer.join();
  EXPECT_EQ(launched, cudaSuccess);
  EXPECT_EQ(synced, cudaSuccess);
  EXPECT_EQ(__atomic_load_n(&m.host[1], __ATOMIC_SEQ_CST), 5);
}

void store_one(void* flag) {
  __atomic_store_n(static_cast<int*>(flag), 1, __ATOMIC_SEQ_CST);
}

// Work queued on a stream runs while the thread that queued it neither synchronises nor
// queries but spins on a flag the work sets, as a GPU's would; a stream that left its work to
// a synchronisation that never comes fails here within seconds instead of hanging.
TEST(RuntimeStreams, QueuedWorkRunsWhileItsCallerSpinsWithoutWaiting) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaStream_t created;
  ASSERT_EQ(cudaStreamCreate(&created), cudaSuccess);
  struct Case {
    const char* what;
    cudaStream_t stream;
    bool kernel;
  };
  const Case cases[] = {
      {"a kernel on stream 0", 0, true},
      {"a host function on stream 0", 0, false},
      {"a kernel on a created stream", created, true},
      {"a kernel on cudaStreamPerThread", cudaStreamPerThread, true},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      shared_ints m;
      ASSERT_NE(m.dev, nullptr);
      // Odd rounds find the stream's thread asleep, even ones still watching.
      if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(c.kernel ? launch_on(c.stream, store, m.value(), 1)
                         : cudaLaunchHostFunc(c.stream, store_one, &m.host[1]),
                cudaSuccess);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (__atomic_load_n(&m.host[1], __ATOMIC_SEQ_CST) == 0 &&
             std::chrono::steady_clock::now() < until) {
      }
      ASSERT_EQ(__atomic_load_n(&m.host[1], __ATOMIC_SEQ_CST), 1) << c.what << ", round " << round;
      ASSERT_EQ(cudaStreamSynchronize(c.stream), cudaSuccess);
    }
  }
  cudaStreamDestroy(created);
}

#if !defined(RAVUZAV_BACKEND_CUDA)
// Device code here may allocate, copy and free (synchronous calls that wait for streams from
// the host); from a kernel they wait for no stream, the kernel's own included.
__global__ void allocate_copy_free(int* out) {
  int* scratch = nullptr;
  if (cudaMalloc(&scratch, sizeof(int)) != cudaSuccess) return;
  const int v = 42;
  cudaMemcpy(scratch, &v, sizeof(int), cudaMemcpyHostToDevice);
  cudaMemcpy(out, scratch, sizeof(int), cudaMemcpyDeviceToDevice);
  cudaFree(scratch);
}

TEST(RuntimeStreams, KernelsThatAllocateCopyAndFreeDoNotWaitForTheirOwnStream) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaStream_t created;
  ASSERT_EQ(cudaStreamCreate(&created), cudaSuccess);
  for (cudaStream_t s : {cudaStreamLegacy, created, cudaStreamPerThread}) {
    int* out = nullptr;
    ASSERT_EQ(cudaMallocManaged(&out, sizeof(int)), cudaSuccess);
    *out = 0;
    ASSERT_EQ(launch_on(s, allocate_copy_free, out), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(*out, 42);
    cudaFree(out);
  }
  cudaStreamDestroy(created);
}

// The debugging switch: every launch is done when it returns, so the missing wait of the first
// test no longer shows.
TEST(RuntimeStreams, SynchronousLaunchesFinishBeforeTheCallReturns) {
  RAVUZAV_REQUIRE_DEVICE();
  shared_ints m;
  ASSERT_NE(m.dev, nullptr);
  ravuzav::hostrt::set_synchronous_launches(true);
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
  m.open();  // a held launch would hold the host here
  ASSERT_EQ(launch_on(a, store, m.value(), 4), cudaSuccess);
  ASSERT_EQ(launch_on(b, load_into, m.value(), m.seen()), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(a), cudaSuccess);
  EXPECT_EQ(m.seen_value(), 4);
  ASSERT_EQ(launch_on(0, store, m.value(), 5), cudaSuccess);
  EXPECT_EQ(__atomic_load_n(&m.host[1], __ATOMIC_SEQ_CST), 5);
  ravuzav::hostrt::set_synchronous_launches(false);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
}

// A fault of work queued on a stream, the legacy one included, is the issuing thread's, at its
// next synchronisation.
TEST(RuntimeStreams, AQueuedKernelsFaultReachesTheIssuingThreadsNextSynchronisation) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaStream_t created;
  ASSERT_EQ(cudaStreamCreateWithFlags(&created, cudaStreamNonBlocking), cudaSuccess);
  for (cudaStream_t s : {created, cudaStreamLegacy}) {
    int not_device_memory = 0;
    ASSERT_EQ(launch_on(s, store, &not_device_memory, 1), cudaSuccess);
    cudaError_t elsewhere = cudaErrorUnknown;
    std::thread([&] { elsewhere = cudaDeviceSynchronize(); }).join();
    EXPECT_EQ(elsewhere, cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    cudaGetLastError();
  }
  cudaStreamDestroy(created);
}

__global__ void trap_kernel() {
  __trap();
}

void keep_status(cudaStream_t, cudaError_t status, void* p) {
  static_cast<std::vector<cudaError_t>*>(p)->push_back(status);
}

// A callback is handed the stream's error: a fault of earlier work on it, until the stream is
// synchronised; another stream's fault is not its own.
TEST(RuntimeStreams, ACallbackSeesTheFaultOfEarlierWorkOnItsStream) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaStream_t created, other;
  ASSERT_EQ(cudaStreamCreate(&created), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking), cudaSuccess);
  int* ok = nullptr;
  ASSERT_EQ(cudaMalloc(&ok, sizeof(int)), cudaSuccess);
  struct Case {
    cudaStream_t stream;
    bool device_wide;  // synchronised with cudaDeviceSynchronize, else the stream's own call
    bool bad_pointer;  // the fault: an argument in no allocation, else a trap in the kernel
  };
  const Case cases[] = {{created, false, false},
                        {cudaStreamLegacy, true, false},
                        {created, true, true},
                        {cudaStreamLegacy, false, true}};
  for (const Case& c : cases) {
    const cudaStream_t s = c.stream;
    const cudaError_t want = c.bad_pointer ? cudaErrorIllegalAddress : cudaErrorLaunchFailure;
    int not_device_memory = 0;
    std::vector<cudaError_t> statuses, others;
    ASSERT_EQ(cudaStreamAddCallback(s, keep_status, &statuses, 0), cudaSuccess);
    ASSERT_EQ(
        c.bad_pointer ? launch_on(s, store, &not_device_memory, 1) : launch_on(s, trap_kernel),
        cudaSuccess);
    ASSERT_EQ(cudaStreamAddCallback(s, keep_status, &statuses, 0), cudaSuccess);
    ASSERT_EQ(launch_on(s, store, ok, 1), cudaSuccess);
    ASSERT_EQ(cudaStreamAddCallback(s, keep_status, &statuses, 0), cudaSuccess);
    ASSERT_EQ(cudaStreamAddCallback(other, keep_status, &others, 0), cudaSuccess);
    EXPECT_EQ(c.device_wide ? cudaDeviceSynchronize() : cudaStreamSynchronize(s), want);
    ASSERT_EQ(cudaStreamAddCallback(s, keep_status, &statuses, 0), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(statuses, (std::vector<cudaError_t>{cudaSuccess, want, want, cudaSuccess}));
    EXPECT_EQ(others, std::vector<cudaError_t>{cudaSuccess});
    cudaGetLastError();
  }
  cudaFree(ok);
  cudaStreamDestroy(created);
  cudaStreamDestroy(other);
}

void set_flag(void* p) {
  static_cast<std::atomic<bool>*>(p)->store(true);
}

// A reset with work still queued on the legacy stream lets it finish before anything goes.
TEST(RuntimeStreams, AResetWaitsForQueuedLegacyWork) {
  RAVUZAV_REQUIRE_DEVICE();
  shared_ints m;
  ASSERT_NE(m.dev, nullptr);
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, sizeof(int)), cudaSuccess);
  std::atomic<bool> ran{false}, resetting{false};
  ASSERT_EQ(launch_on(0, gated_store, m.gate(), out, 3), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(0, set_flag, &ran), cudaSuccess);
  std::thread opener([&] {
    while (!resetting)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m.open();
  });
  EXPECT_FALSE(ran);
  resetting = true;
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  opener.join();
  EXPECT_TRUE(ran);
  m.host = nullptr;  // the reset freed it
}
#endif

}  // namespace
