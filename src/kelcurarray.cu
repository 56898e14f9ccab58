#include <cstdio>
#include <memory>
#include <new>

#include "ravuzav/kelcu_cudafunctions.hpp"
#include "ravuzav/kelcurarray.hpp"

namespace ravuzav {
namespace {

// A host record that holds a device record's fields. It never owns what it names, so it is
// emptied before its destructor can release anything.
template <class T>
struct staging_record {
  curarray<T> rec;
  ~staging_record() {
    rec.device = -1;
    rec.devptr = nullptr;
    rec.count = 0;
    rec.lengths = nullptr;
    rec.hostarrays = nullptr;
    rec.devarrays = nullptr;
  }
};

// Makes a record's GPU current for the lifetime of the scope, then restores the caller's.
class device_scope {
 public:
  explicit device_scope(int device)
      : restore_(cudaGetDevice(&previous_) == cudaSuccess),
        entered_(restore_ && cudaSetDevice(device) == cudaSuccess) {}
  ~device_scope() {
    if (restore_) cudaSetDevice(previous_);
  }
  device_scope(const device_scope&) = delete;
  device_scope& operator=(const device_scope&) = delete;

  bool entered() const { return entered_; }

 private:
  int previous_ = 0;
  bool restore_;
  bool entered_;
};

template <class U>
std::size_t bytes(int n) {
  return static_cast<std::size_t>(n) * sizeof(U);
}

// A failed cudaMalloc need not leave the pointer null; make it so, so that it is never freed.
template <class U>
bool device_alloc(U** p, int n) {
  if (cudaMalloc(reinterpret_cast<void**>(p), bytes<U>(n)) == cudaSuccess) return true;
  *p = nullptr;
  return false;
}

template <class U>
bool to_device(U* dst, const U* src, int n) {
  return cudaMemcpy(dst, src, bytes<U>(n), cudaMemcpyHostToDevice) == cudaSuccess;
}

template <class U>
bool from_device(U* dst, const U* src, int n) {
  return cudaMemcpy(dst, src, bytes<U>(n), cudaMemcpyDeviceToHost) == cudaSuccess;
}

// The first failure decides a routine's result; later steps still run where they are safe.
void note_failure(int* result, int failure) {
  if (*result == curarray_ok) *result = failure;
}

// Frees the device blocks the host table names, the device tables the staged device record
// names, and the device record itself; the record is then without a mirror.
template <class T>
void release_mirror(curarray<T>* c, const curarray<T>& staged, curarray<T>* record) {
  for (int j = 0; j < c->count; ++j) {
    cudaFree(c->devarrays[j]);
    c->devarrays[j] = nullptr;
  }
  cudaFree(staged.devarrays);
  cudaFree(staged.lengths);
  cudaFree(record);
  c->device = -1;
  c->devptr = nullptr;
}

template <class T>
int push_on_device(curarray<T>* c) {
  staging_record<T> staged;
  if (!from_device(&staged.rec, c->devptr, 1)) return curarray_copy_from_device_failed;

  const int n = c->count;
  std::unique_ptr<T*[]> dev_blocks(new (std::nothrow) T*[n]);
  std::unique_ptr<int[]> dev_lengths(new (std::nothrow) int[n]);
  if (!dev_blocks || !dev_lengths) return curarray_host_alloc_failed;
  if (!from_device(dev_blocks.get(), staged.rec.devarrays, n) ||
      !from_device(dev_lengths.get(), staged.rec.lengths, n))
    return curarray_copy_from_device_failed;

  int result = curarray_ok;
  for (int j = 0; j < n; ++j) {
    if (c->lengths[j] != dev_lengths[j] || c->devarrays[j] != dev_blocks[j]) {
      cudaFree(dev_blocks[j]);
      c->devarrays[j] = nullptr;
      if (c->lengths[j] > 0 && !device_alloc(&c->devarrays[j], c->lengths[j]))
        note_failure(&result, curarray_device_alloc_failed);
      // The device length table must describe the block that exists, so a kernel never walks
      // a missing one; the next push retries the allocation.
      dev_lengths[j] = c->devarrays[j] != nullptr ? c->lengths[j] : 0;
    }
    if (c->lengths[j] > 0 && c->devarrays[j] != nullptr &&
        !to_device(c->devarrays[j], c->hostarrays[j], c->lengths[j]))
      note_failure(&result, curarray_copy_to_device_failed);
  }

  if (!to_device(staged.rec.lengths, dev_lengths.get(), n) ||
      !to_device(staged.rec.devarrays, c->devarrays, n)) {
    // The device tables may still name blocks freed above, so no kernel may see them again.
    release_mirror(c, staged.rec, c->devptr);
    return curarray_mirror_lost;
  }

  staged.rec.device = c->device;
  staged.rec.devptr = nullptr;
  staged.rec.count = c->count;
  staged.rec.hostarrays = nullptr;
  if (!to_device(c->devptr, &staged.rec, 1)) note_failure(&result, curarray_copy_to_device_failed);
  return result;
}

template <class T>
int pull_on_device(curarray<T>* c) {
  cuda_errortrap("dbg1");
  staging_record<T> staged;
  const bool have_record = from_device(&staged.rec, c->devptr, 1);

  const int n = c->count;
  std::unique_ptr<T*[]> dev_blocks(new (std::nothrow) T*[n]);
  std::unique_ptr<int[]> dev_lengths(new (std::nothrow) int[n]);
  cuda_errortrap("dbg2");
  if (!have_record) return curarray_copy_from_device_failed;
  if (!dev_blocks || !dev_lengths) return curarray_host_alloc_failed;
  const bool have_tables = from_device(dev_blocks.get(), staged.rec.devarrays, n) &&
                           from_device(dev_lengths.get(), staged.rec.lengths, n);
  cuda_errortrap("dbg3");
  if (!have_tables) return curarray_copy_from_device_failed;

  int result = curarray_ok;
  for (int j = 0; j < n; ++j) {
    c->devarrays[j] = dev_blocks[j];  // adopts a block device code put in place
    if (c->lengths[j] != dev_lengths[j]) {
      delete[] c->hostarrays[j];
      c->hostarrays[j] = nullptr;
      c->lengths[j] = 0;
      if (dev_lengths[j] <= 0) continue;
      // Zeroed, so the block holds defined values even when there is no device block to copy.
      c->hostarrays[j] = new (std::nothrow) T[dev_lengths[j]]();
      if (c->hostarrays[j] == nullptr) {
        note_failure(&result, curarray_host_alloc_failed);
        continue;
      }
      c->lengths[j] = dev_lengths[j];
    }
    if (c->hostarrays[j] != nullptr && c->devarrays[j] != nullptr) {
      if (!from_device(c->hostarrays[j], c->devarrays[j], c->lengths[j]))
        note_failure(&result, curarray_copy_from_device_failed);
      char label[50];
      std::snprintf(label, sizeof label, "%d dbg %d", j, c->lengths[j]);
      cuda_errortrap(label);
    }
  }
  return result;
}

}  // namespace

template <class T>
void curarray<T>::resize(int n) {
  if (n < 0) n = 0;
  if (n == count) return;
  std::unique_ptr<int[]> new_lengths;
  std::unique_ptr<T*[]> new_hostarrays;
  std::unique_ptr<T*[]> new_devarrays;
  if (n > 0) {
    new_lengths.reset(new (std::nothrow) int[n]);
    new_hostarrays.reset(new (std::nothrow) T*[n]);
    new_devarrays.reset(new (std::nothrow) T*[n]);
    if (!new_lengths || !new_hostarrays || !new_devarrays) return;
  }
  // The device tables are sized for the old count.
  if (devptr != nullptr && curarray_device_delete(this) != curarray_ok) return;

  const int kept = count < n ? count : n;
  for (int j = 0; j < n; ++j) {
    new_lengths[j] = j < kept ? lengths[j] : 0;
    new_hostarrays[j] = j < kept ? hostarrays[j] : nullptr;
    new_devarrays[j] = nullptr;
  }
  for (int j = kept; j < count; ++j)
    delete[] hostarrays[j];
  delete[] lengths;
  delete[] hostarrays;
  delete[] devarrays;
  count = n;
  lengths = new_lengths.release();
  hostarrays = new_hostarrays.release();
  devarrays = new_devarrays.release();
}

template <class T>
void curarray<T>::resize_array(int j, int n) {
  if (j < 0 || j >= count) return;
  if (n < 0) n = 0;
  if (lengths[j] == n) return;
  if (n == 0) {
    delete[] hostarrays[j];
    hostarrays[j] = nullptr;
    lengths[j] = 0;
    return;
  }
  T* block = new (std::nothrow) T[n];
  if (block == nullptr) return;
  const int kept = lengths[j] < n ? lengths[j] : n;
  for (int k = 0; k < kept; ++k)
    block[k] = hostarrays[j][k];
  for (int k = kept; k < n; ++k)
    block[k] = T(0);
  delete[] hostarrays[j];
  hostarrays[j] = block;
  lengths[j] = n;
}

template <class T>
void curarray<T>::release() {
  curarray_device_delete(this);
  for (int j = 0; j < count; ++j)
    delete[] hostarrays[j];
  delete[] lengths;
  delete[] hostarrays;
  delete[] devarrays;
  device = -1;
  devptr = nullptr;
  count = 0;
  lengths = nullptr;
  hostarrays = nullptr;
  devarrays = nullptr;
}

template <class T>
int curarray_device_send(curarray<T>* c) {
  if (c == nullptr) return curarray_null_record;
  if (c->devptr != nullptr) {
    const int released = curarray_device_delete(c);
    if (released != curarray_ok) return released;
  }
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) return curarray_device_unavailable;
  c->device = device;

