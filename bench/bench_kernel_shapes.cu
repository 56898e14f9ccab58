// Users' kernels in the shapes a CUDA author writes them, on the CPU runtime. First one loop,
// x = a * x + 1 over 2^24 floats: one element per thread, grid-stride on a power-of-two and on an
// odd grid, the same with a barrier per element (blocks that meet), the grid-stride work record,
// and a plain serial loop on one core as the floor a CPU user compares against. Then kernels
// whose threads work together: a block tree reduction, a block that meets 1000 times, a
// histogram through shared-memory atomics, a warp-shuffle reduction, a tiled transpose and a
// tiled matrix multiply. Launched with `<<<>>>` the runtime knows the kernel where the launch is
// written: each runs beside the same algorithm in OpenMP on as many threads as the runtime has
// workers, and its result is checked once against the host's.

#include <cstdint>
#include <cstring>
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

// The same kernels as the rows above, through the launch that names them: the kernel is a
// template argument, so each copy's launch still names its own.
template <void (*Kernel)(float*, long long)>
void launched(benchmark::State& state, int nblocks, int nthreads) {
  bench::device_floats d(std::vector<float>(count, 1.0f));
  for (auto _ : state) {
    Kernel<<<nblocks, nthreads>>>(d.ptr, count);
    cudaDeviceSynchronize();
  }
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
  bench::set_bytes(state, count);
}

void launched_one_per_thread(benchmark::State& state) {
  launched<one_per_thread_kf>(state, count / 256, 256);
}

void launched_one_per_thread_meeting(benchmark::State& state) {
  launched<one_per_thread_meeting_kf>(state, count / 256, 256);
}

void launched_grid_stride(benchmark::State& state) {
  launched<grid_stride_kf>(state, static_cast<int>(state.range(0)),
                           static_cast<int>(state.range(1)));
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

namespace {

// The kernels that cooperate work on 25,000,000 floats, as the buffer benchmarks do.
constexpr long long total = 25000000;
constexpr int tree_threads = 256;
constexpr int tree_blocks = static_cast<int>((total + tree_threads - 1) / tree_threads);

const std::vector<float>& varied() {
  static const std::vector<float> v = bench::varied_values(static_cast<int>(total));
  return v;
}

std::vector<float> zeros(long long n) {
  return std::vector<float>(static_cast<std::size_t>(n));
}

bool same_bits(const float* a, const float* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

std::vector<float> read_back(const float* d, std::size_t n) {
  std::vector<float> h(n);
  cudaMemcpy(h.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost);
  return h;
}

// After a kernel's timed launches: a launch error, or n results at d other than the host's
// want, fails the benchmark with what.
void check_floats(benchmark::State& state, const float* d, const float* want, std::size_t n,
                  const char* what) {
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
  if (!same_bits(read_back(d, n).data(), want, n)) state.SkipWithError(what);
}

// Each thread sums its grid-stride elements, then the block halves the sums in shared memory.
// The same kernel on one block is the final pass over the blocks' partials.
__global__ void tree_sum_kf(const float* x, long long n, float* partial) {
  __shared__ float s[tree_threads];
  const unsigned t = threadIdx.x;
  float acc = 0.0f;
  for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + t; i < n;
       i += static_cast<long long>(gridDim.x) * blockDim.x)
    acc += x[i];
  s[t] = acc;
  __syncthreads();
  for (unsigned h = blockDim.x / 2; h > 0; h >>= 1) {
    if (t < h) s[t] += s[t + h];
    __syncthreads();
  }
  if (t == 0) partial[blockIdx.x] = s[0];
}

// Block b of tree_sum_kf in the kernel's order of additions.
float tree_block(const float* x, long long n, long long nblocks, long long b) {
  float s[tree_threads] = {};
  const long long stride = nblocks * tree_threads;
  for (long long base = b * tree_threads; base < n; base += stride)
    for (int t = 0; t < tree_threads && base + t < n; ++t)
      s[t] += x[base + t];
  for (int h = tree_threads / 2; h > 0; h >>= 1)
    for (int t = 0; t < h; ++t)
      s[t] += s[t + h];
  return s[0];
}

float tree_sum_serial(const float* x) {
  std::vector<float> partial(tree_blocks);
  for (int b = 0; b < tree_blocks; ++b)
    partial[b] = tree_block(x, total, tree_blocks, b);
  return tree_block(partial.data(), tree_blocks, 1, 0);
}

void tree_reduction_ours(benchmark::State& state) {
  bench::device_floats x(varied()), partial(zeros(tree_blocks)), sum(zeros(1));
  for (auto _ : state) {
    tree_sum_kf<<<tree_blocks, tree_threads>>>(x.ptr, total, partial.ptr);
    tree_sum_kf<<<1, tree_threads>>>(partial.ptr, tree_blocks, sum.ptr);
    cudaDeviceSynchronize();
  }
  const float want = tree_sum_serial(varied().data());
  check_floats(state, sum.ptr, &want, 1, "the sum differs from the host's");
  bench::set_bytes(state, total);
}

void tree_reduction_omp(benchmark::State& state) {
  bench::host_floats x(varied());
  std::vector<float> partial(tree_blocks);
  float sum = 0.0f;
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int b = 0; b < tree_blocks; ++b)
      partial[b] = tree_block(x.get(), total, tree_blocks, b);
    sum = tree_block(partial.data(), tree_blocks, 1, 0);
    benchmark::DoNotOptimize(sum);
  }
  const float want = tree_sum_serial(varied().data());
  if (!same_bits(&sum, &want, 1)) state.SkipWithError("the sum differs from the serial one");
  bench::set_bytes(state, total);
}

