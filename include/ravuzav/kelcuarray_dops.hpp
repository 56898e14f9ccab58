#pragma once
// Whole-buffer operations on device memory, and the ndarray writer. Each host routine runs its
// kernel to completion, prints a CUDA error as one "kelcu::<routine> error: ..." line, and
// releases its temporaries before it returns.

#include <cstdio>
#include <limits>
#include <type_traits>

#include "ravuzav/constants.hpp"
#include "ravuzav/grid_stride.hpp"
#include "ravuzav/kelcu_random.hpp"
#include "ravuzav/kelcuarray.hpp"

namespace ravuzav {

/// The element types of dbuff_sum, dbuff_minmax and dbuff_setall and of their kernels.
template <class T>
constexpr bool is_dbuff_element =
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, int> ||
    std::is_same_v<T, unsigned> || std::is_same_v<T, long long>;

namespace detail {

// Naming dbuff_element<T>::supported stops the build with this message for any other T.
template <class T>
struct dbuff_element {
  static_assert(is_dbuff_element<T>,
                "the buffer routines and their kernels take float, double, int, unsigned or "
                "long long elements");
  static constexpr bool supported = true;
};

// Keeps a parameter out of deduction, so the buffer alone names T (nullptr, literals).
template <class T>
struct same_type {
  using type = T;
};
template <class T>
using same_t = typename same_type<T>::type;

// Integer sums wrap as two's complement, taken in unsigned arithmetic so no overflow is undefined.
template <class T>
__host__ __device__ inline T buffer_add(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
  } else {
    return a + b;
  }
}

// The per-thread steps of the three kernels, as grid-stride work records.
template <class T>
struct sum_work {
  using value_type = T;
  static constexpr int values = 1;  // s[0]: the running sum
  const T* buffer;
  int N;
  T* partial;

  __host__ __device__ sum_work(const T* b, int n, T* p) : buffer(b), N(n), partial(p) {}
  __host__ __device__ long long count() const { return N; }
  template <class S>
  __host__ __device__ void start(S s, long long) const {
    s[0] = T(0);
  }
  template <class S>
  __host__ __device__ void visit(S s, long long i) const {
    s[0] = buffer_add(s[0], buffer[i]);
  }
  // A thread that visits nothing still writes its slot: 0.
  template <class S>
  __host__ __device__ void finish(S s, long long i0) const {
    partial[i0] = s[0];
  }
  // Wrapping addition is associative, so an integer thread's sum may be taken in pieces of its
  // elements and the pieces added in order; a float sum must keep its one order.
  static constexpr bool combines_segments = std::is_integral_v<T>;
  template <class S>
  void identity(S s) const {
    s[0] = T(0);
  }
  template <class S, class L>
  void combine(S s, L later) const {
    s[0] = buffer_add(s[0], later[0]);
  }
};

template <class T>
struct minmax_work {
  using value_type = T;
  static constexpr int values = 2;
  enum { largest, smallest };
  const T* buffer;
  int N;
  T* maxima;
  T* minima;

  __host__ __device__ minmax_work(const T* b, int n, T* mx, T* mn)
      : buffer(b), N(n), maxima(mx), minima(mn) {}
  __host__ __device__ long long count() const { return N; }
  // The first element seeds both extremes; visiting it again replaces nothing, as strict
  // comparisons of a value with itself (NaN included) are false, so visit needs no branch.
  template <class S>
  __host__ __device__ void start(S s, long long i0) const {
    s[largest] = s[smallest] = i0 < N ? buffer[i0] : T(0);
  }
  // Written as selects, which keep the strict comparisons exactly and leave no branch.
  template <class S>
  __host__ __device__ void visit(S s, long long i) const {
    const T x = buffer[i];
    s[largest] = x > s[largest] ? x : s[largest];
    s[smallest] = x < s[smallest] ? x : s[smallest];
  }
  // A thread that visits nothing writes nothing.
  template <class S>
  __host__ __device__ void finish(S s, long long i0) const {
    if (i0 >= N) return;
    maxima[i0] = s[largest];
    minima[i0] = s[smallest];
  }
  // In pieces: a piece after the thread's first starts from values no element replaces by
  // being equal (the infinities, or the integer limits), so it ends holding the first of its
  // extreme ordered elements; folded into the state before it with the same strict comparison,
  // that gives what one walk gives, first-of-equals (+0 before -0) and the NaN rule included.
  static constexpr bool combines_segments = true;
  template <class S>
  void identity(S s) const {
    if constexpr (std::numeric_limits<T>::has_infinity) {
      s[largest] = -std::numeric_limits<T>::infinity();
      s[smallest] = std::numeric_limits<T>::infinity();
    } else {
      s[largest] = std::numeric_limits<T>::lowest();
      s[smallest] = std::numeric_limits<T>::max();
    }
  }
  template <class S, class L>
  void combine(S s, L later) const {
    s[largest] = later[largest] > s[largest] ? later[largest] : s[largest];
    s[smallest] = later[smallest] < s[smallest] ? later[smallest] : s[smallest];
  }
};

template <class T>
struct setall_work : stateless_work {
  using value_type = T;
  static constexpr int values = 0;
  T* buffer;
  int N;
  T value;

