#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <cstring>
#include <vector>

#include "ravuzav/grid_stride.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace ravuzav {
namespace {

struct grid_shape {
  int nblocks;
  int nthreads;
};

// The reductions size their own grid: one thread for tiny buffers, otherwise nblocks blocks of
// (int)sqrtf(N / nblocks) threads, clamped to 1 .. 512, so no thread is ever left without work.
grid_shape reduction_grid(int N, int single_thread_limit, int nblocks) {
  if (N <= single_thread_limit) return {1, 1};
  int b = static_cast<int>(sqrtf(static_cast<float>(N / nblocks)));
  if (b > 512) b = 512;
  if (b < 1) b = 1;
  return {nblocks, b};
}

void print_error(const char* routine, const char* text) {
  std::printf("kelcu::%s error: %s\n", routine, text);
}

// Prints the routine's line for err and clears the pending error, so one failure is told once.
bool failed(const char* routine, cudaError_t err) {
  if (err == cudaSuccess) return false;
  cudaGetLastError();
  print_error(routine, cudaGetErrorString(err));
  return true;
}

// A device temporary that is released on every way out of a routine.
template <class T>
struct device_block {
  T* ptr = nullptr;
  cudaError_t status;

  explicit device_block(int n)
      : status(
            cudaMalloc(reinterpret_cast<void**>(&ptr), static_cast<std::size_t>(n) * sizeof(T))) {}
  ~device_block() { cudaFree(ptr); }
  device_block(const device_block&) = delete;
  device_block& operator=(const device_block&) = delete;
};

template <class T>
std::unique_ptr<T[]> host_block(int n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

const char* const no_host_memory = "out of host memory for the partial results";

// The configurations every GPU accepts for a one-dimensional launch.
bool grid_accepted(int nblocks, int nthreads) {
  return nblocks >= 1 && nthreads >= 1 && nthreads <= 1024;
}

// Launches a kernel that touches buffer[0, N), unless the grid is accepted and the kernel would
// run off the buffer's allocation: a GPU faults then, and the CPU runtime leaves the same fault
// pending without touching memory that is not the buffer's.
template <class T, class Kernel, class... A>
void launch_over(const T* buffer, int N, Kernel kernel, int nblocks, int nthreads, A... args) {
  if (grid_accepted(nblocks, nthreads) &&
      !device_range_fits(buffer, static_cast<std::size_t>(N) * sizeof(T)))
    return;
  launch(kernel, nblocks, nthreads, args...);
}

}  // namespace

namespace detail {

template <class T>
T dbuff_sum(const T* buffer, int N) {
  const char* const routine = "dbuff_sum";
  if (buffer == nullptr || N <= 0) return T(0);
  const grid_shape g = reduction_grid(N, 100, 10);
  const int P = g.nblocks * g.nthreads;

  std::unique_ptr<T[]> partial = host_block<T>(P);
  if (!partial) {
    print_error(routine, no_host_memory);
    return T(0);
  }
  device_block<T> dpartial(P);
  if (failed(routine, dpartial.status)) return T(0);

  launch_over(buffer, N, dbuff_sum_kf<T>, g.nblocks, g.nthreads, buffer, N, dpartial.ptr);
  cudaDeviceSynchronize();
  const bool kernel_failed = failed(routine, cudaGetLastError());
  const cudaError_t copied =
      cudaMemcpy(partial.get(), dpartial.ptr, P * sizeof(T), cudaMemcpyDeviceToHost);
  if (copied != cudaSuccess) {
    // The kernel's failure, when there was one, is the one told; the copy's is cleared too.
    cudaGetLastError();
    if (!kernel_failed) print_error(routine, cudaGetErrorString(copied));
    return T(0);
  }
  // A kernel that faulted left its partial sums unwritten; a GPU's copy after the fault fails,
  // and this is what that gives.
  if (kernel_failed) return T(0);

  T sum = T(0);
  for (int j = 0; j < P; ++j)
    sum = buffer_add(sum, partial[j]);
  return sum;
}

template <class T>
void dbuff_minmax(const T* buffer, int N, T* min, T* max) {
  const char* const routine = "dbuff_minmax";
  // Every early way out leaves the same answer as an empty buffer.
  auto store = [&](T smallest, T largest) {
    if (max != nullptr) *max = largest;
    if (min != nullptr) *min = smallest;
  };
  if (buffer == nullptr || N <= 0) return store(T(0), T(0));
  const grid_shape g = reduction_grid(N, 25, 25);
  const int P = g.nblocks * g.nthreads;

  std::unique_ptr<T[]> maxima = host_block<T>(P);
  std::unique_ptr<T[]> minima = host_block<T>(P);
  if (!maxima || !minima) {
    print_error(routine, no_host_memory);
    return store(T(0), T(0));
  }
  device_block<T> dmaxima(P);
  device_block<T> dminima(P);
  if (failed(routine, dmaxima.status) || failed(routine, dminima.status)) return store(T(0), T(0));

  launch_over(buffer, N, dbuff_minmax_kf<T>, g.nblocks, g.nthreads, buffer, N, dmaxima.ptr,
              dminima.ptr);
  cudaDeviceSynchronize();
  const bool kernel_failed = failed(routine, cudaGetLastError());
  const std::size_t bytes = P * sizeof(T);
  cudaError_t copied = cudaMemcpy(maxima.get(), dmaxima.ptr, bytes, cudaMemcpyDeviceToHost);
  if (copied == cudaSuccess)
    copied = cudaMemcpy(minima.get(), dminima.ptr, bytes, cudaMemcpyDeviceToHost);
  if (copied != cudaSuccess) {
    // The kernel's failure, when there was one, is the one told; the copy's is cleared too.
    cudaGetLastError();
    if (!kernel_failed) {
      print_error(routine, cudaGetErrorString(copied));
      return store(T(0), T(0));
    }
  }
  // A kernel that faulted left its partial extremes unwritten (and a GPU's copy after the fault
  // fails): the caller's values stay.
  if (kernel_failed) return;

  T largest = maxima[0];
  T smallest = minima[0];
  for (int j = 1; j < P; ++j) {
    if (maxima[j] > largest) largest = maxima[j];
    if (minima[j] < smallest) smallest = minima[j];
  }
  store(smallest, largest);
}

template <class T>
void dbuff_setall(T* buffer, int N, T value, int nblocks, int nthreads) {
  if (buffer == nullptr || N <= 0) return;
  launch_over(buffer, N, dbuff_setall_kf<T>, nblocks, nthreads, buffer, N, value);
  cudaDeviceSynchronize();
  failed("dbuff_setall", cudaGetLastError());
}

}  // namespace detail

#define RAVUZAV_DBUFF_INSTANTIATE(T)                                  \
  template __global__ void dbuff_sum_kf<T>(const T*, int, T*);        \
  template __global__ void dbuff_minmax_kf<T>(const T*, int, T*, T*); \
  template __global__ void dbuff_setall_kf<T>(T*, int, T);            \
  RAVUZAV_ROWWISE_KERNEL(dbuff_sum_kf<T>, detail::sum_work<T>)        \
  RAVUZAV_ROWWISE_KERNEL(dbuff_minmax_kf<T>, detail::minmax_work<T>)  \
  RAVUZAV_ROWWISE_KERNEL(dbuff_setall_kf<T>, detail::setall_work<T>)  \
  template T detail::dbuff_sum<T>(const T*, int);                     \
  template void detail::dbuff_minmax<T>(const T*, int, T*, T*);       \
  template void detail::dbuff_setall<T>(T*, int, T, int, int);
RAVUZAV_DBUFF_INSTANTIATE(float)
RAVUZAV_DBUFF_INSTANTIATE(double)
RAVUZAV_DBUFF_INSTANTIATE(int)
RAVUZAV_DBUFF_INSTANTIATE(unsigned)
RAVUZAV_DBUFF_INSTANTIATE(long long)
#undef RAVUZAV_DBUFF_INSTANTIATE

namespace {

struct uniform_draw {
  __host__ __device__ float operator()(int* seed) const { return dpr32_randf(seed); }
};
struct normal_draw {
  __host__ __device__ float operator()(int* seed) const { return dpr32_randnf(seed); }
};

// Moves seeds k steps on without taking them: a step is s -> 25137 s + 1 in 32-bit arithmetic,
// masked to 29 bits, so k steps are s -> A s + C with (A, C) the step map composed k times, and
// the mask can wait until the end because 2^29 divides 2^32. One map serves every thread.
struct dpr32_skip {
  unsigned a = 1u, c = 0u;

