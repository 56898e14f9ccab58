// CUDA's own header names, each found on both backends: a second rewritten file of the same
// program, including them in the order programs commonly do.

#include <cuda.h>
#include <cuda_profiler_api.h>
#include <cuda_runtime_api.h>
#include <device_launch_parameters.h>
#include <gtest/gtest.h>

#include "launch_kernels.cuh"
#include "support/support.hpp"

namespace {

__global__ void block_coordinates(int* out) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<int>(blockIdx.x * 10 + threadIdx.x);
}

TEST(HeaderNames, DeclareWhatTheirProgramsUse) {
  RAVUZAV_REQUIRE_DEVICE();
  CUstream stream = nullptr;  // the driver's name for the runtime's stream
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  CUdeviceptr address = 0;
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 6 * sizeof(int)), cudaSuccess);
  address = reinterpret_cast<CUdeviceptr>(d);
  block_coordinates<<<2, 3, 0, stream>>>(reinterpret_cast<int*>(address));
  add_one<<<1, 6, 0, stream>>>(d);  // from a header another rewritten file includes too
  int back[6] = {};
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaMemcpy(back, d, sizeof back, cudaMemcpyDeviceToHost);
  const int want[6] = {1, 2, 3, 11, 12, 13};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(back[i], want[i]) << i;
  cudaFree(d);
  cudaStreamDestroy(stream);
}

}  // namespace