  __host__ __device__ setall_work(T* b, int n, T v) : buffer(b), N(n), value(v) {}
  __host__ __device__ long long count() const { return N; }
  template <class S>
  __host__ __device__ void visit(S, long long i) const {
    buffer[i] = value;
  }
  // visit as a value and where it goes, so a large fill can stream its stores.
  using stored_type = T;
  T* stores_to() const { return buffer; }
  template <class S>
  T stored(S, long long) const {
    return value;
  }
};

// Fills table[0, P) with the fills' seeds from seed, each entry the step of (the entry before
// it) + j + 1, and returns the last entry (seed itself when P <= 0).
int dpr32_seed_table(int seed, int* table, int P);

template <class T>
T dbuff_sum(const T* buffer, int N);
template <class T>
void dbuff_minmax(const T* buffer, int N, T* min, T* max);
template <class T>
void dbuff_setall(T* buffer, int N, T value, int nblocks, int nthreads);

}  // namespace detail

/// Each thread reduces its grid-stride share of buffer[0, N) into slot (global thread index).
template <class T>
__global__ void dbuff_sum_kf(const T* buffer, int N, T* partial) {
  static_assert(detail::dbuff_element<T>::supported);
  grid_stride<detail::sum_work<T>>(buffer, N, partial);
}
template <class T>
__global__ void dbuff_minmax_kf(const T* buffer, int N, T* maxima, T* minima) {
  static_assert(detail::dbuff_element<T>::supported);
  grid_stride<detail::minmax_work<T>>(buffer, N, maxima, minima);
}
template <class T>
__global__ void dbuff_setall_kf(T* buffer, int N, T value) {
  static_assert(detail::dbuff_element<T>::supported);
  grid_stride<detail::setall_work<T>>(buffer, N, value);
}

/// The sum of buffer[0, N): strided per-thread sums added on the host in thread order, on a
/// grid sized from N (1 thread up to N = 100, else 10 blocks of sqrt(N / 10) threads, at most
/// 512). The order of additions is part of the result; integer sums wrap. Returns 0 for a null
/// buffer or N <= 0, and 0 after printing the error line when the partial sums cannot be
/// allocated.
template <class T>
T dbuff_sum(const T* buffer, int N) {
  static_assert(detail::dbuff_element<T>::supported);
  return detail::dbuff_sum(buffer, N);
}

/// Stores the smallest and largest element through min and max (either may be null), with
/// ordered, strict comparisons: a NaN is kept only where it is a thread's first element. Grid:
/// 1 thread up to N = 25, else 25 blocks of sqrt(N / 25) threads, at most 512. A null buffer,
/// N <= 0 or partials that cannot be allocated give 0 for both (the last after the error line).
template <class T>
void dbuff_minmax(const T* buffer, int N, detail::same_t<T>* min, detail::same_t<T>* max) {
  static_assert(detail::dbuff_element<T>::supported);
  detail::dbuff_minmax(buffer, N, min, max);
}

/// Sets buffer[0, N) to value on the caller's grid.
template <class T>
void dbuff_setall(T* buffer, int N, detail::same_t<T> value, int nblocks, int nthreads) {
  static_assert(detail::dbuff_element<T>::supported);
  detail::dbuff_setall(buffer, N, value, nblocks, nthreads);
}