  explicit dpr32_skip(unsigned long long k) {
    unsigned step_a = static_cast<unsigned>(dpr32_mult), step_c = 1u;  // the map of 2^j steps
    for (; k != 0; k >>= 1) {
      if (k & 1u) {
        a = step_a * a;
        c = step_a * c + step_c;
      }
      step_c = step_a * step_c + step_c;
      step_a = step_a * step_a;
    }
  }
  template <class S>
  void operator()(S s) const {
    const unsigned moved = a * static_cast<unsigned>(s[0]) + c;
    s[0] = static_cast<int>(moved & static_cast<unsigned>(dpr32_mod - 1));
  }
};

// Each thread continues its own stream from its table entry, taking steps seed steps a value.
template <class Draw, int steps>
struct fill_work {
  using value_type = int;
  static constexpr int values = 1;  // s[0]: the thread's seed
  float* buffer;
  int N;
  const int* seeds;

  __host__ __device__ fill_work(float* b, int n, const int* s) : buffer(b), N(n), seeds(s) {}
  __host__ __device__ long long count() const { return N; }
  // Every launched thread reads its table entry, also when it has no element to fill.
  template <class S>
  __host__ __device__ void start(S s, long long i0) const {
    s[0] = seeds[i0];
  }
  template <class S>
  __host__ __device__ void visit(S s, long long i) const {
    buffer[i] = Draw()(&s[0]);
  }
  // visit as a value and where it goes, so a large fill can stream its stores.
  using stored_type = float;
  float* stores_to() const { return buffer; }
  template <class S>
  float stored(S s, long long) const {
    return Draw()(&s[0]);
  }
  dpr32_skip skipper(long long elements) const {
    return dpr32_skip(static_cast<unsigned long long>(elements) * steps);
  }
  template <class S>
  __host__ __device__ void finish(S, long long) const {}
};

using fill_kernel = void (*)(float*, int, const int*);

// Entry j is the step map of (entry j - 1) + j + 1. In 32-bit arithmetic, before the mask, that
// is the affine map u -> M u + (M (j + 1) + 1); as the mask keeps the low 29 bits and 2^29
// divides 2^32, masking only the stored entries gives every entry exactly. So pieces of the
// table compose their maps independently, a short serial pass chains the pieces, and every
// piece then runs its own stretch from its first input.
struct seed_pieces {
  int* table;
  int P;
  long long piece;  // entries a piece
  unsigned first_input;
  std::vector<unsigned> offset;  // per piece: the composed map's constant term
  std::vector<unsigned> input;   // per piece: the unmasked entry before it

