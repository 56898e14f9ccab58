#pragma once

#include <type_traits>

#include "ravuzav/constants.hpp"

namespace ravuzav {

/// Results of the curarray transfer routines: 1 on success, a negative code per kind of failure.
enum curarray_result : int {
  curarray_ok = 1,
  curarray_null_record = -1,
  curarray_no_mirror = -2,           // push or pull before a send
  curarray_device_unavailable = -3,  // the current or the record's GPU could not be selected
  curarray_device_alloc_failed = -4,
  curarray_host_alloc_failed = -5,
  curarray_copy_to_device_failed = -6,
  curarray_copy_from_device_failed = -7,
  curarray_mirror_lost =
      -8,  // the device tables could not be rewritten, so the mirror was released
};

/// A ragged array of arrays with a two-way device mirror on the GPU that was current at send time.
/// For every array j, hostarrays[j] is null exactly when lengths[j] is 0. Without a mirror every
/// devarrays entry is null. The device record is a raw copy of a host staging record, so the
/// layout is the same on both sides. Copying is deleted: two records would own one mirror.
/// The library builds it for T = int, float and double.
template <class T>
struct curarray {
  static_assert(std::is_same<T, int>::value || std::is_same<T, float>::value ||
                    std::is_same<T, double>::value,
                "curarray<T> is built for T = int, float or double only");

  int device;
  curarray<T>* devptr;
  int count;
  int* lengths;
  T** hostarrays;
  T** devarrays;

  __host__ __device__ curarray()
      : device(-1),
        devptr(nullptr),
        count(0),
        lengths(nullptr),
        hostarrays(nullptr),
        devarrays(nullptr) {}

  __host__ __device__ ~curarray() {
#if defined(__CUDA_ARCH__)
    // A record in device memory names device tables it does not own.
    device = -1;
    devptr = nullptr;
    count = 0;
    lengths = nullptr;
    hostarrays = nullptr;
    devarrays = nullptr;
#else
    release();
#endif
  }

  curarray(const curarray&) = delete;
  curarray& operator=(const curarray&) = delete;

  /// Sets the number of arrays, keeping the leading ones; a count below 0 counts as 0. A change
  /// of count releases the mirror first. If the new tables cannot be allocated, or the mirror
  /// cannot be released, the record is left as it was.
  void resize(int n);

  /// Resizes the host block of array j, keeping its leading elements and zero-filling the rest.
  /// An index outside [0, count) is ignored, a count below 0 counts as 0, and if the new block
  /// cannot be allocated the array is left as it was.
  void resize_array(int j, int n);

 private:
  void release();
};

/// Creates the mirror on the calling thread's current GPU, releasing an existing one first. On
/// failure everything allocated is released again and the record has no mirror.
template <class T>
int curarray_device_send(curarray<T>* c);

/// Brings the mirror up to date with the host record, reallocating the device blocks whose
/// length or address changed. A failure keeps the device tables naming only live blocks.
template <class T>
int curarray_push(curarray<T>* c);

/// Brings the host record up to date with the mirror, adopting blocks and lengths device code
/// wrote into the device tables. The host count is never taken from the device.
///
/// A block that a kernel installs in devarrays for a pull to adopt must be device global memory
/// from cudaMalloc (allocated by the host, handed to the kernel), never one from malloc in device
/// code: the runtime can neither copy a device-heap block to the host nor free it later. The
/// block it replaces is the kernel's caller's to free; the record forgets it.
template <class T>
int curarray_pull(curarray<T>* c);

/// Releases the mirror; a record without one is left alone. If the device record cannot be read
/// the mirror is kept, so that a later call can release it.
template <class T>
int curarray_device_delete(curarray<T>* c);

/// Writes every element's index into it, one array per thread in a grid-stride loop.
__global__ void test_kelcurarray1_kf1(curarray<int>* r);

void test_kelcurarray1();

}  // namespace ravuzav