// A block that meets 1000 times: 999 smoothing steps over a ring of 256 values in shared
// memory, each read from one half of a double buffer and written to the other.
constexpr int smooth_threads = 256;
constexpr int smooth_blocks = 240;
constexpr int smooth_steps = 999;
constexpr int smooth_count = smooth_blocks * smooth_threads;

__global__ void smooth_kf(const float* x, float* y) {
  __shared__ float ring[2][smooth_threads];
  const unsigned t = threadIdx.x, i = blockIdx.x * smooth_threads + t;
  ring[0][t] = x[i];
  __syncthreads();
  for (int k = 0; k < smooth_steps; ++k) {
    const float* s = ring[k & 1];
    ring[(k + 1) & 1][t] = 0.25f * s[(t + smooth_threads - 1) % smooth_threads] + 0.5f * s[t] +
                           0.25f * s[(t + 1) % smooth_threads];
    __syncthreads();
  }
  y[i] = ring[smooth_steps & 1][t];
}

void smooth_block(const float* x, float* y, int b) {
  float ring[2][smooth_threads];
  for (int t = 0; t < smooth_threads; ++t)
    ring[0][t] = x[b * smooth_threads + t];
  for (int k = 0; k < smooth_steps; ++k) {
    const float* s = ring[k & 1];
    float* d = ring[(k + 1) & 1];
    d[0] = 0.25f * s[smooth_threads - 1] + 0.5f * s[0] + 0.25f * s[1];
    for (int t = 1; t < smooth_threads - 1; ++t)
      d[t] = 0.25f * s[t - 1] + 0.5f * s[t] + 0.25f * s[t + 1];
    d[smooth_threads - 1] =
        0.25f * s[smooth_threads - 2] + 0.5f * s[smooth_threads - 1] + 0.25f * s[0];
  }
  for (int t = 0; t < smooth_threads; ++t)
    y[b * smooth_threads + t] = ring[smooth_steps & 1][t];
}

void barriers_1000_ours(benchmark::State& state) {
  const std::vector<float> in(varied().begin(), varied().begin() + smooth_count);
  bench::device_floats x(in), y(zeros(smooth_count));
  for (auto _ : state) {
    smooth_kf<<<smooth_blocks, smooth_threads>>>(x.ptr, y.ptr);
    cudaDeviceSynchronize();
  }
  std::vector<float> want(smooth_count);
  for (int b = 0; b < smooth_blocks; ++b)
    smooth_block(in.data(), want.data(), b);
  check_floats(state, y.ptr, want.data(), smooth_count, "the rings differ from the host's");
  state.SetItemsProcessed(state.iterations() * smooth_count * (smooth_steps + 1));
}

void barriers_1000_omp(benchmark::State& state) {
  bench::host_floats x(std::vector<float>(varied().begin(), varied().begin() + smooth_count)),
      y(zeros(smooth_count));
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int b = 0; b < smooth_blocks; ++b)
      smooth_block(x.get(), y.get(), b);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * smooth_count * (smooth_steps + 1));
}

// 256 bins counted per block in shared memory, then added into the grid's bins.
constexpr int nbins = 256;
constexpr int hist_blocks = 256, hist_threads = 512;

