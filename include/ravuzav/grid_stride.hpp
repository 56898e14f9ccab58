#pragma once
// Grid-stride kernels written as per-thread work records.
//
// A thread of such a kernel starts at its global index i0, visits i0, i0 + stride, ... below the
// record's count(), and finishes. Spelling the per-element step once, in a record, and keeping
// the per-thread state apart from it, lets a backend without GPU threads evaluate a run of
// consecutive threads together, row by row, with their states side by side in plain arrays (so
// one vector instruction steps several threads), while every thread still performs the same
// operations in the same order:
//
//   struct work {
//     using value_type = float;          // the per-thread state: `values` values of this type,
//     static constexpr int values = 1;   // reached as s[0] .. s[values - 1]
//     __host__ __device__ work(kernel parameters...);  // what every thread shares
//     __host__ __device__ long long count() const;      // elements of the grid-stride loop
//     template <class S> __host__ __device__ void start(S s, long long i0) const;  // once
//     template <class S> __host__ __device__ void visit(S s, long long i) const;   // each element
//     template <class S> __host__ __device__ void finish(S s, long long i0) const; // once
//   };
//   __global__ void my_kf(P... p) { ravuzav::grid_stride<work>(p...); }
//   RAVUZAV_ROWWISE_KERNEL(my_kf, work)  // at namespace scope, in the kernel's source file

#include "ravuzav/platform.hpp"

namespace ravuzav {

/// One thread's state inside storage that holds many threads' states, each value a row of
/// `Stride` threads: value k of the thread lives at first[k * Stride].
template <class V, long long Stride>
struct lane_state {
  V* first;
  __host__ __device__ V& operator[](int k) const { return first[k * Stride]; }
};

/// Room for a record's state; a record without state still gets one value, never used.
template <class Work>
struct state_room {
  static constexpr int values = Work::values > 0 ? Work::values : 1;
};

/// A base for records whose threads keep no state: empty start and finish, and skipping elements
/// by doing nothing, which lets the CPU runtime hand each worker whole rows. The record still
/// names its value_type and values and spells count() and visit().
struct stateless_work {
  template <class S>
  __host__ __device__ void start(S, long long) const {}
  template <class S>
  __host__ __device__ void finish(S, long long) const {}
  /// What skipper() gives: moving a thread that keeps no state past elements does nothing.
  struct no_skip {
    template <class S>
    void operator()(S) const {}
  };
  no_skip skipper(long long) const { return {}; }
};

template <class Work, class... A>
__host__ __device__ void grid_stride(A... args) {
  const Work w(args...);
  // 64-bit indices: a grid of 2^31 - 1 elements must not overflow the stride.
  const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const long long stride = static_cast<long long>(gridDim.x) * blockDim.x;
  const long long n = w.count();
  typename Work::value_type state[state_room<Work>::values];
  const lane_state<typename Work::value_type, 1> s{state};
  w.start(s, i0);
  for (long long i = i0; i < n; i += stride)
    w.visit(s, i);
  w.finish(s, i0);
}

}  // namespace ravuzav