  long long lo(std::uint64_t k) const { return static_cast<long long>(k) * piece; }
  long long hi(std::uint64_t k) const { return std::min<long long>(P, lo(k) + piece); }
};

constexpr unsigned seed_mask = static_cast<unsigned>(dpr32_mod - 1);

unsigned seed_run(unsigned u, long long lo, long long hi, int* out) {
  const unsigned m = static_cast<unsigned>(dpr32_mult);
  for (long long j = lo; j < hi; ++j) {
    u = m * (u + static_cast<unsigned>(j) + 1u) + 1u;
    if (out != nullptr) out[j] = static_cast<int>(u & seed_mask);
  }
  return u;
}

// M^k in 32-bit arithmetic: the linear part of k composed steps.
unsigned seed_power(long long k) {
  unsigned a = 1u, m = static_cast<unsigned>(dpr32_mult);
  for (; k != 0; k >>= 1, m *= m)
    if (k & 1) a *= m;
  return a;
}

// Runs eight full pieces from first side by side: each piece is a chain of dependent
// multiply-adds, and independent chains keep the multiplier busy where one chain waits on each
// step. u[i] enters as piece first + i's input and leaves as its output.
constexpr int seed_group = 8;

template <bool write>
void run_group(const seed_pieces& s, std::uint64_t first, unsigned* u) {
  const unsigned m = static_cast<unsigned>(dpr32_mult);
  const long long lo = s.lo(first);
  for (long long j = 0; j < s.piece; ++j)
    for (int i = 0; i < seed_group; ++i) {
      const long long at = lo + i * s.piece + j;
      u[i] = m * (u[i] + static_cast<unsigned>(at) + 1u) + 1u;
      if constexpr (write) s.table[at] = static_cast<int>(u[i] & seed_mask);
    }
}

// Pieces first .. last - 1: whole groups where the pieces are full, the rest one by one (only
// the table's last piece may be short).
template <bool write>
void run_pieces(seed_pieces& s, std::uint64_t first, std::uint64_t last) {
  std::uint64_t k = first;
  for (; k + seed_group <= last && s.hi(k + seed_group - 1) - s.lo(k + seed_group - 1) == s.piece;
       k += seed_group) {
    unsigned u[seed_group];
    for (int i = 0; i < seed_group; ++i)
      u[i] = write ? s.input[k + i] : 0u;
    run_group<write>(s, k, u);
    if constexpr (!write)
      for (int i = 0; i < seed_group; ++i)
        s.offset[k + i] = u[i];
  }
  for (; k < last; ++k) {
    const unsigned out =
        seed_run(write ? s.input[k] : 0u, s.lo(k), s.hi(k), write ? s.table : nullptr);
    if (!write) s.offset[k] = out;
  }
}

void compose_pieces(void* p, std::uint64_t first, std::uint64_t last) {
  run_pieces<false>(*static_cast<seed_pieces*>(p), first, last);
}

void write_pieces(void* p, std::uint64_t first, std::uint64_t last) {
  run_pieces<true>(*static_cast<seed_pieces*>(p), first, last);
}

// Both fills report under one name, as their callers expect.
void dpr32_fill(fill_kernel kernel, float* buffer, int N, int* seed, int nblocks, int nthreads) {
  const char* const routine = "dbuff_rand_dpr32";
  if (buffer == nullptr || N <= 0) return;
  const long long threads = static_cast<long long>(nblocks) * nthreads;
  if (threads < 0 || threads > INT_MAX) {
    print_error(routine, "blocks times threads per block is negative or exceeds 2147483647");
    return;
  }
  const int P = static_cast<int>(threads);
  std::unique_ptr<int[]> table(new (std::nothrow) int[P]);
  if (!table) {
    print_error(routine, "out of host memory for the seed table");
    return;
  }
  device_block<int> dtable(P);
  if (failed(routine, dtable.status)) return;

  const int s = detail::dpr32_seed_table(seed != nullptr ? *seed : 1, table.get(), P);
  const std::size_t bytes = static_cast<std::size_t>(P) * sizeof(int);
  if (failed(routine, cudaMemcpy(dtable.ptr, table.get(), bytes, cudaMemcpyHostToDevice))) return;
  // The caller's stream moves on before the launch, also for a grid the runtime then refuses,
  // so a retry starts where a successful call would have left it.
  if (seed != nullptr) *seed = s;

  launch_over(buffer, N, kernel, nblocks, nthreads, buffer, N, static_cast<const int*>(dtable.ptr));
  cudaDeviceSynchronize();
  failed(routine, cudaGetLastError());
}

}  // namespace

namespace detail {

int dpr32_seed_table(int seed, int* table, int P) {
  // Below this many entries the serial loop is done before the workers would be.
  constexpr int parallel_from = 16384;
  constexpr long long piece = 256;  // so each chunk of the workers holds a group or more
  if (P <= 0) return seed;
  if (P < parallel_from)
    return static_cast<int>(seed_run(static_cast<unsigned>(seed), 0, P, table) & seed_mask);
  const std::uint64_t npieces = (static_cast<std::uint64_t>(P) + piece - 1) / piece;
  seed_pieces s{table,
                P,
                piece,
                static_cast<unsigned>(seed),
                std::vector<unsigned>(npieces),
                std::vector<unsigned>(npieces)};
  host_parallel(npieces, &compose_pieces, &s);
  unsigned u = s.first_input;
  for (std::uint64_t k = 0; k < npieces; ++k) {
    s.input[k] = u;
    u = seed_power(s.hi(k) - s.lo(k)) * u + s.offset[k];
  }
  host_parallel(npieces, &write_pieces, &s);
  return static_cast<int>(u & seed_mask);
}

}  // namespace detail

__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, const int* seeds) {
  grid_stride<fill_work<uniform_draw, 1>>(buffer, N, seeds);
}
RAVUZAV_ROWWISE_KERNEL(dbuff_rand_dpr32_kf, fill_work<uniform_draw, 1>)

