// A plain C++ file of the same program: not rewritten, but it sees the runtime's headers.

#include <cuda_runtime.h>

int plain_round_trip(int value) {
  int* d = nullptr;
  if (cudaMalloc(&d, sizeof(int)) != cudaSuccess) return -1;
  int back = 0;
  cudaMemcpy(d, &value, sizeof(int), cudaMemcpyHostToDevice);
  cudaMemcpy(&back, d, sizeof(int), cudaMemcpyDeviceToHost);
  cudaFree(d);
  return back;
}