__host__ __device__ inline int bin_of(float v) {
  return static_cast<int>(v * 0.25f) & (nbins - 1);
}

__global__ void histogram_kf(const float* x, long long n, unsigned* bins) {
  __shared__ unsigned local[nbins];
  for (unsigned b = threadIdx.x; b < nbins; b += blockDim.x)
    local[b] = 0;
  __syncthreads();
  for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
       i += static_cast<long long>(gridDim.x) * blockDim.x)
    atomicAdd(&local[bin_of(x[i])], 1u);
  __syncthreads();
  for (unsigned b = threadIdx.x; b < nbins; b += blockDim.x)
    atomicAdd(&bins[b], local[b]);
}

std::vector<unsigned> histogram_serial() {
  std::vector<unsigned> bins(nbins);
  for (float v : varied())
    ++bins[bin_of(v)];
  return bins;
}

void histogram_ours(benchmark::State& state) {
  bench::device_floats x(varied());
  unsigned* bins = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&bins), nbins * sizeof(unsigned));
  for (auto _ : state) {
    cudaMemset(bins, 0, nbins * sizeof(unsigned));
    histogram_kf<<<hist_blocks, hist_threads>>>(x.ptr, total, bins);
    cudaDeviceSynchronize();
  }
  std::vector<unsigned> got(nbins);
  cudaMemcpy(got.data(), bins, nbins * sizeof(unsigned), cudaMemcpyDeviceToHost);
  cudaFree(bins);
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
  if (got != histogram_serial()) state.SkipWithError("the bins differ from the host's");
  bench::set_bytes(state, total);
}

// Private bins per thread, added into the shared ones at the end.
void histogram_omp(benchmark::State& state) {
  bench::host_floats x(varied());
  const float* v = x.get();
  std::vector<unsigned> bins(nbins);
  for (auto _ : state) {
    std::fill(bins.begin(), bins.end(), 0u);
#pragma omp parallel
    {
      unsigned mine[nbins] = {};
#pragma omp for schedule(static) nowait
      for (long long i = 0; i < total; ++i)
        ++mine[bin_of(v[i])];
      for (int b = 0; b < nbins; ++b) {
#pragma omp atomic
        bins[b] += mine[b];
      }
    }
    benchmark::ClobberMemory();
  }
  if (bins != histogram_serial()) state.SkipWithError("the bins differ from the serial ones");
  bench::set_bytes(state, total);
}

// Grid-stride sums per thread, folded by shuffles within each warp and then by the first warp
// over the warps' sums; the same kernel on one block is the final pass.
constexpr int shuffle_blocks = 256, shuffle_threads = 512;

__global__ void shuffle_sum_kf(const float* x, long long n, float* partial) {
  __shared__ float warp_sums[32];
  float acc = 0.0f;
  for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
       i += static_cast<long long>(gridDim.x) * blockDim.x)
    acc += x[i];
  for (int offset = 16; offset > 0; offset >>= 1)
    acc += __shfl_down_sync(0xffffffffu, acc, offset);
  const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  if (lane == 0) warp_sums[warp] = acc;
  __syncthreads();
  if (warp == 0) {
    acc = lane < blockDim.x / 32 ? warp_sums[lane] : 0.0f;
    for (int offset = 16; offset > 0; offset >>= 1)
      acc += __shfl_down_sync(0xffffffffu, acc, offset);
    if (lane == 0) partial[blockIdx.x] = acc;
  }
}

// One warp's shuffles: every lane adds the value offset lanes down, or its own past the end.
float fold_warp(float (&v)[32]) {
  for (int offset = 16; offset > 0; offset >>= 1) {
    float next[32];
    for (int l = 0; l < 32; ++l)
      next[l] = v[l] + v[l + offset < 32 ? l + offset : l];
    std::memcpy(v, next, sizeof v);
  }
  return v[0];
}

// Block b of shuffle_sum_kf in the kernel's order of additions; the threads' sums run along the
// elements, so each thread's own sum keeps its order.
float shuffle_block(const float* x, long long n, long long nblocks, int nthreads, long long b) {
  float acc[1024] = {};
  const long long stride = nblocks * nthreads;
  for (long long base = b * nthreads; base < n; base += stride)
    for (int t = 0; t < nthreads && base + t < n; ++t)
      acc[t] += x[base + t];
  float sums[32] = {};
  for (int w = 0; w < nthreads / 32; ++w) {
    float v[32];
    std::memcpy(v, acc + 32 * w, sizeof v);
    sums[w] = fold_warp(v);
  }
  return fold_warp(sums);
}