  staging_record<T> staged;
  staged.rec.device = device;
  staged.rec.devptr = nullptr;
  staged.rec.count = c->count;
  staged.rec.hostarrays = nullptr;
  curarray<T>* record = nullptr;
  int result = curarray_ok;

  if (!device_alloc(&staged.rec.lengths, c->count))
    result = curarray_device_alloc_failed;
  else if (!to_device(staged.rec.lengths, c->lengths, c->count))
    result = curarray_copy_to_device_failed;

  for (int j = 0; result == curarray_ok && j < c->count; ++j) {
    cudaFree(c->devarrays[j]);
    c->devarrays[j] = nullptr;
    if (c->lengths[j] <= 0) continue;
    if (!device_alloc(&c->devarrays[j], c->lengths[j]))
      result = curarray_device_alloc_failed;
    else if (!to_device(c->devarrays[j], c->hostarrays[j], c->lengths[j]))
      result = curarray_copy_to_device_failed;
  }

  if (result == curarray_ok) {
    if (!device_alloc(&staged.rec.devarrays, c->count))
      result = curarray_device_alloc_failed;
    else if (!to_device(staged.rec.devarrays, c->devarrays, c->count))
      result = curarray_copy_to_device_failed;
  }

  if (result == curarray_ok) {
    if (!device_alloc(&record, 1))
      result = curarray_device_alloc_failed;
    else if (!to_device(record, &staged.rec, 1))
      result = curarray_copy_to_device_failed;
  }

