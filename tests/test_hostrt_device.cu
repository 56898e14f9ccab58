// Device-side calls whose effects only the CPU runtime can show without a GPU: a trap ends the
// launch as a failed one and the process lives on; the clock a kernel reads is its thread's
// device clock, while host code keeps the C library's.

#include <ctime>

#include "support/support.hpp"

namespace {

__global__ void trap_kf(int* reached, int trapping_block) {
  if (blockIdx.x == static_cast<unsigned>(trapping_block) && threadIdx.x == 3) __trap();
  __syncthreads();
  atomicAdd(reached, 1);
}
__global__ void breakpoint_kf() {
  __brkpt();
}

TEST(DeviceTrap, EndsTheLaunchWithALaunchFailure) {
  int* reached = nullptr;
  ASSERT_EQ(cudaMalloc(&reached, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(reached, 0, sizeof(int)), cudaSuccess);
  ravuzav::launch(trap_kf, 4, 32, reached, 2);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  int got = -1;
  cudaMemcpy(&got, reached, sizeof got, cudaMemcpyDeviceToHost);
  // The trapping block stops at its barrier; the others may finish.
  EXPECT_LE(got, 3 * 32);
  EXPECT_EQ(got % 32, 0);
  // Without a debugger attached, a breakpoint fails the launch the same way.
  ravuzav::launch(breakpoint_kf, 1, 1);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  cudaGetLastError();
  // The runtime goes on: the next launch runs.
  ASSERT_EQ(cudaMemset(reached, 0, sizeof(int)), cudaSuccess);
  ravuzav::launch(trap_kf, 2, 32, reached, -1);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cudaMemcpy(&got, reached, sizeof got, cudaMemcpyDeviceToHost);
  EXPECT_EQ(got, 64);
  cudaFree(reached);
}

__global__ void device_clock_kf(long long* out) {
  const clock_t a = __ravuzav_clock();
  __nanosleep(100000);
  const clock_t b = __ravuzav_clock();
  out[0] = static_cast<long long>(a);
  out[1] = static_cast<long long>(b);
  out[2] = clock64();
  out[3] = static_cast<long long>(__globaltimer());
}

TEST(DeviceClocks, KernelClockIsTheDeviceClockAndHostClockTheCLibrarys) {
  long long* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, 4 * sizeof(long long)), cudaSuccess);
  ravuzav::launch(device_clock_kf, 1, 1, out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  long long got[4];
  cudaMemcpy(got, out, sizeof got, cudaMemcpyDeviceToHost);
  cudaFree(out);
  // A sleep costs a process almost no processor time, so the C library's clock would barely
  // move; the device clock moves by the wall time slept.
  EXPECT_GE(got[1] - got[0], 100000);
  EXPECT_LE(got[0], got[2]);
  // The global timer counts the same nanoseconds.
  EXPECT_LE(got[2], got[3]);
  EXPECT_LT(got[3] - got[2], 1000000000ll);
  const clock_t host = __ravuzav_clock();
  const clock_t c = std::clock();
  EXPECT_LE(host, c);
  EXPECT_LT(c - host, CLOCKS_PER_SEC);
}

}  // namespace
