// The complex routines against cuda::std::complex and the matrix products against a plain
// per-thread loop, one element per thread over 2^20 elements, so each pair differs only in the
// routine each thread calls.

#include <cuda/std/complex>

#include "gpu_support.hpp"
#include "ravuzav/cuvect3.hpp"
#include "ravuzav/cuvect4.hpp"
#include "ravuzav/kelcu_comp128.hpp"

namespace {

constexpr int count = 1 << 20;
constexpr int threads = 512;
constexpr int blocks = count / threads;

using ravuzav::cmp::cucomp128;
using std_complex = cuda::std::complex<double>;

enum class op { arith, exp, log };

template <op o>
__device__ cucomp128 apply(cucomp128 z) {
  const cucomp128 w(1.25);
  if (o == op::arith) return z * z + z / (z + w);
  if (o == op::exp) return ravuzav::cmp::exp(z);
  return ravuzav::cmp::log(z);
}
template <op o>
__device__ std_complex apply(std_complex z) {
  if (o == op::arith) return z * z + z / (z + 1.25);
  if (o == op::exp) return cuda::std::exp(z);
  return cuda::std::log(z);
}

// Both complex types are two doubles, real part first, so one buffer serves both.
template <class C, op o>
__global__ void complex_kf(const double* in, double* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  C z;
  reinterpret_cast<double*>(&z)[0] = in[2 * i];
  reinterpret_cast<double*>(&z)[1] = in[2 * i + 1];
  const C r = apply<o>(z);
  out[2 * i] = reinterpret_cast<const double*>(&r)[0];
  out[2 * i + 1] = reinterpret_cast<const double*>(&r)[1];
}

__global__ void init_kf(double* v, long long n) {
  for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    v[i] = 0.5 + 0.001 * static_cast<double>(i % 1000) - 0.25 * static_cast<double>(i % 3);
}

struct doubles {
  double* ptr = nullptr;
  explicit doubles(long long n) {
    if (cudaMalloc(reinterpret_cast<void**>(&ptr), n * sizeof(double)) != cudaSuccess) {
      ptr = nullptr;
      return;
    }
    ravuzav::launch(init_kf, 256, 256, ptr, n);
  }
  ~doubles() { cudaFree(ptr); }
  doubles(const doubles&) = delete;
  doubles& operator=(const doubles&) = delete;
};

template <class C, op o>
void complex_bench(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  doubles in(2LL * count), out(2LL * count);
  bench::timed(state, [&] {
    ravuzav::launch(complex_kf<C, o>, blocks, threads, in.ptr, out.ptr);
    cudaDeviceSynchronize();
  });
  if (bench::finished(state)) state.SetItemsProcessed(state.iterations() * count);
}

template <int n, class M>
__global__ void library_product_kf(const double* a, const double* b, double* out) {
  const long long i = blockIdx.x * blockDim.x + threadIdx.x;
  M x, y;
  for (int k = 0; k < n * n; ++k) {
    x.data[k] = a[i * n * n + k];
    y.data[k] = b[i * n * n + k];
  }
  const M r = x * y;
  for (int k = 0; k < n * n; ++k)
    out[i * n * n + k] = r.data[k];
}

// The product as anyone writes it: column-major, as the library stores its matrices.
template <int n>
__global__ void plain_product_kf(const double* a, const double* b, double* out) {
  const long long i = blockIdx.x * blockDim.x + threadIdx.x;
  double x[n * n], y[n * n];
  for (int k = 0; k < n * n; ++k) {
    x[k] = a[i * n * n + k];
    y[k] = b[i * n * n + k];
  }
  for (int c = 0; c < n; ++c)
    for (int r = 0; r < n; ++r) {
      double s = 0;
      for (int k = 0; k < n; ++k)
        s += x[r + n * k] * y[k + n * c];
      out[i * n * n + r + n * c] = s;
    }
}

template <int n, bool library>
void product_bench(benchmark::State& state) {
  if (!bench::have_gpu(state)) return;
  using M = typename std::conditional<n == 3, ravuzav::cumat3, ravuzav::cumat4>::type;
  doubles a(1LL * n * n * count), b(1LL * n * n * count), out(1LL * n * n * count);
  bench::timed(state, [&] {
    if (library)
      ravuzav::launch(library_product_kf<n, M>, blocks, threads, a.ptr, b.ptr, out.ptr);
    else
      ravuzav::launch(plain_product_kf<n>, blocks, threads, a.ptr, b.ptr, out.ptr);
    cudaDeviceSynchronize();
  });
  if (bench::finished(state)) state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace

#define RAVUZAV_GPU_BENCH(name, ...) \
  BENCHMARK(__VA_ARGS__)->Name(name)->UseRealTime()->Unit(benchmark::kMicrosecond)

RAVUZAV_GPU_BENCH("complex_arith/library", complex_bench<cucomp128, op::arith>);
RAVUZAV_GPU_BENCH("complex_arith/cuda_std", complex_bench<std_complex, op::arith>);
RAVUZAV_GPU_BENCH("complex_exp/library", complex_bench<cucomp128, op::exp>);
RAVUZAV_GPU_BENCH("complex_exp/cuda_std", complex_bench<std_complex, op::exp>);
RAVUZAV_GPU_BENCH("complex_log/library", complex_bench<cucomp128, op::log>);
RAVUZAV_GPU_BENCH("complex_log/cuda_std", complex_bench<std_complex, op::log>);
RAVUZAV_GPU_BENCH("mat3_product/library", product_bench<3, true>);
RAVUZAV_GPU_BENCH("mat3_product/plain_loop", product_bench<3, false>);
RAVUZAV_GPU_BENCH("mat4_product/library", product_bench<4, true>);
RAVUZAV_GPU_BENCH("mat4_product/plain_loop", product_bench<4, false>);

BENCHMARK_MAIN();
