// One user loop, x = a * x + 1 over 2^24 floats, in the shapes a CUDA author writes it, on the
// CPU runtime: one element per thread, grid-stride on a power-of-two and on an odd grid, the same
// with a barrier per element (blocks that meet), the grid-stride work record, and a plain serial
// loop on one core as the floor a CPU user compares against. Launched with `<<<>>>` the runtime
// knows the kernel where the launch is written: those rows run beside the same loop in OpenMP on
// as many threads as the runtime has workers, and an empty kernel shows what a thread costs.

#include <vector>

#include "bench_support.hpp"
#include "ravuzav/grid_stride.hpp"

namespace {

constexpr long long count = 1LL << 24;
constexpr float a = 0.999f;

__global__ void one_per_thread_kf(float* x, long long n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) x[i] = a * x[i] + 1.0f;
}

__global__ void one_per_thread_meeting_kf(float* x, long long n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const float v = i < n ? a * x[i] + 1.0f : 0.0f;
  __syncthreads();
  if (i < n) x[i] = v;
}

__global__ void grid_stride_kf(float* x, long long n) {
  const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
  for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
       i += stride)
    x[i] = a * x[i] + 1.0f;
}

__global__ void empty_kf() {}

}  // namespace

namespace shapes {

// The same loop as a work record: no state, so it skips elements by doing nothing and the
// runtime runs it by whole rows.
struct scale_add_one : ravuzav::stateless_work {
  using value_type = float;
  static constexpr int values = 0;
  float* x;
  long long n;
  __host__ __device__ scale_add_one(float* px, long long pn) : x(px), n(pn) {}
  __host__ __device__ long long count() const { return n; }
  template <class S>
  __host__ __device__ void visit(S, long long i) const {
    x[i] = a * x[i] + 1.0f;
  }
};

}  // namespace shapes

namespace {

__global__ void work_record_kf(float* x, long long n) {
  ravuzav::grid_stride<shapes::scale_add_one>(x, n);
}
RAVUZAV_ROWWISE_KERNEL(work_record_kf, shapes::scale_add_one)

void kernel_shape(benchmark::State& state, void (*kernel)(float*, long long), int nblocks,
                  int nthreads) {
  bench::device_floats d(std::vector<float>(count, 1.0f));
  for (auto _ : state) {
    ravuzav::launch(kernel, nblocks, nthreads, d.ptr, count);
    cudaDeviceSynchronize();
  }
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
  bench::set_bytes(state, count);
}

// The same kernels as the rows above, through the launch that names them.
void launched_one_per_thread(benchmark::State& state) {
  bench::device_floats d(std::vector<float>(count, 1.0f));
  for (auto _ : state) {
    one_per_thread_kf<<<count / 256, 256>>>(d.ptr, count);
    cudaDeviceSynchronize();
  }
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
  bench::set_bytes(state, count);
}

void launched_one_per_thread_meeting(benchmark::State& state) {
  bench::device_floats d(std::vector<float>(count, 1.0f));
  for (auto _ : state) {
    one_per_thread_meeting_kf<<<count / 256, 256>>>(d.ptr, count);
    cudaDeviceSynchronize();
  }
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
  bench::set_bytes(state, count);
}

void launched_grid_stride(benchmark::State& state) {
  const int nblocks = static_cast<int>(state.range(0)), nthreads = static_cast<int>(state.range(1));
  bench::device_floats d(std::vector<float>(count, 1.0f));
  for (auto _ : state) {
    grid_stride_kf<<<nblocks, nthreads>>>(d.ptr, count);
    cudaDeviceSynchronize();
  }
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
  bench::set_bytes(state, count);
}

// 4096 blocks of 256 threads that do nothing: the time per item is what a thread costs.
void launched_empty(benchmark::State& state) {
  constexpr long long threads = 4096LL * 256;
  for (auto _ : state) {
    empty_kf<<<4096, 256>>>();
    cudaDeviceSynchronize();
  }
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
  state.SetItemsProcessed(state.iterations() * threads);
}

void omp_loop(benchmark::State& state) {
  bench::host_floats h(std::vector<float>(count, 1.0f));
  float* x = h.get();
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < count; ++i)
      x[i] = a * x[i] + 1.0f;
    benchmark::ClobberMemory();
  }
  bench::set_bytes(state, count);
}

void serial_loop(benchmark::State& state) {
  bench::host_floats h(std::vector<float>(count, 1.0f));
  float* x = h.get();
  for (auto _ : state) {
    for (long long i = 0; i < count; ++i)
      x[i] = a * x[i] + 1.0f;
    benchmark::ClobberMemory();
  }
  bench::set_bytes(state, count);
}

}  // namespace

#define RAVUZAV_SHAPE(name, kernel, nblocks, nthreads)             \
  BENCHMARK_CAPTURE(kernel_shape, name, kernel, nblocks, nthreads) \
      ->Name("shapes/" #name)                                      \
      ->Unit(benchmark::kMillisecond)                              \
      ->UseRealTime();
RAVUZAV_SHAPE(one_per_thread_65536x256, one_per_thread_kf, count / 256, 256)
RAVUZAV_SHAPE(one_per_thread_meeting_65536x256, one_per_thread_meeting_kf, count / 256, 256)
RAVUZAV_SHAPE(grid_stride_256x512, grid_stride_kf, 256, 512)
RAVUZAV_SHAPE(grid_stride_250x500, grid_stride_kf, 250, 500)
RAVUZAV_SHAPE(work_record_256x512, work_record_kf, 256, 512)
RAVUZAV_SHAPE(work_record_250x500, work_record_kf, 250, 500)
BENCHMARK(launched_one_per_thread)
    ->Name("shapes/launched_one_per_thread_65536x256")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(launched_one_per_thread_meeting)
    ->Name("shapes/launched_one_per_thread_meeting_65536x256")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(launched_grid_stride)
    ->Name("shapes/launched_grid_stride")
    ->Args({256, 512})
    ->Args({250, 500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(launched_empty)->Name("shapes/launched_empty_4096x256")->UseRealTime();
BENCHMARK(omp_loop)->Name("shapes/omp_loop")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(serial_loop)->Name("shapes/serial_loop_one_core")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