  if (result != curarray_ok) {
    // A half-built mirror is unusable and nothing else would ever free it.
    release_mirror(c, staged.rec, record);
    return result;
  }
  c->devptr = record;
  return curarray_ok;
}

template <class T>
int curarray_push(curarray<T>* c) {
  if (c == nullptr) return curarray_null_record;
  if (c->devptr == nullptr) return curarray_no_mirror;
  const device_scope on_record_device(c->device);
  if (!on_record_device.entered()) return curarray_device_unavailable;
  const int result = push_on_device(c);
  cuda_errortrap("curarray_push cuda error:");
  return result;
}

template <class T>
int curarray_pull(curarray<T>* c) {
  if (c == nullptr) return curarray_null_record;
  if (c->devptr == nullptr) return curarray_no_mirror;
  const device_scope on_record_device(c->device);
  if (!on_record_device.entered()) return curarray_device_unavailable;
  return pull_on_device(c);
}

template <class T>
int curarray_device_delete(curarray<T>* c) {
  if (c == nullptr) return curarray_null_record;
  if (c->devptr == nullptr) return curarray_ok;
  const device_scope on_record_device(c->device);
  if (!on_record_device.entered()) return curarray_device_unavailable;
  // The device table addresses live only in the device record.
  staging_record<T> staged;
  if (!from_device(&staged.rec, c->devptr, 1)) return curarray_copy_from_device_failed;
  release_mirror(c, staged.rec, c->devptr);
  return curarray_ok;
}

#define RAVUZAV_INSTANTIATE_CURARRAY(T)               \
  template struct curarray<T>;                        \
  template int curarray_device_send<T>(curarray<T>*); \
  template int curarray_push<T>(curarray<T>*);        \
  template int curarray_pull<T>(curarray<T>*);        \
  template int curarray_device_delete<T>(curarray<T>*);
RAVUZAV_INSTANTIATE_CURARRAY(int)
RAVUZAV_INSTANTIATE_CURARRAY(float)
RAVUZAV_INSTANTIATE_CURARRAY(double)
#undef RAVUZAV_INSTANTIATE_CURARRAY

__global__ void test_kelcurarray1_kf1(curarray<int>* r) {
  const int stride = static_cast<int>(gridDim.x * blockDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < r->count; i += stride) {
    for (int k = 0; k < r->lengths[i]; ++k)
      r->devarrays[i][k] = k;
  }
}

void test_kelcurarray1() {
  std::printf("test_kelcurarray1:\n");
  curarray<int>* q = new (std::nothrow) curarray<int>();
  if (q == nullptr) return;
  cudaGetDevice(&q->device);
  q->resize(100);

  curarray_device_send(q);
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) std::printf("debug error trap 1: %s\n", cudaGetErrorString(err));

  for (int j = 0; j < 100; ++j)
    q->resize_array(j, 5);
  curarray_push(q);
  curarray_pull(q);
  cuda_errortrap("debug: error trap 2");
  for (int j = 0; j < 5; ++j)
    std::printf("array[%d], size %d\n", j, q->lengths[j]);

  for (int j = 0; j < 100; ++j) {
    q->resize_array(j, j % 5);
    cuda_errortrap("debug: error trap resize2");
  }
  curarray_push(q);
  curarray_pull(q);

  // A GPU would fault on a missing mirror; the CPU backend cannot, so none is launched on.
  if (q->devptr != nullptr) launch(test_kelcurarray1_kf1, 128, 1, q->devptr);
  cuda_errortrap("debug: error trap kf1");
  curarray_pull(q);
  cuda_errortrap("debug: error trap pull2");
  for (int j = 0; j < 5; ++j)
    std::printf("array[%d], size %d\n", j, q->lengths[j]);

  int previous = 0;
  cudaGetDevice(&previous);
  if (q->device >= 0) cudaSetDevice(q->device);
  delete q;
  cudaSetDevice(previous);
  cuda_errortrap("debug: error trap 3");
}

}  // namespace ravuzav
