#pragma once
// Row-by-row evaluation of grid-stride kernels written as work records (ravuzav/grid_stride.hpp).
//
// One emulated thread at a time walks the buffer at the grid's stride, which on a CPU touches a
// new cache line (often in the same few cache sets) for every element. Evaluating a run of
// consecutive threads together, element row by element row, reads and writes memory
// contiguously instead, and with the threads' states in plain arrays the compiler steps several
// threads in one vector instruction. Each thread sees the same calls in the same order as on its
// own (or, for records that can skip elements, the same state at every element), so the results
// are bit-identical to the per-thread evaluation.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ravuzav {

// From ravuzav/grid_stride.hpp, which every work record's source includes.
template <class V, long long Stride>
struct lane_state;
template <class Work>
struct state_room;

namespace hostrt {

using rowwise_fn = void (*)(const void* params, unsigned nblocks, unsigned nthreads,
                            std::uint64_t first, std::uint64_t last);

void register_rowwise(const void* kernel, rowwise_fn run);

// The row-wise form registered for kernel, or null (none registered, or switched off).
rowwise_fn find_rowwise(const void* kernel);

// Switches the row-wise forms off, so tests can compare them with the per-thread evaluation.
void set_rowwise(bool enabled);
bool rowwise();

// Bytes of per-thread state for the threads evaluated together. Wide rows keep the hardware
// prefetchers streaming; the states are walked in order once per row, so they stay in L1 or L2.
constexpr std::size_t rowwise_state_bytes = 64 * 1024;

// Measured on one core over 25,000,000 floats, four rows at a time sum 3.5 times faster than one.
constexpr int rows_together = 4;

// Threads evaluated together: as many as rowwise_state_bytes of state holds, at least 64.
template <class Work>
constexpr long long batch_width() {
  constexpr std::size_t bytes = state_room<Work>::values * sizeof(typename Work::value_type);
  return rowwise_state_bytes / bytes > 64 ? rowwise_state_bytes / bytes : 64;
}

template <class Work, class Params>
void run_rows(const void* params, unsigned nblocks, unsigned nthreads, std::uint64_t first,
              std::uint64_t last) {
  using V = typename Work::value_type;
  constexpr int values = state_room<Work>::values;
  constexpr long long width = batch_width<Work>();
  const Work w = std::make_from_tuple<Work>(*static_cast<const Params*>(params));
  const long long stride = static_cast<long long>(nblocks) * nthreads;
  const long long n = w.count();
  // Batches of equal width, so no batch walks the whole buffer for a few threads.
  const long long threads = static_cast<long long>(last - first);
  const long long nbatches = (threads + width - 1) / width;
  const long long batch = nbatches == 0 ? 0 : (threads + nbatches - 1) / nbatches;
  // Value k of thread t is state[k * width + t]: each value is a row of threads, side by side.
  V state[values * width];
  auto lane = [&](long long t) { return lane_state<V, width>{state + t}; };
  for (long long i0 = static_cast<long long>(first); i0 < static_cast<long long>(last);
       i0 += batch) {
    const long long nb =
        static_cast<long long>(last) - i0 < batch ? static_cast<long long>(last) - i0 : batch;
    for (long long t = 0; t < nb; ++t)
      w.start(lane(t), i0 + t);
    // Row r holds element i0 + t + r * stride of thread t; the threads still below n form a
    // prefix of the batch. Full rows go a few at a time, each thread's elements in order.
    long long base = i0;
    for (; base + (rows_together - 1) * stride + nb <= n; base += rows_together * stride) {
      for (long long t = 0; t < nb; ++t)
        for (int r = 0; r < rows_together; ++r)
          w.visit(lane(t), base + r * stride + t);
    }
    for (; base < n; base += stride) {
      const long long active = n - base < nb ? n - base : nb;
      for (long long t = 0; t < active; ++t)
        w.visit(lane(t), base + t);
    }
    for (long long t = 0; t < nb; ++t)
      w.finish(lane(t), i0 + t);
  }
}

// A record with skipper(k), a function object that moves any thread's state past k elements
// without visiting them, and a finish that does nothing, needs no worker to own a thread from
// its first element to its last. Such a record is run by whole rows instead: each chunk of
// threads stands for a run of rows of every thread, so a worker reads or writes one stretch of
// the buffer, where a strip of each row starves the prefetchers once many workers share rows.
template <class Work, class = void>
struct skips_elements : std::false_type {};
template <class Work>
struct skips_elements<Work, std::void_t<decltype(std::declval<const Work&>().skipper(0LL))>>
    : std::true_type {};

template <class Work, class Params>
void run_row_ranges(const void* params, unsigned nblocks, unsigned nthreads, std::uint64_t first,
                    std::uint64_t last) {
  using V = typename Work::value_type;
  constexpr int values = state_room<Work>::values;
  constexpr long long width = batch_width<Work>();
  const Work w = std::make_from_tuple<Work>(*static_cast<const Params*>(params));
  const long long stride = static_cast<long long>(nblocks) * nthreads;
  const long long n = w.count();
  // Chunks of threads partition 0 .. stride - 1, so these row runs partition the rows.
  const long long rows = n > 0 ? (n + stride - 1) / stride : 0;
  const long long r0 = static_cast<long long>(first) * rows / stride;
  const long long r1 = static_cast<long long>(last) * rows / stride;
  if (r0 == r1) return;
  const auto skip = w.skipper(r0);
  V state[values * width];
  auto lane = [&](long long t) { return lane_state<V, width>{state + t}; };
  for (long long t0 = 0; t0 < stride; t0 += width) {
    const long long nb = stride - t0 < width ? stride - t0 : width;
    for (long long t = 0; t < nb; ++t) {
      w.start(lane(t), t0 + t);
      skip(lane(t));
    }
    for (long long r = r0; r < r1; ++r) {
      const long long base = r * stride + t0;
      const long long active = n - base < nb ? n - base : nb;
      for (long long t = 0; t < active; ++t)
        w.visit(lane(t), base + t);
    }
  }
}

template <class Work, class... P>
bool register_rowwise_for(void (*kernel)(P...)) {
  using params_t = std::tuple<std::decay_t<P>...>;
  if constexpr (skips_elements<Work>::value)
    register_rowwise(reinterpret_cast<const void*>(kernel), &run_row_ranges<Work, params_t>);
  else
    register_rowwise(reinterpret_cast<const void*>(kernel), &run_rows<Work, params_t>);
  return true;
}

}  // namespace hostrt
}  // namespace ravuzav

#define RAVUZAV_ROWWISE_CONCAT2(a, b) a##b
#define RAVUZAV_ROWWISE_CONCAT(a, b) RAVUZAV_ROWWISE_CONCAT2(a, b)
#define RAVUZAV_ROWWISE_KERNEL(kernel, ...)                                              \
  [[maybe_unused]] static const bool RAVUZAV_ROWWISE_CONCAT(ravuzav_rowwise_registered_, \
                                                            __COUNTER__) =               \
      ::ravuzav::hostrt::register_rowwise_for<__VA_ARGS__>(kernel);
