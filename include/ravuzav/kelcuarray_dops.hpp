#pragma once
// Whole-buffer operations on device memory, and the ndarray writer. Each host routine runs its
// kernel to completion, prints a CUDA error as one "kelcu::<routine> error: ..." line, and
// releases its temporaries before it returns.

#include <cstdio>

#include "ravuzav/constants.hpp"
#include "ravuzav/kelcu_random.hpp"
#include "ravuzav/kelcuarray.hpp"

namespace ravuzav {

/// Each thread reduces its grid-stride share of buffer[0, N) into slot (global thread index).
template <class T>
__global__ void dbuff_sum_kf(const T* buffer, int N, T* partial);
template <class T>
__global__ void dbuff_minmax_kf(const T* buffer, int N, T* maxima, T* minima);
template <class T>
__global__ void dbuff_setall_kf(T* buffer, int N, T value);

/// The sum of buffer[0, N): strided per-thread sums added on the host in thread order, on a
/// grid sized from N (1 thread up to N = 100, else 10 blocks of sqrt(N / 10) threads, at most
/// 512). The order of additions is part of the result. Returns 0 for a null buffer or N <= 0,
/// and 0 after printing the error line when the partial sums cannot be allocated.
template <class T>
T dbuff_sum(const T* buffer, int N);

/// Stores the smallest and largest element through min and max (either may be null), with
/// ordered, strict comparisons: a NaN is kept only where it is a thread's first element. Grid:
/// 1 thread up to N = 25, else 25 blocks of sqrt(N / 25) threads, at most 512. A null buffer,
/// N <= 0 or partials that cannot be allocated give 0 for both (the last after the error line).
template <class T>
void dbuff_minmax(const T* buffer, int N, T* min, T* max);

/// Sets buffer[0, N) to value on the caller's grid.
template <class T>
void dbuff_setall(T* buffer, int N, T value, int nblocks, int nthreads);

extern template __global__ void dbuff_sum_kf<float>(const float*, int, float*);
extern template __global__ void dbuff_minmax_kf<float>(const float*, int, float*, float*);
extern template __global__ void dbuff_setall_kf<float>(float*, int, float);
extern template float dbuff_sum<float>(const float*, int);
extern template void dbuff_minmax<float>(const float*, int, float*, float*);
extern template void dbuff_setall<float>(float*, int, float, int, int);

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
