// Users' grid-stride kernels over power-of-two grids (histograms in shared memory and in bins of
// each block in global memory, warp-shuffle sums, saxpy) and the library's row-wise routines, on
// buffers of 2 MiB pages, of 4 KiB pages, and from cudaMalloc as the runtime gives them. A thread
// of a 256 x 256 or 256 x 512 grid strides 256 or 512 KiB, so on 2 MiB pages all its loads share
// one cache set. One benchmark per kernel and kind: bench/page_variance runs each kind in
// processes of its own (--benchmark_filter=/2MiB, /4KiB or /cudaMalloc), since where the system
// puts a process's pages is what varies.

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

constexpr int count = 1 << 24;  // 64 MiB of floats
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr int nbins = 256;

enum class pages { huge, small, runtime };

// The advice comes before the first touch, which is when the system picks the pages.
struct paged_floats {
  float* ptr = nullptr;
  pages kind;

  paged_floats(int n, pages k) : kind(k) {
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
    if (kind == pages::runtime) {
      if (cudaMalloc(reinterpret_cast<void**>(&ptr), bytes) != cudaSuccess) std::abort();
    } else {
      const std::size_t whole = (bytes + huge_page - 1) / huge_page * huge_page;
      ptr = static_cast<float*>(std::aligned_alloc(huge_page, whole));
      madvise(ptr, whole, kind == pages::huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    }
    const std::vector<float> v = bench::varied_values(n);
    std::memcpy(ptr, v.data(), bytes);
  }
  ~paged_floats() {
    if (kind == pages::runtime)
      cudaFree(ptr);
    else
      std::free(ptr);
  }
  paged_floats(const paged_floats&) = delete;
  paged_floats& operator=(const paged_floats&) = delete;
};

// The kernels below get host vectors for their outputs.
const bool checks_off = [] {
  ravuzav::hostrt::set_pointer_checks(false);
  return true;
}();

__global__ void shared_histogram_kf(int n, const float* x, unsigned* bins) {
  __shared__ unsigned local[nbins];
  for (int b = threadIdx.x; b < nbins; b += blockDim.x)
    local[b] = 0;
  __syncthreads();
  const int stride = gridDim.x * blockDim.x;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride)
    atomicAdd(&local[static_cast<int>(x[i] * 0.25f) & (nbins - 1)], 1u);
  __syncthreads();
  for (int b = threadIdx.x; b < nbins; b += blockDim.x)
    atomicAdd(&bins[b], local[b]);
}

// Bins of its own per block in global memory, so no two workers share one.
__global__ void block_histogram_kf(int n, const float* x, unsigned* bins) {
  const int stride = gridDim.x * blockDim.x;
  unsigned* mine = bins + blockIdx.x * nbins;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride)
    atomicAdd(&mine[static_cast<int>(x[i] * 0.25f) & (nbins - 1)], 1u);
}

__global__ void shuffle_sum_kf(int n, const float* x, float* warp_sums) {
  const int stride = gridDim.x * blockDim.x;
  const int first = blockIdx.x * blockDim.x + threadIdx.x;
  float v = 0.0f;
  for (int i = first; i < n; i += stride)
    v += x[i];
  for (int offset = 16; offset > 0; offset /= 2)
    v += __shfl_down_sync(0xffffffffu, v, offset);
  if (threadIdx.x % 32 == 0) warp_sums[first / 32] = v;
}

__global__ void saxpy_kf(int n, float a, const float* x, float* y) {
  const int stride = gridDim.x * blockDim.x;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride)
    y[i] = a * x[i] + y[i];
}

// A kernel that writes outputs values of T to a host vector, on 256 blocks of threads.
template <class T>
void launched(benchmark::State& state, pages kind, int threads,
              void (*kernel)(int, const float*, T*), std::size_t outputs) {
  paged_floats x(count, kind);
  std::vector<T> out(outputs);
  for (auto _ : state) {
    ravuzav::launch(kernel, 256, threads, count, x.ptr, out.data());
    cudaDeviceSynchronize();
  }
  bench::set_bytes(state, count);
}

void histogram(benchmark::State& state, pages kind, int threads) {
  launched(state, kind, threads, shared_histogram_kf, nbins);
}

void block_histogram(benchmark::State& state, pages kind, int threads) {
  launched(state, kind, threads, block_histogram_kf, 256 * nbins);
}

void shuffle_sum(benchmark::State& state, pages kind, int threads) {
  launched(state, kind, threads, shuffle_sum_kf, 256 * static_cast<std::size_t>(threads) / 32);
}

void saxpy(benchmark::State& state, pages kind, int threads) {
  paged_floats x(count, kind), y(count, kind);
  for (auto _ : state) {
    ravuzav::launch(saxpy_kf, 256, threads, count, 0.5f, x.ptr, y.ptr);
    cudaDeviceSynchronize();
  }
  bench::set_bytes(state, 3LL * count);
}

void sum(benchmark::State& state, pages kind, int) {
  paged_floats x(count, kind);
  for (auto _ : state)
    benchmark::DoNotOptimize(ravuzav::dbuff_sum(x.ptr, count));
  bench::set_bytes(state, count);
}

void minmax(benchmark::State& state, pages kind, int) {
  paged_floats x(count, kind);
  float lo = 0, hi = 0;
  for (auto _ : state) {
    ravuzav::dbuff_minmax(x.ptr, count, &lo, &hi);
    benchmark::DoNotOptimize(lo);
  }
  bench::set_bytes(state, count);
}

void setall(benchmark::State& state, pages kind, int) {
  paged_floats x(count, kind);
  for (auto _ : state)
    ravuzav::dbuff_setall(x.ptr, count, 1.5f, ravuzav::kelcu_defnblocks,
                          ravuzav::kelcu_defnthreads);
  bench::set_bytes(state, count);
}

void rand_fill(benchmark::State& state, pages kind, int) {
  paged_floats x(count, kind);
  int seed = 15;
  for (auto _ : state)
    ravuzav::dbuff_rand_dpr32(x.ptr, count, &seed, ravuzav::kelcu_defnblocks,
                              ravuzav::kelcu_defnthreads);
  bench::set_bytes(state, count);
}

const bool registered = [] {
  using body = void (*)(benchmark::State&, pages, int);
  struct row {
    const char* name;
    body fn;
    int threads;
  };
  const row rows[] = {{"shared_histogram_256x256", histogram, 256},
                      {"shared_histogram_256x512", histogram, 512},
                      {"block_histogram_256x512", block_histogram, 512},
                      {"shuffle_sum_256x256", shuffle_sum, 256},
                      {"shuffle_sum_256x512", shuffle_sum, 512},
                      {"saxpy_256x512", saxpy, 512},
                      {"dbuff_sum", sum, 0},
                      {"dbuff_minmax", minmax, 0},
                      {"dbuff_setall", setall, 0},
                      {"dbuff_rand_dpr32", rand_fill, 0}};
  const std::pair<const char*, pages> kinds[] = {
      {"2MiB", pages::huge}, {"4KiB", pages::small}, {"cudaMalloc", pages::runtime}};
  for (const row& r : rows)
    for (const auto& k : kinds)
      benchmark::RegisterBenchmark((std::string(r.name) + "/" + k.first).c_str(), r.fn, k.second,
                                   r.threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