float shuffle_final(const float* partial) {
  return shuffle_block(partial, shuffle_blocks, 1, shuffle_blocks, 0);
}

void shuffle_reduction_ours(benchmark::State& state) {
  bench::device_floats x(varied()), partial(zeros(shuffle_blocks)), sum(zeros(1));
  for (auto _ : state) {
    shuffle_sum_kf<<<shuffle_blocks, shuffle_threads>>>(x.ptr, total, partial.ptr);
    shuffle_sum_kf<<<1, shuffle_blocks>>>(partial.ptr, shuffle_blocks, sum.ptr);
    cudaDeviceSynchronize();
  }
  std::vector<float> p(shuffle_blocks);
  for (int b = 0; b < shuffle_blocks; ++b)
    p[b] = shuffle_block(varied().data(), total, shuffle_blocks, shuffle_threads, b);
  const float want = shuffle_final(p.data());
  check_floats(state, sum.ptr, &want, 1, "the sum differs from the host's");
  bench::set_bytes(state, total);
}

void shuffle_reduction_omp(benchmark::State& state) {
  bench::host_floats x(varied());
  std::vector<float> partial(shuffle_blocks);
  float sum = 0.0f;
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int b = 0; b < shuffle_blocks; ++b)
      partial[b] = shuffle_block(x.get(), total, shuffle_blocks, shuffle_threads, b);
    sum = shuffle_final(partial.data());
    benchmark::DoNotOptimize(sum);
  }
  bench::set_bytes(state, total);
}

// A 4096 x 4096 transpose through 32 x 32 tiles in shared memory, 32 x 8 threads a tile; the
// padding column keeps a GPU's reads of a tile's column off one bank.
constexpr int side = 4096, tile = 32, tile_rows = 8;
constexpr long long side_count = static_cast<long long>(side) * side;

__global__ void transpose_kf(const float* in, float* out) {
  __shared__ float t[tile][tile + 1];
  int x = blockIdx.x * tile + threadIdx.x, y = blockIdx.y * tile + threadIdx.y;
  for (int j = 0; j < tile; j += tile_rows)
    t[threadIdx.y + j][threadIdx.x] = in[static_cast<long long>(y + j) * side + x];
  __syncthreads();
  x = blockIdx.y * tile + threadIdx.x;
  y = blockIdx.x * tile + threadIdx.y;
  for (int j = 0; j < tile; j += tile_rows)
    out[static_cast<long long>(y + j) * side + x] = t[threadIdx.x][threadIdx.y + j];
}

bool is_transpose(const float* in, const float* out) {
  for (long long r = 0; r < side; ++r)
    for (long long c = 0; c < side; ++c)
      if (std::memcmp(&out[c * side + r], &in[r * side + c], sizeof(float)) != 0) return false;
  return true;
}

void transpose_ours(benchmark::State& state) {
  const std::vector<float> in(varied().begin(), varied().begin() + side_count);
  bench::device_floats x(in), y(zeros(side_count));
  for (auto _ : state) {
    transpose_kf<<<dim3(side / tile, side / tile), dim3(tile, tile_rows)>>>(x.ptr, y.ptr);
    cudaDeviceSynchronize();
  }
  if (cudaGetLastError() != cudaSuccess) state.SkipWithError("the launch failed");
  if (!is_transpose(in.data(), read_back(y.ptr, side_count).data()))
    state.SkipWithError("the transpose differs from the host's");
  bench::set_bytes(state, 2 * side_count);
}

void transpose_omp(benchmark::State& state) {
  bench::host_floats x(std::vector<float>(varied().begin(), varied().begin() + side_count)),
      y(zeros(side_count));
  const float* in = x.get();
  float* out = y.get();
  for (auto _ : state) {
#pragma omp parallel for collapse(2) schedule(static)
    for (int tr = 0; tr < side; tr += tile)
      for (int tc = 0; tc < side; tc += tile)
        for (long long r = tr; r < tr + tile; ++r)
          for (long long c = tc; c < tc + tile; ++c)
            out[c * side + r] = in[r * side + c];
    benchmark::ClobberMemory();
  }
  if (!is_transpose(in, out)) state.SkipWithError("the transpose is wrong");
  bench::set_bytes(state, 2 * side_count);
}

