#include <cstdio>

#include "ravuzav/kelcuarray.hpp"

namespace ravuzav {

template struct cuarray<float>;
template struct cuarray<int>;

__global__ void test_cuarray_sum_kf(cuarray<float>* a, float* out) {
  *out = 0.0f;
  for (int i = 0; i < a->length; ++i)
    *out = *out + a->data[i];
}

float test_cuarray_sum(cuarray<float>* q) {
  float result = 0.0f;
  cuarray<float>* dq = nullptr;
  float* dsum = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&dsum), sizeof(float));

  const int res = q->_device_send_overwrite(&dq);
  std::printf("error: res=%d\n", res);

  // A GPU would fault on a missing record or sum slot; the CPU backend cannot, so neither is
  // handed to the kernel, and the result stays 0 rather than reading an unwritten slot.
  const bool launched = dq != nullptr && dsum != nullptr;
  if (launched) launch(test_cuarray_sum_kf, 1, 1, dq, dsum);
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) std::printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(err));

  if (launched) cudaMemcpy(&result, dsum, sizeof(float), cudaMemcpyDeviceToHost);
  q->device_delete(&dq);
  // dq is the only handle on the mirror, so a release that could not read it gets one more try.
  if (dq != nullptr) q->device_delete(&dq);
  cudaFree(dsum);
  return result;
}

void test_cuarray() {
  cuarray<float> q1;
  q1.resize(100);
  for (int i = 0; i < 100; ++i)
    q1.data[i] = static_cast<float>(i);
  std::printf("q1.length=%d\n", q1.length);
  const float sum = test_cuarray_sum(&q1);
  std::printf("sum of array: %1.6g\n", static_cast<double>(sum));
}

}  // namespace ravuzav
