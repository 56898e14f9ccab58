// The same kernels and library routines over buffers on 2 MiB pages and on 4 KiB pages, in one
// process: users' grid-stride kernels over a power-of-two grid, whose threads' strides are
// multiples of 2 MiB's set-index bits, and the library's row-wise routines, which stream.

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

constexpr int count = 1 << 24;  // 64 MiB of floats
constexpr int nblocks = 256, nthreads = 512;
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr int nbins = 256;

// A buffer the kernels may touch (pointer checks are off in this program) on the page kind
// asked for; the advice comes before the first touch, which is when the system picks pages.
struct paged_floats {
  float* ptr = nullptr;
  std::size_t bytes;

  paged_floats(int n, bool huge)
      : bytes((n * sizeof(float) + huge_page - 1) / huge_page * huge_page) {
    ptr = static_cast<float*>(std::aligned_alloc(huge_page, bytes));
    madvise(ptr, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    const std::vector<float> v = bench::varied_values(n);
    std::memcpy(ptr, v.data(), v.size() * sizeof(float));
  }
  ~paged_floats() { std::free(ptr); }
  paged_floats(const paged_floats&) = delete;
  paged_floats& operator=(const paged_floats&) = delete;
};

const bool checks_off = [] {
  ravuzav::hostrt::set_pointer_checks(false);
  return true;
}();

__global__ void saxpy_kf(int n, float a, const float* x, float* y) {
  const int stride = gridDim.x * blockDim.x;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride)
    y[i] = a * x[i] + y[i];
}

// Each block counts into bins of its own, so no two workers share a bin.
__global__ void histogram_kf(int n, const float* x, unsigned* bins) {
  const int stride = gridDim.x * blockDim.x;
  unsigned* mine = bins + blockIdx.x * nbins;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride) {
    const int b = static_cast<int>(x[i] * 0.25f) & (nbins - 1);
    atomicAdd(&mine[b], 1u);
  }
}

void saxpy(benchmark::State& state, bool huge) {
  paged_floats x(count, huge), y(count, huge);
  for (auto _ : state) {
    ravuzav::launch(saxpy_kf, nblocks, nthreads, count, 0.5f, x.ptr, y.ptr);
    cudaDeviceSynchronize();
  }
  bench::set_bytes(state, 3LL * count);
}

void histogram(benchmark::State& state, bool huge) {
  paged_floats x(count, huge);
  std::vector<unsigned> bins(static_cast<std::size_t>(nblocks) * nbins);
  for (auto _ : state) {
    ravuzav::launch(histogram_kf, nblocks, nthreads, count, x.ptr, bins.data());
    cudaDeviceSynchronize();
  }
  bench::set_bytes(state, count);
}

void sum(benchmark::State& state, bool huge) {
  paged_floats x(count, huge);
  for (auto _ : state)
    benchmark::DoNotOptimize(ravuzav::dbuff_sum(x.ptr, count));
  bench::set_bytes(state, count);
}

void minmax(benchmark::State& state, bool huge) {
  paged_floats x(count, huge);
  float lo = 0, hi = 0;
  for (auto _ : state) {
    ravuzav::dbuff_minmax(x.ptr, count, &lo, &hi);
    benchmark::DoNotOptimize(lo);
  }
  bench::set_bytes(state, count);
}

void setall(benchmark::State& state, bool huge) {
  paged_floats x(count, huge);
  for (auto _ : state)
    ravuzav::dbuff_setall(x.ptr, count, 1.5f, ravuzav::kelcu_defnblocks,
                          ravuzav::kelcu_defnthreads);
  bench::set_bytes(state, count);
}

// One worker as well as all: the issue's slow case is a single worker walking each thread's
// strided elements, where every load of a thread falls in one cache set on 2 MiB pages.
void one_worker_saxpy(benchmark::State& state, bool huge) {
  ravuzav::hostrt::set_worker_count(1);
  saxpy(state, huge);
  ravuzav::hostrt::set_worker_count(omp_get_max_threads());
}
void one_worker_histogram(benchmark::State& state, bool huge) {
  ravuzav::hostrt::set_worker_count(1);
  histogram(state, huge);
  ravuzav::hostrt::set_worker_count(omp_get_max_threads());
}

}  // namespace

#define PAGES_BENCH(fn)                                                                  \
  BENCHMARK_CAPTURE(fn, pages_2MiB, true)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(fn, pages_4KiB, false)->Unit(benchmark::kMillisecond)->UseRealTime();
PAGES_BENCH(saxpy)
PAGES_BENCH(histogram)
PAGES_BENCH(one_worker_saxpy)
PAGES_BENCH(one_worker_histogram)
PAGES_BENCH(sum)
PAGES_BENCH(minmax)
PAGES_BENCH(setall)

BENCHMARK_MAIN();
