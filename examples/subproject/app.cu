// A user's translation unit: a kernel on the library's value types, launched through the library,
// and two things the library's own warning set would reject as errors (an unused parameter and
// an unused function), which a host project's build must accept.

#include <cstdio>

#include "ravuzav/ravuzav.hpp"

namespace {

__global__ void fill_norms(float* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    out[i] = ravuzav::cuvect3f_norm(ravuzav::cuvect3f(3.0f, 4.0f, 12.0f));  // 13
}

int legacy_callback(int unused_parameter) { return 0; }

}  // namespace

int main() {
  const int n = 1000;
  float* d = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&d), n * sizeof(float)) != cudaSuccess) {
    std::printf("app: no device memory\n");
    return 1;
  }
  ravuzav::launch(fill_norms, 4, 128, d, n);
  cudaDeviceSynchronize();
  const float sum = ravuzav::dbuff_sum(d, n);
  cudaFree(d);
  std::printf("app: sum of %d norms %.1f\n", n, sum);
  return sum == 13000.0f ? 0 : 1;
}
