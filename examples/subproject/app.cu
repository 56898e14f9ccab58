// A user's translation unit, written from the README: the library's names brought in at file
// scope beside the standard math functions, kernels of its own, buffers of several element types,
// a mirror copied back after a kernel changed it, and the careless calls a program makes, each
// answered without a crash. An unused parameter and an unused function stay in: the library's
// own warning set would reject them, and a host project's build must not.

#include <cmath>
#include <cstdio>

#include "ravuzav/ravuzav.hpp"

using namespace ravuzav;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (ok) return;
  std::printf("app: FAILED: %s\n", what);
  ++failures;
}

__global__ void fill_norms(float* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    out[i] = cuvect3f_norm(cuvect3f(3.0f, 4.0f, 12.0f));  // 13
}

__global__ void count_from(int* out, int n, int first) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    out[i] = first + i;
}

// The mirrored record is read-only in a kernel; its elements are not.
__global__ void square_elements(const cuarray<double>* a) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < a->length; i += gridDim.x * blockDim.x)
    a->data[i] = a->data[i] * a->data[i];
}

int legacy_callback(int unused_parameter) { return 0; }

}  // namespace

int main() {
  // The standard double routines, unqualified, next to the library's names.
  const double x = -2.5;
  check(fabs(x) == 2.5 && sqrt(16.0) == 4.0 && floor(x) == -3.0 && fmod(7.0, 4.0) == 3.0,
        "standard math on doubles under using namespace ravuzav");
  check(cuvect3_cross(cuvect3(1, 0, 0), cuvect3(0, 1, 0)).z == 1.0, "cuvect3_cross");
  const cmp::cucomp128 i_squared = cmp::pow(cmp::dtocomp(0, 1), 2.0);
  check(std::fabs(i_squared.re + 1.0) < 1e-12 && std::fabs(i_squared.im) < 1e-12,
        "cmp::pow with a real exponent");

  const int n = 1000;
  float* f = nullptr;
  double* d = nullptr;
  int* k = nullptr;
  if (cudaMalloc(&f, n * sizeof(float)) != cudaSuccess ||
      cudaMalloc(&d, n * sizeof(double)) != cudaSuccess ||
      cudaMalloc(&k, n * sizeof(int)) != cudaSuccess) {
    std::printf("app: no device memory\n");
    return 1;
  }

  launch(fill_norms, 4, 128, f, n);
  cudaDeviceSynchronize();
  check(dbuff_sum(f, n) == 13000.0f, "dbuff_sum over floats");

  dbuff_setall(d, n, 0.25, kelcu_defnblocks, kelcu_defnthreads);
  check(dbuff_sum(d, n) == 250.0, "dbuff_setall and dbuff_sum over doubles");

  launch(count_from, dim3(2), dim3(64), k, n, -500);
  cudaDeviceSynchronize();
  int lo = 0, hi = 0;
  dbuff_minmax(k, n, &lo, &hi);
  check(lo == -500 && hi == 499, "dbuff_minmax over ints");
  hi = 0;
  dbuff_minmax(k, n, nullptr, &hi);
  check(hi == 499, "dbuff_minmax with only a maximum asked for");

  // A mirror changed by a kernel, copied back.
  cuarray<double> squares;
  squares.resize(10);
  for (int i = 0; i < squares.length; ++i)
    squares.data[i] = i;
  cuarray<double>* mirror = nullptr;
  check(squares._device_send_overwrite(&mirror) == 1, "_device_send_overwrite");
  launch(square_elements, 1, 32, mirror);
  cudaDeviceSynchronize();
  check(squares._device_pull_overwrite(&mirror) == 1 && squares.data[9] == 81.0,
        "_device_pull_overwrite after a kernel");
  squares.device_delete(&mirror);
  check(mirror == nullptr, "device_delete");

  // Careless calls: a status or an error line, never a crash.
  cuarray<int> shape;
  cuarray<float> elements;
  std::FILE* out = std::tmpfile();
  check(out != nullptr && fwrite_ndarray(out, nullptr, &elements) < 0 &&
            fwrite_ndarray(out, &shape, static_cast<cuarray<float>*>(nullptr)) < 0,
        "fwrite_ndarray with null records");
  if (out != nullptr) std::fclose(out);
  check(squares._device_send_overwrite(nullptr) < 0, "_device_send_overwrite(nullptr)");
  squares.device_delete(nullptr);
  check(squares._device_pull_overwrite(nullptr) < 0, "_device_pull_overwrite(nullptr)");
  // No GPU takes 4096 threads a block, yet the seed moves past the whole table first.
  int seed = 7, advanced = 7;
  for (int j = 0; j < 4 * 4096; ++j) {
    advanced = static_cast<int>(static_cast<unsigned>(advanced) + static_cast<unsigned>(j) + 1u);
    dpr32_nextseed(&advanced);
  }
  dbuff_rand_dpr32(f, n, &seed, 4, 4096);
  check(seed == advanced, "a refused fill still advances the seed");
  cudaGetLastError();
#if defined(RAVUZAV_BACKEND_HOST)
  // More elements than the allocation holds: the CPU runtime reports the illegal address a GPU
  // would fault on (on a GPU the fault would end the context, so it is only tried here).
  // The sum of a kernel that never ran means nothing; the routine tells the fault and clears it.
  dbuff_sum(f, 100 * n);
  check(cudaGetLastError() == cudaSuccess, "dbuff_sum past the allocation");
#endif

  cudaFree(f);
  cudaFree(d);
  cudaFree(k);
  std::printf("app: %s\n", failures == 0 ? "all checks passed" : "checks failed");
  return failures == 0 ? 0 : 1;
}