// C = A B for 512 x 512 matrices through 16 x 16 tiles of A and B in shared memory. Each element
// adds its products in the order of k, as the serial loop does.
constexpr int mat = 512, mtile = 16;
constexpr int mat_count = mat * mat;

__global__ void matmul_kf(const float* a, const float* b, float* c) {
  __shared__ float as[mtile][mtile], bs[mtile][mtile];
  const unsigned tx = threadIdx.x, ty = threadIdx.y;
  const unsigned row = blockIdx.y * mtile + ty, col = blockIdx.x * mtile + tx;
  float acc = 0.0f;
  for (int t = 0; t < mat; t += mtile) {
    as[ty][tx] = a[row * mat + t + tx];
    bs[ty][tx] = b[(t + ty) * mat + col];
    __syncthreads();
    for (int k = 0; k < mtile; ++k)
      acc += as[ty][k] * bs[k][tx];
    __syncthreads();
  }
  c[row * mat + col] = acc;
}

std::vector<float> matmul_serial(const float* a, const float* b) {
  std::vector<float> c(mat_count);
  for (int i = 0; i < mat; ++i)
    for (int j = 0; j < mat; ++j) {
      float acc = 0.0f;
      for (int k = 0; k < mat; ++k)
        acc += a[i * mat + k] * b[k * mat + j];
      c[i * mat + j] = acc;
    }
  return c;
}

void matmul_ours(benchmark::State& state) {
  const std::vector<float> a(varied().begin(), varied().begin() + mat_count),
      b(varied().begin() + mat_count, varied().begin() + 2 * mat_count);
  bench::device_floats da(a), db(b), dc(zeros(mat_count));
  for (auto _ : state) {
    matmul_kf<<<dim3(mat / mtile, mat / mtile), dim3(mtile, mtile)>>>(da.ptr, db.ptr, dc.ptr);
    cudaDeviceSynchronize();
  }
  check_floats(state, dc.ptr, matmul_serial(a.data(), b.data()).data(), mat_count,
               "the product differs from the host's");
  state.SetItemsProcessed(state.iterations() * mat_count * static_cast<long long>(mat));
}

// The same tiles, each tile's products taken row by row of B so the compiler vectorises them;
// every element still adds them in the order of k.
void matmul_omp(benchmark::State& state) {
  bench::host_floats a(std::vector<float>(varied().begin(), varied().begin() + mat_count)),
      b(std::vector<float>(varied().begin() + mat_count, varied().begin() + 2 * mat_count)),
      c(zeros(mat_count));
  const float *pa = a.get(), *pb = b.get();
  float* pc = c.get();
  for (auto _ : state) {
#pragma omp parallel for collapse(2) schedule(static)
    for (int ti = 0; ti < mat; ti += mtile)
      for (int tj = 0; tj < mat; tj += mtile) {
        float acc[mtile][mtile] = {};
        for (int t = 0; t < mat; t += mtile)
          for (int i = 0; i < mtile; ++i)
            for (int k = 0; k < mtile; ++k) {
              const float aik = pa[(ti + i) * mat + t + k];
              for (int j = 0; j < mtile; ++j)
                acc[i][j] += aik * pb[(t + k) * mat + tj + j];
            }
        for (int i = 0; i < mtile; ++i)
          for (int j = 0; j < mtile; ++j)
            pc[(ti + i) * mat + tj + j] = acc[i][j];
      }
    benchmark::ClobberMemory();
  }
  if (!same_bits(pc, matmul_serial(pa, pb).data(), mat_count))
    state.SkipWithError("the product differs from the serial one");
  state.SetItemsProcessed(state.iterations() * mat_count * static_cast<long long>(mat));
}

}  // namespace

#define RAVUZAV_PEER(name, side)        \
  BENCHMARK(name##_##side)              \
      ->Name("shapes/" #name "/" #side) \
      ->Unit(benchmark::kMillisecond)   \
      ->UseRealTime();
#define RAVUZAV_PEERS(name) RAVUZAV_PEER(name, ours) RAVUZAV_PEER(name, omp)
RAVUZAV_PEERS(tree_reduction)
RAVUZAV_PEERS(barriers_1000)
RAVUZAV_PEERS(histogram)
RAVUZAV_PEERS(shuffle_reduction)
RAVUZAV_PEERS(transpose)
RAVUZAV_PEERS(matmul)

BENCHMARK_MAIN();