__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, const int* seeds) {
  grid_stride<fill_work<normal_draw, 2>>(buffer, N, seeds);
}
RAVUZAV_ROWWISE_KERNEL(dbuff_rand_dpr32n_kf, fill_work<normal_draw, 2>)

void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads) {
  dpr32_fill(dbuff_rand_dpr32_kf, buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads) {
  dpr32_fill(dbuff_rand_dpr32n_kf, buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr64(float*, int, long long*, int, int) {}

namespace {

// The shape's element count: 0 once any dimension is 0 or less, 1 with no dimensions. It
// saturates rather than wraps, so an enormous shape can never pass for a small one.
long long shape_size(const cuarray<int>& shape) {
  long long size = 1;
  for (int i = 0; i < shape.length && size != 0; ++i) {
    if (shape.data[i] <= 0) {
      size = 0;
    } else if (__builtin_mul_overflow(size, static_cast<long long>(shape.data[i]), &size)) {
      size = LLONG_MAX;
    }
  }
  return size;
}

}  // namespace

template <class T>
int fwrite_ndarray(std::FILE* fp, const cuarray<int>* shape, const cuarray<T>* elements) {
  if (fp == nullptr) {
    std::printf("fwrite_ndarray: fp=NULL\n");
    return fwrite_ndarray_null_stream;
  }
  if (shape == nullptr || elements == nullptr) {
    std::printf("fwrite_ndarray: %s=NULL\n", shape == nullptr ? "shape" : "elements");
    return fwrite_ndarray_null_record;
  }
  const int d = shape->length;
  const long long size = shape_size(*shape);
  const long long count = elements->length;
  if (count != size) {
    std::printf("fwrite_ndarray: buffer is size %ld, while shape is size %ld\n",
                static_cast<long>(count), static_cast<long>(size));
    return fwrite_ndarray_size_mismatch;
  }
  if (std::fwrite(&d, sizeof d, 1, fp) != 1) return fwrite_ndarray_write_failed;
  if (d > 0) {
    if (std::fwrite(shape->data, sizeof(int), d, fp) != static_cast<std::size_t>(d))
      return fwrite_ndarray_write_failed;
    if (size != 0 &&
        std::fwrite(elements->data, sizeof(T), count, fp) != static_cast<std::size_t>(count))
      return fwrite_ndarray_write_failed;
  }
  return fwrite_ndarray_ok;
}

template int fwrite_ndarray<float>(std::FILE*, const cuarray<int>*, const cuarray<float>*);

namespace {

// Reads n values of T in bounded pieces, so a record that declares more than the stream holds
// fails as truncated after reading what is there, instead of first allocating what it claims.
template <class T>
bool read_values(std::FILE* fp, long long n, std::vector<T>& out) {
  // Pieces grow with what was read, so a short stream costs about what it holds.
  constexpr long long first_piece = 1024;
  constexpr long long largest_piece = 1 << 20;
  out.clear();
  while (static_cast<long long>(out.size()) < n) {
    const long long read = static_cast<long long>(out.size());
    const long long piece = std::min(largest_piece, std::max(first_piece, read));
    const long long want = std::min(piece, n - read);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(want));
    if (std::fread(out.data() + at, sizeof(T), static_cast<std::size_t>(want), fp) !=
        static_cast<std::size_t>(want))
      return false;
  }
  return true;
}

template <class T>
bool adopt(const std::vector<T>& values, cuarray<T>& into) {
  into.resize(static_cast<int>(values.size()));
  if (into.length != static_cast<int>(values.size())) return false;
  if (!values.empty()) std::memcpy(into.data, values.data(), values.size() * sizeof(T));
  return true;
}

}  // namespace

template <class T>
int fread_ndarray(std::FILE* fp, cuarray<int>* shape, cuarray<T>* elements) {
  if (shape != nullptr) shape->resize(0);
  if (elements != nullptr) elements->resize(0);
  if (fp == nullptr) return fread_ndarray_null_stream;
  if (shape == nullptr || elements == nullptr) return fread_ndarray_null_record;  // reads nothing
  int d = 0;
  const std::size_t got = std::fread(&d, 1, sizeof d, fp);
  if (got == 0) return fread_ndarray_end_of_file;
  if (got != sizeof d) return fread_ndarray_truncated;
  if (d < 0) return fread_ndarray_negative_dimensions;
  if (d == 0) return fread_ndarray_ok;  // a record without dimensions stores no elements

  try {
    std::vector<int> dims;
    if (!read_values(fp, d, dims)) return fread_ndarray_truncated;
    if (!adopt(dims, *shape)) return fread_ndarray_too_large;
    const long long size = shape_size(*shape);
    if (size > INT_MAX) {
      shape->resize(0);
      return fread_ndarray_too_large;
    }
    std::vector<T> values;
    if (!read_values(fp, size, values)) {
      shape->resize(0);
      return fread_ndarray_truncated;
    }
    if (!adopt(values, *elements)) {
      shape->resize(0);
      return fread_ndarray_too_large;
    }
  } catch (const std::bad_alloc&) {
    shape->resize(0);
    elements->resize(0);
    return fread_ndarray_too_large;
  }
  return fread_ndarray_ok;
}

template int fread_ndarray<float>(std::FILE*, cuarray<int>*, cuarray<float>*);

namespace {

using fill_fn = void (*)(float*, int, int*, int, int);

// One timed fill of the self-test: the fill, the copy back, their two lines and the record.
// clock() ticks are microseconds of processor time; the lines print milliseconds.
void timed_fill(const char* name, fill_fn fill, float* dbuffer, int count, int* seed,
                cuarray<float>& host, int side, std::FILE* fp, const cuarray<int>& shape) {
  // host.length is 0 if its block could not be had; the copy then moves nothing.
  const std::size_t bytes = static_cast<std::size_t>(host.length) * sizeof(float);
  const std::clock_t t0 = std::clock();
  fill(dbuffer, count, seed, 256, 512);
  const std::clock_t t1 = std::clock();
  cudaMemcpy(host.data, dbuffer, bytes, cudaMemcpyDeviceToHost);
  const std::clock_t t2 = std::clock();
  std::printf("%s exec time: %1.3f msec\n", name,
              static_cast<double>(t1 - t0) / 1000000.0 * 1000.0);
  std::printf("copy (%d,%d) to host time: %1.3f msec\n", side, side,
              static_cast<double>(t2 - t1) / 1000000.0 * 1000.0);
  fwrite_ndarray(fp, &shape, &host);
}

}  // namespace

void test_dbuff_rand_dpr32() {
  int seed = 15;
  std::printf("Tests of dbuff_rand_dpr32...\n");
  const char* const path = "./test_scripts/test_dbuff_rand_dpr32.bin";
  std::FILE* fp = std::fopen(path, "w+");
  if (fp == nullptr) {
    std::printf("Error: Could not open %s for writing.\n", path);
    return;
  }

  constexpr int side = 5000;
  constexpr int count = side * side;
  cuarray<float> host;
  host.resize(count);
  cuarray<int> shape;
  shape.resize(2);
  if (shape.length == 2) {
    shape.data[0] = side;
    shape.data[1] = side;
  }
  float* dbuffer = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&dbuffer), static_cast<std::size_t>(count) * sizeof(float));
  timed_fill("dbuff_rand_dpr32", dbuff_rand_dpr32, dbuffer, count, &seed, host, side, fp, shape);
  // Continues from the seed the uniform fill left.
  timed_fill("dbuff_rand_dpr32n", dbuff_rand_dpr32n, dbuffer, count, &seed, host, side, fp, shape);

  std::fclose(fp);
  cudaFree(dbuffer);
}

}  // namespace ravuzav
