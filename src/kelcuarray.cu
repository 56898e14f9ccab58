#include <cstdio>
#include <new>

#include "ravuzav/kelcuarray.hpp"

namespace ravuzav {
namespace {

// A host record that holds a device record's fields. It never owns what it names, so it is
// emptied before its destructor can release anything.
template <class T>
struct staging_record {
  cuarray<T> rec;
  ~staging_record() {
    rec.length = 0;
    rec.data = nullptr;
  }
};

}  // namespace

template <class T>
void cuarray<T>::resize(int n) {
  if (n <= 0) {
    release();
    return;
  }
  T* block = new (std::nothrow) T[n];
  if (block == nullptr) return;
  int kept = 0;
  if (data != nullptr && length > 0) {
    kept = length < n ? length : n;
    for (int i = 0; i < kept; ++i)
      block[i] = data[i];
  }
  for (int i = kept; i < n; ++i)
    block[i] = T(0);
  release();
  data = block;
  length = n;
}

template <class T>
int cuarray<T>::_device_send_overwrite(cuarray<T>** dptr) const {
  if (*dptr != nullptr) device_delete(dptr);
  if (*dptr != nullptr) return -5;
  staging_record<T> staged;

  if (length >= 0 && data != nullptr) {
    if (cudaMalloc(reinterpret_cast<void**>(dptr), sizeof(cuarray<T>)) != cudaSuccess) {
      *dptr = nullptr;
      return -1;
    }
    T* block = nullptr;
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(T);
    if (cudaMalloc(reinterpret_cast<void**>(&block), bytes) != cudaSuccess) {
      // The record was never written, so it must not outlive this call: a later
      // device_delete would read an undefined block address from it.
      cudaFree(*dptr);
      *dptr = nullptr;
      return -2;
    }
    staged.rec.length = length;
    staged.rec.data = block;
    if (cudaMemcpy(*dptr, &staged.rec, sizeof(cuarray<T>), cudaMemcpyHostToDevice) != cudaSuccess) {
      // Same hazard as above: an unwritten record cannot be released safely later.
      cudaFree(block);
      cudaFree(*dptr);
      *dptr = nullptr;
      return -3;
    }
    if (cudaMemcpy(block, data, bytes, cudaMemcpyHostToDevice) != cudaSuccess) return -3;
    return 1;
  }

  if (cudaMalloc(reinterpret_cast<void**>(dptr), sizeof(cuarray<T>)) != cudaSuccess) {
    *dptr = nullptr;
    return -4;
  }
  if (cudaMemcpy(*dptr, &staged.rec, sizeof(cuarray<T>), cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaFree(*dptr);
    *dptr = nullptr;
    return -4;
  }
  return 1;
}

template <class T>
void cuarray<T>::device_delete(cuarray<T>** dptr) const {
  if (*dptr == nullptr) return;
  staging_record<T> staged;
  // The block's address lives only in the device record; freeing the record without it would
  // lose the block for good, so the mirror is kept for a later call.
  if (cudaMemcpy(&staged.rec, *dptr, sizeof(cuarray<T>), cudaMemcpyDeviceToHost) != cudaSuccess)
    return;
  if (staged.rec.data != nullptr) cudaFree(staged.rec.data);
  cudaFree(*dptr);
  *dptr = nullptr;
}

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
