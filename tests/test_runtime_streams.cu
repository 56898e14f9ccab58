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

// The legacy stream waits for blocking streams and they for it; a non-blocking stream is
// ordered with neither. The gate is opened from another thread, since on the host backend a
// launch on the legacy stream returns only once its work is done.
TEST(RuntimeStreams, TheLegacyStreamWaitsForBlockingStreamsOnly) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    const char* what;
    unsigned first_flags;   // the gated writer's stream; ~0u: the legacy stream
    unsigned second_flags;  // the reader's stream; ~0u: the legacy stream
    int want_seen;
  };
  constexpr unsigned legacy = ~0u;
  const Case cases[] = {
      {"blocking, then legacy", cudaStreamDefault, legacy, 7},
      {"non-blocking, then legacy", cudaStreamNonBlocking, legacy, 0},
      {"legacy, then blocking", legacy, cudaStreamDefault, 7},
  };
  for (const Case& c : cases) {
    shared_ints m;
    ASSERT_NE(m.dev, nullptr);
    cudaStream_t first = cudaStreamLegacy, second = cudaStreamLegacy;
    if (c.first_flags != legacy) {
      ASSERT_EQ(cudaStreamCreateWithFlags(&first, c.first_flags), cudaSuccess);
    }
    if (c.second_flags != legacy) {
      ASSERT_EQ(cudaStreamCreateWithFlags(&second, c.second_flags), cudaSuccess);
    }
    std::atomic<bool> opened{false};
    std::thread opener;
    const bool legacy_after_nonblocking = c.want_seen == 0;
    if (!legacy_after_nonblocking) {
      opener = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        opened = true;
        m.open();
      });
    }
    ASSERT_EQ(launch_on(first, gated_store, m.gate(), m.value(), 7), cudaSuccess);
    ASSERT_EQ(launch_on(second, load_into, m.value(), m.seen()), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(second), cudaSuccess);
    EXPECT_EQ(m.seen_value(), c.want_seen) << c.what;
    if (legacy_after_nonblocking) m.open();
    if (opener.joinable()) opener.join();
    EXPECT_EQ(cudaStreamSynchronize(first), cudaSuccess);
    EXPECT_TRUE(legacy_after_nonblocking || opened) << c.what;
    if (first != cudaStreamLegacy) cudaStreamDestroy(first);
    if (second != cudaStreamLegacy) cudaStreamDestroy(second);
  }
}

struct callback_log {
  int* value = nullptr;
  std::vector<int> seen;  // the value each callback saw, in the order they ran
};

void log_value(void* p) {
  auto* log = static_cast<callback_log*>(p);
  log->seen.push_back(__atomic_load_n(log->value, __ATOMIC_SEQ_CST));
}

void log_value_callback(cudaStream_t, cudaError_t status, void* p) {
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
  ravuzav::hostrt::set_synchronous_launches(false);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
}

// A fault of work queued on a stream is the issuing thread's, at its next synchronisation.
TEST(RuntimeStreams, AQueuedKernelsFaultReachesTheIssuingThreadsNextSynchronisation) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  int not_device_memory = 0;
  ASSERT_EQ(launch_on(s, store, &not_device_memory, 1), cudaSuccess);
  cudaError_t elsewhere = cudaErrorUnknown;
  std::thread([&] { elsewhere = cudaDeviceSynchronize(); }).join();
  EXPECT_EQ(elsewhere, cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  cudaGetLastError();
  cudaStreamDestroy(s);
}
#endif

}  // namespace
