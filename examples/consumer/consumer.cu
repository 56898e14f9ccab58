// Each thread draws from its own stream, builds a vector and a complex value from the draw, and
// stores a magnitude; the host then sums the buffer on the device.

#include <cmath>
#include <cstdio>
#include <vector>

#include "ravuzav/ravuzav.hpp"

namespace {

__host__ __device__ float magnitude_of_draw(int stream) {
  int seed = stream + 1;
  const float u = ravuzav::dpr32_randf(&seed);
  const ravuzav::cuvect3f v(u, 2.0f * u, 2.0f * u);  // length 3u
  const ravuzav::cmp::cucomp64 z = ravuzav::cmp::dtocomp64(ravuzav::cuvect3f_norm(v), 4.0f * u);
  return ravuzav::cmp::abs(z);  // 5u
}

__global__ void draw_magnitudes(float* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    out[i] = magnitude_of_draw(i);
}

}  // namespace

int main() {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
    std::printf("consumer: no CUDA device\n");
    return 0;
  }
  const int n = 100000;
  float* d = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&d), n * sizeof(float));
  ravuzav::launch(draw_magnitudes, ravuzav::kelcu_defnblocks, ravuzav::kelcu_defnthreads, d, n);
  cudaDeviceSynchronize();
  if (ravuzav::cuda_errortrap("consumer: draw_magnitudes")) return 1;
  const float device_sum = ravuzav::dbuff_sum(d, n);
  cudaFree(d);

  double host_sum = 0;
  for (int i = 0; i < n; ++i)
    host_sum += magnitude_of_draw(i);
  // The device sums in its own order and may fuse multiply-adds; a relative 1e-4 covers both.
  const bool agree = std::fabs(device_sum - host_sum) <= 1e-4 * host_sum;
  std::printf("consumer: device sum %.6g, host sum %.6g: %s\n", device_sum, host_sum,
              agree ? "agree" : "DISAGREE");
  return agree ? 0 : 1;
}
