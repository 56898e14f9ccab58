// A user's grid-stride loop, x = a * x + 1, written once as a work record. Under nvcc it is an
// ordinary grid-stride kernel; on the host backend the CPU runtime runs consecutive threads
// together, row by row, with each thread's operations in the same order, so the result is the
// one a thread-by-thread run gives.

#include <cstdio>
#include <vector>

#include "ravuzav/grid_stride.hpp"
#include "ravuzav/ravuzav.hpp"

namespace app {

// One thread's view: no state of its own, so it has nothing to carry between elements, and
// skipping elements is doing nothing (which lets the CPU runtime hand each worker whole rows).
struct scale_add_one : ravuzav::stateless_work {
  using value_type = float;
  static constexpr int values = 0;
  float* x;
  long long n;
  float a;

  __host__ __device__ scale_add_one(float* px, long long pn, float pa) : x(px), n(pn), a(pa) {}
  __host__ __device__ long long count() const { return n; }
  template <class S>
  __host__ __device__ void visit(S, long long i) const {
    x[i] = a * x[i] + 1.0f;
  }
};

}  // namespace app

namespace {

__global__ void scale_add_one_kf(float* x, long long n, float a) {
  ravuzav::grid_stride<app::scale_add_one>(x, n, a);
}
RAVUZAV_ROWWISE_KERNEL(scale_add_one_kf, app::scale_add_one)

}  // namespace

int main() {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
    std::printf("scale_rows: no CUDA device\n");
    return 0;
  }
  const long long n = 1 << 20;
  const float a = 0.75f;
  std::vector<float> x(n);
  for (long long i = 0; i < n; ++i)
    x[i] = static_cast<float>(i % 1000) - 500.0f;
  float* d = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&d), n * sizeof(float));
  cudaMemcpy(d, x.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  // 250 x 500 threads: each walks the buffer at a stride of 125,000 elements.
  ravuzav::launch(scale_add_one_kf, 250, 500, d, n, a);
  cudaDeviceSynchronize();
  if (ravuzav::cuda_errortrap("scale_rows: scale_add_one_kf")) return 1;
  std::vector<float> got(n);
  cudaMemcpy(got.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost);
  cudaFree(d);

  long long differ = 0;
  for (long long i = 0; i < n; ++i) {
    const float want = a * x[i] + 1.0f;
#if defined(RAVUZAV_BACKEND_HOST)
    // Same operations in the same order, compiled without contraction: equal bit for bit.
    differ += got[i] != want;
#else
    // A GPU may fuse the multiply-add into one rounding.
    differ += !(got[i] - want <= 1e-6f * (want < 0 ? -want : want) + 1e-6f &&
                want - got[i] <= 1e-6f * (want < 0 ? -want : want) + 1e-6f);
#endif
  }
#if defined(RAVUZAV_BACKEND_HOST)
  const bool rowwise =
      ravuzav::hostrt::find_rowwise(reinterpret_cast<const void*>(&scale_add_one_kf)) != nullptr;
  std::printf("scale_rows: %lld elements on %d workers, row-wise: %s, %lld differ\n", n,
              ravuzav::hostrt::worker_count(), rowwise ? "yes" : "NO", differ);
  return differ == 0 && rowwise ? 0 : 1;
#else
  std::printf("scale_rows: %lld elements, %lld differ\n", n, differ);
  return differ == 0 ? 0 : 1;
#endif
}
