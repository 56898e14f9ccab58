// A user's program on the mirrors, written against the public header alone: the element types
// a user reaches for, a kernel that changes them, the copy back, and careless calls that must
// answer with a status instead of a crash. Exits 0 when everything holds, 1 on a failure, and
// 77 (skipped) after the careless calls when there is no device to run kernels on.

#include <cstdio>
#include <cstring>

#include "ravuzav/ravuzav.hpp"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (ok) return;
  std::printf("consumer_mirrors: FAILED: %s\n", what);
  ++failures;
}

template <class T>
__global__ void twice_kf(ravuzav::cuarray<T>* a) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < a->length; i += gridDim.x * blockDim.x)
    a->data[i] = a->data[i] + a->data[i];
}

template <class T>
__global__ void twice_ragged_kf(ravuzav::curarray<T>* r) {
  for (int j = blockIdx.x * blockDim.x + threadIdx.x; j < r->count; j += gridDim.x * blockDim.x)
    for (int k = 0; k < r->lengths[j]; ++k)
      r->devarrays[j][k] = r->devarrays[j][k] + r->devarrays[j][k];
}

template <class T>
void cuarray_round_trip(const char* what, T (*value)(int)) {
  const int n = 1000;
  ravuzav::cuarray<T> host;
  host.resize(n);
  for (int i = 0; i < n; ++i)
    host.data[i] = value(i);
  ravuzav::cuarray<T>* dev = nullptr;
  check(host._device_send_overwrite(&dev) == 1, what);
  ravuzav::launch(twice_kf<T>, 4, 64, dev);
  check(cudaDeviceSynchronize() == cudaSuccess, what);
  check(host._device_pull_overwrite(&dev) == 1, what);
  bool same = host.length == n;
  for (int i = 0; same && i < n; ++i) {
    const T want = value(i) + value(i);
    same = std::memcmp(&host.data[i], &want, sizeof(T)) == 0;
  }
  check(same, what);
  host.device_delete(&dev);
  check(dev == nullptr, what);
}

template <class T>
void curarray_round_trip(const char* what) {
  ravuzav::curarray<T> ragged;
  ragged.resize(5);
  for (int j = 0; j < ragged.count; ++j) {
    ragged.resize_array(j, 3 * j);
    for (int k = 0; k < ragged.lengths[j]; ++k)
      ragged.hostarrays[j][k] = static_cast<T>(0.1 * k + j);
  }
  check(ravuzav::curarray_device_send(&ragged) == ravuzav::curarray_ok, what);
  ravuzav::launch(twice_ragged_kf<T>, 1, 8, ragged.devptr);
  check(cudaDeviceSynchronize() == cudaSuccess, what);
  check(ravuzav::curarray_pull(&ragged) == ravuzav::curarray_ok, what);
  bool same = true;
  for (int j = 0; j < ragged.count; ++j)
    for (int k = 0; k < ragged.lengths[j]; ++k) {
      const T want = static_cast<T>(0.1 * k + j) + static_cast<T>(0.1 * k + j);
      same = same && std::memcmp(&ragged.hostarrays[j][k], &want, sizeof(T)) == 0;
    }
  check(same, what);
}

double real_value(int i) {
  return 0.1 * i - 7;
}
ravuzav::cuvect3 vector_value(int i) {
  return ravuzav::cuvect3(0.1 * i, -i, 1e300);
}
ravuzav::cmp::cucomp128 complex_value(int i) {
  return ravuzav::cmp::dtocomp(0.1 * i, 1.0 / 3);
}

void careless_calls() {
  ravuzav::cuarray<double> host;
  host.resize(3);
  ravuzav::cuarray<double>* none = nullptr;
  check(host._device_send_overwrite(nullptr) == -6, "send to a null pointer variable");
  check(host._device_pull_overwrite(nullptr) == -1, "pull from a null pointer variable");
  check(host._device_pull_overwrite(&none) == -1, "pull without a mirror");
  host.device_delete(nullptr);
  host.device_delete(&none);
  check(host.length == 3, "the record survives careless calls");

  check(ravuzav::curarray_device_send<float>(nullptr) == ravuzav::curarray_null_record,
        "send of a null ragged record");
  check(ravuzav::curarray_pull<double>(nullptr) == ravuzav::curarray_null_record,
        "pull of a null ragged record");

  std::FILE* fp = std::tmpfile();
  if (fp == nullptr) {
    check(false, "a temporary file");
    return;
  }
  ravuzav::cuarray<int> shape;
  shape.resize(1);
  shape.data[0] = 2;
  ravuzav::cuarray<float> elements;
  elements.resize(2);
  check(ravuzav::fwrite_ndarray(fp, static_cast<ravuzav::cuarray<int>*>(nullptr), &elements) ==
            ravuzav::fwrite_ndarray_null_record,
        "write without a shape");
  check(ravuzav::fwrite_ndarray<float>(fp, &shape, nullptr) == ravuzav::fwrite_ndarray_null_record,
        "write without elements");
  check(std::ftell(fp) == 0, "a refused write writes nothing");
  check(ravuzav::fwrite_ndarray(fp, &shape, &elements) == ravuzav::fwrite_ndarray_ok, "a write");
  std::rewind(fp);
  check(ravuzav::fread_ndarray(fp, static_cast<ravuzav::cuarray<int>*>(nullptr), &elements) ==
            ravuzav::fread_ndarray_null_record,
        "read without a shape");
  check(ravuzav::fread_ndarray<float>(fp, &shape, nullptr) == ravuzav::fread_ndarray_null_record,
        "read without elements");
  check(ravuzav::fread_ndarray(fp, &shape, &elements) == ravuzav::fread_ndarray_ok &&
            shape.length == 1 && elements.length == 2,
        "a refused read leaves the record in the stream");
  std::fclose(fp);
}

}  // namespace

int main() {
  careless_calls();
  int devices = 0;
  const bool have_device = cudaGetDeviceCount(&devices) == cudaSuccess && devices > 0;
  cudaGetLastError();
  if (have_device) {
    cuarray_round_trip<double>("cuarray<double>", real_value);
    cuarray_round_trip<ravuzav::cuvect3>("cuarray<cuvect3>", vector_value);
    cuarray_round_trip<ravuzav::cmp::cucomp128>("cuarray<cmp::cucomp128>", complex_value);
    curarray_round_trip<float>("curarray<float>");
    curarray_round_trip<double>("curarray<double>");
  }
  if (failures > 0) return 1;
  std::printf("consumer_mirrors: %s\n", have_device ? "all checks hold" : "no CUDA device");
  return have_device ? 0 : 77;
}
