// Returns from main while one stream's kernel spins forever and another stream's slower work
// still runs: that work runs to its end and says so on standard output, then the process ends
// with one line on standard error naming the kernel that never ends. run_exit_stuck.cmake
// checks both and the exit status.

#include <cstdio>

#include "ravuzav/platform.hpp"

namespace {

__global__ void spin_forever(const volatile int* flag) {
  while (*flag == 0) {
  }
}

// 64 blocks of 20 ms: longer than the exit's patience, but a block finishes every few ms.
__global__ void slow_blocks(int* done) {
  if (threadIdx.x == 0) {
    for (int i = 0; i < 20; ++i)
      __nanosleep(1000000);
    atomicAdd(done, 1);
  }
}

int* done = nullptr;

void report(void*) {
  std::printf("slow work done: %d blocks\n", *done);
  std::fflush(stdout);
}

cudaError_t launch_on(cudaStream_t s, void (*kernel)(const volatile int*), const int* flag) {
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(1);
  config.blockDim = dim3(1);
  config.stream = s;
  return cudaLaunchKernelEx(&config, kernel, static_cast<const volatile int*>(flag));
}

cudaError_t launch_on(cudaStream_t s, void (*kernel)(int*), int* out) {
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(64);
  config.blockDim = dim3(32);
  config.stream = s;
  return cudaLaunchKernelEx(&config, kernel, out);
}

}  // namespace

int main() {
  int* flag = nullptr;
  cudaStream_t spinning, slow;
  if (cudaMalloc(&flag, sizeof(int)) != cudaSuccess ||
      cudaMemset(flag, 0, sizeof(int)) != cudaSuccess ||
      cudaMallocManaged(&done, sizeof(int)) != cudaSuccess ||
      cudaStreamCreateWithFlags(&spinning, cudaStreamNonBlocking) != cudaSuccess ||
      cudaStreamCreateWithFlags(&slow, cudaStreamNonBlocking) != cudaSuccess) {
    std::printf("exit_stuck: setting up failed\n");
    return 2;
  }
  *done = 0;
  if (launch_on(spinning, spin_forever, flag) != cudaSuccess ||
      launch_on(slow, slow_blocks, done) != cudaSuccess ||
      cudaLaunchHostFunc(slow, report, nullptr) != cudaSuccess) {
    std::printf("exit_stuck: a launch failed\n");
    return 2;
  }
  return 0;
}
