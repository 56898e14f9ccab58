#pragma once

#include "ravuzav/constants.hpp"

namespace ravuzav {

/// A counted array usable on host and device, and mirrored to the device as a one-way snapshot.
/// The record is raw-copied between host and device, so its layout is the same on both sides.
///
/// A mirrored record and its elements are read-only in kernels: take it by const pointer and
/// never move, assign or destroy it in device code. Its block comes from cudaMalloc, and device
/// code that released it would hand that block to the device heap's free. Records a kernel builds
/// for itself own device-heap blocks and release them there.
/// Copying is deleted (two records would free one block twice); moving transfers the block.
template <class T>
struct cuarray {
  int length;
  T* data;

  __host__ __device__ cuarray() : length(0), data(nullptr) {}
  __host__ __device__ ~cuarray() { release(); }

  cuarray(const cuarray&) = delete;
  cuarray& operator=(const cuarray&) = delete;
  __host__ __device__ cuarray(cuarray&& other) noexcept : length(other.length), data(other.data) {
    other.length = 0;
    other.data = nullptr;
  }
  __host__ __device__ cuarray& operator=(cuarray&& other) noexcept {
    if (this != &other) {
      release();
      length = other.length;
      data = other.data;
      other.length = 0;
      other.data = nullptr;
    }
    return *this;
  }

  /// Keeps the leading elements and zero-fills the rest. A count of zero or less leaves the
  /// empty record; if the new block cannot be allocated the record is left as it was.
  void resize(int n);

  /// Builds a fresh mirror of this record; *dptr then holds the device record's address.
  /// Returns 1 on success, or -1 .. -4 for the step that failed (see kelcuarray.cu), or -5 when
  /// the mirror already in *dptr could not be released; it is then left as it was.
  int _device_send_overwrite(cuarray<T>** dptr) const;

  /// Releases the mirror *dptr names and sets *dptr to null; does nothing for a null *dptr. If
  /// the device record cannot be read, nothing is released and *dptr keeps the mirror.
  void device_delete(cuarray<T>** dptr) const;

 private:
  __host__ __device__ void release() {
    if (data != nullptr) {
#if defined(__CUDA_ARCH__)
      free(data);  // a record built in device code owns a block of the device heap
#else
      delete[] data;
#endif
      data = nullptr;
    }
    length = 0;
  }
};

extern template struct cuarray<float>;
extern template struct cuarray<int>;

/// Sums a mirrored array in index order on one device thread.
__global__ void test_cuarray_sum_kf(cuarray<float>* a, float* out);

/// Sends q, sums it on the device and returns the device's sum.
float test_cuarray_sum(cuarray<float>* q);

void test_cuarray();

}  // namespace ravuzav
