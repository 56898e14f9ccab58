// A program built with the per-thread default stream (nvcc's `--default-stream per-thread`,
// CUDA_API_PER_THREAD_DEFAULT_STREAM): stream 0 is each host thread's own stream, so one
// thread's held work holds up neither another thread's launches nor its copies.

#include <atomic>
#include <thread>

#include "support/support.hpp"

namespace {

__global__ void gated_store(int* gate, int* out, int v) {
  while (atomicAdd(gate, 0) == 0) {
  }
  atomicExch(out, v);
}

__global__ void load_into(int* from, int* seen) {
  *seen = atomicAdd(from, 0);
}

template <class... P, class... A>
cudaError_t launch_on_null_stream(void (*kernel)(P...), A... args) {
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(1);
  config.blockDim = dim3(1);
  config.stream = 0;
  return cudaLaunchKernelEx(&config, kernel, args...);
}

TEST(PerThreadDefaultStream, TheNullStreamOfOneThreadDoesNotWaitForAnothers) {
  RAVUZAV_REQUIRE_DEVICE();
#if !defined(RAVUZAV_BACKEND_CUDA)
  EXPECT_TRUE(ravuzav::hostrt::per_thread_default_stream());
#endif
  int* host = nullptr;
  ASSERT_EQ(cudaHostAlloc(&host, 3 * sizeof(int), cudaHostAllocMapped), cudaSuccess);
  host[0] = host[1] = host[2] = 0;
  int* dev = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&dev, host, 0), cudaSuccess);
  int* copy_source = nullptr;
  ASSERT_EQ(cudaMalloc(&copy_source, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(copy_source, 0x11, sizeof(int)), cudaSuccess);
  int device = 0;
  cudaGetDevice(&device);
  std::atomic<bool> issued{false};
  cudaError_t launched = cudaErrorUnknown, synced = cudaErrorUnknown;
  std::thread writer([&] {
    cudaSetDevice(device);
    launched = launch_on_null_stream(gated_store, dev, dev + 1, 5);
    issued = true;
    synced = cudaStreamSynchronize(0);
  });
  while (!issued)
    std::this_thread::yield();
  ASSERT_EQ(launch_on_null_stream(load_into, dev + 1, dev + 2), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess);
  EXPECT_EQ(__atomic_load_n(&host[2], __ATOMIC_SEQ_CST), 0);
  int copied = 0;
  EXPECT_EQ(cudaMemcpy(&copied, copy_source, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(copied, 0x11111111);
  __atomic_store_n(&host[0], 1, __ATOMIC_SEQ_CST);
  writer.join();
  EXPECT_EQ(launched, cudaSuccess);
  EXPECT_EQ(synced, cudaSuccess);
  EXPECT_EQ(__atomic_load_n(&host[1], __ATOMIC_SEQ_CST), 5);
  cudaFree(copy_source);
  cudaFreeHost(host);
}

}  // namespace
