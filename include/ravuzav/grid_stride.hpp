#pragma once
// Grid-stride kernels written as per-thread work records.
//
// A thread of such a kernel starts at its global index i0, visits i0, i0 + stride, ... below the
// record's count(), and finishes. Spelling the per-thread state and the per-element step once, in
// a record, lets a backend without GPU threads evaluate a run of consecutive threads together,
// row by row, while every thread still performs the same operations in the same order:
//
//   struct work {
//     __host__ __device__ work(kernel parameters...);  // per-thread state from the arguments
//     __host__ __device__ long long count() const;      // elements of the grid-stride loop
//     __host__ __device__ void start(long long i0);     // once, before the first element
//     __host__ __device__ void visit(long long i);      // each element, in increasing order
//     __host__ __device__ void finish(long long i0);    // once, after the last element
//   };
//   __global__ void my_kf(P... p) { ravuzav::grid_stride<work>(p...); }
//   RAVUZAV_ROWWISE_KERNEL(my_kf, work)  // at namespace scope, in the kernel's source file

#include "ravuzav/platform.hpp"

namespace ravuzav {

template <class Work, class... A>
__host__ __device__ void grid_stride(A... args) {
  Work w(args...);
  // 64-bit indices: a grid of 2^31 - 1 elements must not overflow the stride.
  const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
  const long long n = w.count();
  w.start(i0);
  for (long long i = i0; i < n; i += stride)
    w.visit(i);
  w.finish(i0);
}

}  // namespace ravuzav