#define RAVUZAV_DBUFF_EXTERN(T)                                              \
  extern template __global__ void dbuff_sum_kf<T>(const T*, int, T*);        \
  extern template __global__ void dbuff_minmax_kf<T>(const T*, int, T*, T*); \
  extern template __global__ void dbuff_setall_kf<T>(T*, int, T);            \
  namespace detail {                                                         \
  extern template T dbuff_sum<T>(const T*, int);                             \
  extern template void dbuff_minmax<T>(const T*, int, T*, T*);               \
  extern template void dbuff_setall<T>(T*, int, T, int, int);                \
  }
RAVUZAV_DBUFF_EXTERN(float)
RAVUZAV_DBUFF_EXTERN(double)
RAVUZAV_DBUFF_EXTERN(int)
RAVUZAV_DBUFF_EXTERN(unsigned)
RAVUZAV_DBUFF_EXTERN(long long)
#undef RAVUZAV_DBUFF_EXTERN

/// Thread j of the grid continues stream seeds[j] over elements j, j + P, j + 2P, ... below N,
/// where P is the number of launched threads.
__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, const int* seeds);
__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, const int* seeds);

/// Fills buffer[0, N) with uniform (dpr32_randf) or standard normal (dpr32_randnf) draws on
/// nblocks x nthreads threads, each with its own seed derived from *seed (1 when seed is null),
/// and advances *seed past every seed used. The result depends only on the seed, N and the grid.
/// A grid of more than 2^31 - 1 threads in all, or a negative product, or a seed table that
/// cannot be allocated or sent, prints the error line and leaves *seed unchanged.
void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads);
void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads);

/// No 64-bit fill exists yet: this touches neither the buffer nor the seed.
void dbuff_rand_dpr64(float* buffer, int N, long long* seed, int nblocks, int nthreads);

/// Times both fills of 25,000,000 elements from seed 15 and writes them as two ndarray records
/// to ./test_scripts/test_dbuff_rand_dpr32.bin.
void test_dbuff_rand_dpr32();

/// Results of fwrite_ndarray.
enum fwrite_ndarray_status : int {
  fwrite_ndarray_ok = 1,
  fwrite_ndarray_null_stream = -1,
  fwrite_ndarray_size_mismatch = -2,
  fwrite_ndarray_write_failed = -3,  // the stream took fewer bytes than the record holds
  fwrite_ndarray_null_record = -4,   // the shape or the element record is missing
};

/// Appends one ndarray record to fp: the dimension count, the dimensions and the elements, as
/// 4-byte little-endian values. The elements must number the product of the dimensions (0 if
/// any dimension is 0 or less, 1 for no dimensions); otherwise nothing is written. The stream is
/// not flushed, so a failure the stream only finds when it flushes is not seen here. A null
/// shape or element record prints "fwrite_ndarray: shape=NULL" (or elements=NULL) and writes
/// nothing.
template <class T>
int fwrite_ndarray(std::FILE* fp, const cuarray<int>* shape, const cuarray<T>* elements);

extern template int fwrite_ndarray<float>(std::FILE*, const cuarray<int>*, const cuarray<float>*);

/// Results of fread_ndarray.
enum fread_ndarray_status : int {
  fread_ndarray_ok = 1,
  fread_ndarray_end_of_file = 0,  // no record left: the stream was at its end
  fread_ndarray_null_stream = -1,
  fread_ndarray_truncated = -2,            // the stream ended inside the record
  fread_ndarray_negative_dimensions = -3,  // a negative dimension count
  fread_ndarray_too_large = -4,            // more elements than a cuarray holds, or than memory has
  fread_ndarray_null_record = -5,          // the shape or the element record is missing
};

/// Reads the next ndarray record from fp into shape and elements, the mirror of fwrite_ndarray.
/// It never reads past what the record declares. A record without dimensions holds no element
/// in the file and reads as an empty shape and no elements. On any status but fread_ndarray_ok
/// both records are left empty; with a null record nothing is read from the stream.
template <class T>
int fread_ndarray(std::FILE* fp, cuarray<int>* shape, cuarray<T>* elements);

extern template int fread_ndarray<float>(std::FILE*, cuarray<int>*, cuarray<float>*);

}  // namespace ravuzav
