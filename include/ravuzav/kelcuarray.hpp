#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "ravuzav/constants.hpp"

namespace ravuzav {

/// A counted array usable on host and device, mirrored to the device with
/// _device_send_overwrite and copied back with _device_pull_overwrite.
/// The record is raw-copied between host and device, so its layout is the same on both sides,
/// and so are its elements: T must be trivially copyable (int, float, double, cuvect3,
/// cmp::cucomp128, ...).
///
/// A mirrored record is read-only in kernels (its elements may be written, and copied back):
/// never move, assign or destroy it in device code. Its block comes from cudaMalloc, and device
/// code that released it would hand that block to the device heap's free. Records a kernel builds
/// for itself own device-heap blocks and release them there.
/// Copying is deleted (two records would free one block twice); moving transfers the block.
template <class T>
struct cuarray {
  static_assert(std::is_trivially_copyable<T>::value,
                "cuarray<T> needs a trivially copyable T (int, float, double, cuvect3, "
                "cmp::cucomp128, or any record of such fields): its elements are copied between "
                "host and device as raw bytes");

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

  /// Keeps the leading elements and sets the rest to T() (zero for the arithmetic types). A
  /// count of zero or less leaves the empty record; if the new block cannot be allocated the
  /// record is left as it was.
  void resize(int n);

  /// Builds a fresh mirror of this record; *dptr then holds the device record's address.
  /// Returns 1 on success, or for the step that failed:
  ///  -1  allocating the device record (a record with elements);
  ///  -2  allocating the device block: the device record is released, *dptr is null;
  ///  -3  copying the record (released, *dptr null) or the elements (the mirror stays, its
  ///      elements unwritten) to the device;
  ///  -4  allocating or writing the device record of an empty mirror (*dptr null);
  ///  -5  the mirror already in *dptr could not be released; it is left as it was;
  ///  -6  dptr is null.
  /// The host record is never changed.
  int _device_send_overwrite(cuarray<T>** dptr) const;

  /// The reverse of the send: this record takes the length and the elements of the mirror *dptr
  /// names, as kernels left them. An empty mirror (a length of zero or less, or a null block)
  /// empties the record. The host block is kept when the length is unchanged and replaced
  /// otherwise. The mirror is not changed. Returns 1 on success, or for the step that failed:
  ///  -1  there is no mirror: dptr or *dptr is null;
  ///  -2  reading the device record;
  ///  -3  allocating a host block of the mirror's length;
  ///  -4  copying the elements back; a replaced block is dropped again, a kept one may hold
  ///      part of the mirror's elements.
  /// The record is left as it was after -1, -2 and -3, and keeps its length after -4.
  int _device_pull_overwrite(cuarray<T>** dptr);

  /// Releases the mirror *dptr names and sets *dptr to null; does nothing for a null dptr or
  /// *dptr. If the device record cannot be read, nothing is released and *dptr keeps the mirror.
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

namespace detail {

// A host record that holds a device record's fields. It never owns what it names, so it is
// emptied before its destructor can release anything.
template <class T>
struct cuarray_staging {
  cuarray<T> rec;
  ~cuarray_staging() {
    rec.length = 0;
    rec.data = nullptr;
  }
};

template <class T>
T* new_cuarray_block(int n) {
  static_assert(std::is_default_constructible<T>::value,
                "cuarray<T>::resize and _device_pull_overwrite need a default-constructible T");
  return new (std::nothrow) T[n]();
}

template <class T>
std::size_t cuarray_bytes(int n) {
  return static_cast<std::size_t>(n) * sizeof(T);
}

}  // namespace detail

template <class T>
void cuarray<T>::resize(int n) {
  if (n <= 0) {
    release();
    return;
  }
  T* block = detail::new_cuarray_block<T>(n);
  if (block == nullptr) return;
  if (data != nullptr && length > 0) {
    const int kept = length < n ? length : n;
    std::memcpy(static_cast<void*>(block), data, detail::cuarray_bytes<T>(kept));
  }
  release();
  data = block;
  length = n;
}

template <class T>
int cuarray<T>::_device_send_overwrite(cuarray<T>** dptr) const {
  if (dptr == nullptr) return -6;
  if (*dptr != nullptr) device_delete(dptr);
  if (*dptr != nullptr) return -5;
  detail::cuarray_staging<T> staged;

  if (length >= 0 && data != nullptr) {
    if (cudaMalloc(reinterpret_cast<void**>(dptr), sizeof(cuarray<T>)) != cudaSuccess) {
      *dptr = nullptr;
      return -1;
    }
    T* block = nullptr;
    const std::size_t bytes = detail::cuarray_bytes<T>(length);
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
int cuarray<T>::_device_pull_overwrite(cuarray<T>** dptr) {
  if (dptr == nullptr || *dptr == nullptr) return -1;
  detail::cuarray_staging<T> staged;
  if (cudaMemcpy(&staged.rec, *dptr, sizeof(cuarray<T>), cudaMemcpyDeviceToHost) != cudaSuccess)
    return -2;
  // Read the way the send writes it: a negative length or a null block is an empty mirror.
  const int n = staged.rec.data != nullptr && staged.rec.length > 0 ? staged.rec.length : 0;
  if (n == 0) {
    release();
    return 1;
  }
  const std::size_t bytes = detail::cuarray_bytes<T>(n);
  if (data != nullptr && length == n) {
    const cudaError_t copied = cudaMemcpy(data, staged.rec.data, bytes, cudaMemcpyDeviceToHost);
    return copied == cudaSuccess ? 1 : -4;
  }
  T* block = detail::new_cuarray_block<T>(n);
  if (block == nullptr) return -3;
  if (cudaMemcpy(block, staged.rec.data, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
    delete[] block;
    return -4;
  }
  release();
  data = block;
  length = n;
  return 1;
}

template <class T>
void cuarray<T>::device_delete(cuarray<T>** dptr) const {
  if (dptr == nullptr || *dptr == nullptr) return;
  detail::cuarray_staging<T> staged;
  // The block's address lives only in the device record; freeing the record without it would
  // lose the block for good, so the mirror is kept for a later call.
  if (cudaMemcpy(&staged.rec, *dptr, sizeof(cuarray<T>), cudaMemcpyDeviceToHost) != cudaSuccess)
    return;
  if (staged.rec.data != nullptr) cudaFree(staged.rec.data);
  cudaFree(*dptr);
  *dptr = nullptr;
}

// The library's own element types are compiled once, in the library.
extern template struct cuarray<float>;
extern template struct cuarray<int>;

/// Sums a mirrored array in index order on one device thread.
__global__ void test_cuarray_sum_kf(cuarray<float>* a, float* out);

/// Sends q, sums it on the device and returns the device's sum.
float test_cuarray_sum(cuarray<float>* q);

void test_cuarray();

}  // namespace ravuzav
