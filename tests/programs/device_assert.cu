// A kernel whose assert fails in one thread: the launch must end with cudaErrorAssert at the
// next synchronisation, and the program must live on to say so. A launch whose asserts all
// hold must succeed first.

#undef NDEBUG  // the assert is the point of the program in every build type
#include <cassert>
#include <vector>

#include "program_check.cuh"

__global__ void all_positive(const int* v, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) assert(v[i] > 0);
}

int main() {
  require_device("device_assert");
  mismatches bad{"device_assert"};
  const int n = 4096;
  std::vector<int> host(n, 1);
  int* v;
  CHECK(cudaMalloc(&v, n * sizeof(int)));
  CHECK(cudaMemcpy(v, host.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  all_positive<<<n / 128, 128>>>(v, n);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());

  const int bad_index = 2777;  // block 21, thread 89
  host[bad_index] = -1;
  CHECK(cudaMemcpy(v, host.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  all_positive<<<n / 128, 128>>>(v, n);
  const cudaError_t launched = cudaGetLastError();
  bad.expect(launched == cudaSuccess || launched == cudaErrorAssert,
             "the launch itself reported %s", cudaGetErrorName(launched));
  const cudaError_t synced = cudaDeviceSynchronize();
  bad.expect(synced == cudaErrorAssert, "synchronising after the failed assert gave %s (%s)",
             cudaGetErrorName(synced), cudaGetErrorString(synced));
  // A GPU's context is lost after a failed assert, so nothing more is asked of this device.
  std::printf("device_assert: the process lives on after %s\n", cudaGetErrorName(synced));
  return bad.finish();
}
