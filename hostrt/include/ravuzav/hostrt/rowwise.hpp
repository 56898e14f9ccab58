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
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravuzav {

// From ravuzav/grid_stride.hpp, which every work record's source includes.
template <class V, long long Stride>
struct lane_state;
template <class Work>
struct state_room;

namespace hostrt {

// What the chunks of one row-wise launch share: the stretches of rows each has evaluated, for
// the forms whose threads' states are combined from pieces once every row is done.
struct rowwise_launch {
  // The threads' states over rows [first, last); ready once those rows are all evaluated and no
  // chunk is folding it. A piece folded into its neighbour is left empty (first = last = -1).
  struct piece {
    long long first, last;
    bool ready;
    std::unique_ptr<unsigned char[]> state;
  };
  std::mutex lock;
  std::vector<std::unique_ptr<piece>> pieces;
};

using rowwise_fn = void (*)(const void* params, unsigned nblocks, unsigned nthreads,
                            std::uint64_t first, std::uint64_t last, rowwise_launch* shared);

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
              std::uint64_t last, rowwise_launch*) {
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

// A record whose visit only stores, buffer[i] = stored(s, i) with buffer = stores_to(), may
// have its stores streamed past the caches for a buffer far larger than they are: a plain
// store first reads the line it writes, which halves what memory gives a fill.
template <class Work, class = void>
struct streams_stores : std::false_type {};
template <class Work>
struct streams_stores<Work, std::void_t<typename Work::stored_type,
                                        decltype(std::declval<const Work&>().stores_to())>>
    : std::true_type {};

// Four times the largest last-level cache of the machines measured.
constexpr std::size_t stream_from_bytes = std::size_t{32} << 20;
// Values a thread run computes before they are stored: a few KB, which stay in L1.
constexpr long long stream_piece = 512;

// Stores m values at to: plain stores up to a 16-byte boundary and for the tail, streaming
// ones between.
template <class T>
void stream_store(T* to, const T* from, long long m) {
#if defined(__x86_64__) || defined(__SSE2__)
  auto* dst = reinterpret_cast<unsigned char*>(to);
  const auto* src = reinterpret_cast<const unsigned char*>(from);
  std::size_t bytes = static_cast<std::size_t>(m) * sizeof(T);
  std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15;
  if (head > bytes) head = bytes;
  __builtin_memcpy(dst, src, head);
  std::size_t i = head;
  for (; i + 16 <= bytes; i += 16) {
    __m128i v;
    __builtin_memcpy(&v, src + i, 16);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
  __builtin_memcpy(dst + i, src + i, bytes - i);
#else
  for (long long k = 0; k < m; ++k)
    to[k] = from[k];
#endif
}

// Streaming stores are weakly ordered: they must be done before the chunk says it is.
inline void stream_fence() {
#if defined(__x86_64__) || defined(__SSE2__)
  _mm_sfence();
#endif
}

// Elements from .. from + count - 1 computed a piece at a time into L1 and stored past the
// caches; state_of(k) is the state of element from + k's thread.
template <class Work, class State>
void stream_elements(const Work& w, long long from, long long count, State state_of) {
  for (long long k0 = 0; k0 < count; k0 += stream_piece) {
    const long long m = count - k0 < stream_piece ? count - k0 : stream_piece;
    typename Work::stored_type out[stream_piece];
    for (long long k = 0; k < m; ++k)
      out[k] = w.stored(state_of(k0 + k), from + k0 + k);
    stream_store(w.stores_to() + from + k0, out, m);
  }
}

template <class Work, class Params>
void run_row_ranges(const void* params, unsigned nblocks, unsigned nthreads, std::uint64_t first,
                    std::uint64_t last, rowwise_launch*) {
  using V = typename Work::value_type;
  constexpr int values = state_room<Work>::values;
  constexpr long long width = batch_width<Work>();
  const Work w = std::make_from_tuple<Work>(*static_cast<const Params*>(params));
  const long long stride = static_cast<long long>(nblocks) * nthreads;
  const long long n = w.count();
  // Chunks of threads partition 0 .. stride - 1, so these row runs partition the rows.
  const long long rows = n > 0 ? (n + stride - 1) / stride : 0;
  bool stream = false;
  if constexpr (streams_stores<Work>::value)
    stream = static_cast<std::size_t>(n) * sizeof(typename Work::stored_type) >= stream_from_bytes;
  if constexpr (Work::values == 0) {
    // Without state no element waits on its thread's earlier ones: each chunk takes an equal
    // stretch of whole cache lines and walks it end to end, where runs of rows split unevenly
    // and batches of threads jump between its rows.
    constexpr long long line = 64 / sizeof(V) > 0 ? 64 / sizeof(V) : 1;
    const long long lines = (n + line - 1) / line;
    const long long i0 = static_cast<long long>(first) * lines / stride * line;
    const long long i1 = std::min(n, static_cast<long long>(last) * lines / stride * line);
    V none[1];
    const lane_state<V, 1> s{none};
    if constexpr (streams_stores<Work>::value) {
      if (stream) {
        stream_elements(w, i0, i1 - i0, [&](long long) { return s; });
        stream_fence();
        return;
      }
    }
    for (long long i = i0; i < i1; ++i)
      w.visit(s, i);
    return;
  }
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
      if constexpr (streams_stores<Work>::value) {
        if (stream) {
          stream_elements(w, base, active, lane);
          continue;
        }
      }
      for (long long t = 0; t < active; ++t)
        w.visit(lane(t), base + t);
    }
  }
  if (stream) stream_fence();
}

// A record whose per-thread state over a thread's elements can be had in pieces, by rows,
// and combined in row order into what one walk gives, bit for bit, declares
// combines_segments and provides identity(s), the state before a piece that does not begin at
// the thread's first element, and combine(s, later), which folds a later piece's state into s.
// Each worker then reads one stretch of the buffer, as for records that skip elements.
template <class Work, class = void>
struct combines_segments : std::false_type {};
template <class Work>
struct combines_segments<Work, std::enable_if_t<Work::combines_segments>> : std::true_type {};

constexpr std::size_t combined_state_bytes = std::size_t{1} << 20;

// One thread's state in a piece: value k of thread t at first[k * stride + t].
template <class V>
struct piece_lane {
  V* first;
  long long stride;
  V& operator[](int k) const { return first[k * stride]; }
};

template <class Work, class Params>
void run_combined(const void* params, unsigned nblocks, unsigned nthreads, std::uint64_t first,
                  std::uint64_t last, rowwise_launch* shared) {
  using V = typename Work::value_type;
  constexpr int values = state_room<Work>::values;
  const Work w = std::make_from_tuple<Work>(*static_cast<const Params*>(params));
  const long long stride = static_cast<long long>(nblocks) * nthreads;
  const long long n = w.count();
  // A grid too wide for every chunk to hold all its threads' states goes by strips instead;
  // the choice rests on the grid alone, so every chunk of a launch makes the same one.
  if (static_cast<std::size_t>(values) * stride * sizeof(V) > combined_state_bytes)
    return run_rows<Work, Params>(params, nblocks, nthreads, first, last, shared);
  const long long rows = n > 0 ? (n + stride - 1) / stride : 0;
  if (rows == 0) {
    // No thread has an element: each still starts and finishes, as on its own.
    V state[values];
    const piece_lane<V> s{state, 1};
    for (long long t = static_cast<long long>(first); t < static_cast<long long>(last); ++t) {
      w.start(s, t);
      w.finish(s, t);
    }
    return;
  }
  // Chunks of threads partition 0 .. stride - 1, so these row runs partition the rows.
  const long long r0 = static_cast<long long>(first) * rows / stride;
  const long long r1 = static_cast<long long>(last) * rows / stride;
  if (r0 == r1) return;
  // Every thread's state side by side for the whole width of a row, so each row is read in one
  // sweep; for the library's grids that is at most 100 KB, which stays in L2.
  // Held by the launch from the start, so a chunk that a fault ends leaves nothing behind.
  const std::size_t bytes = static_cast<std::size_t>(values) * stride * sizeof(V);
  rowwise_launch::piece* mine;
  {
    auto made = std::make_unique<rowwise_launch::piece>(rowwise_launch::piece{
        r0, r1, false, std::unique_ptr<unsigned char[]>(new unsigned char[bytes])});
    mine = made.get();
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->pieces.push_back(std::move(made));
  }
  V* const state = reinterpret_cast<V*>(mine->state.get());
  auto lane = [&](V* base, long long t) { return piece_lane<V>{base + t, stride}; };
  for (long long t = 0; t < stride; ++t) {
    if (r0 == 0)
      w.start(lane(state, t), t);
    else
      w.identity(lane(state, t));
  }
  // Full rows a few at a time, each thread's elements in order, as run_rows does.
  long long r = r0;
  for (; r + rows_together <= r1 && (r + rows_together) * stride <= n; r += rows_together) {
    const long long base = r * stride;
    for (long long t = 0; t < stride; ++t)
      for (int k = 0; k < rows_together; ++k)
        w.visit(lane(state, t), base + k * stride + t);
  }
  for (; r < r1; ++r) {
    const long long base = r * stride;
    const long long active = n - base < stride ? n - base : stride;
    for (long long t = 0; t < active; ++t)
      w.visit(lane(state, t), base + t);
  }
  // A piece once done is folded with the done pieces beside it by whichever chunk finishes
  // either, so the folds run while other chunks still read, and the last chunk in has a fold or
  // two left where it had every piece to fold. Folds keep row order; combine is associative, as
  // a walk split at any row gives the same state.
  auto fold = [&](rowwise_launch::piece* into, rowwise_launch::piece* later) {
    V* const a = reinterpret_cast<V*>(into->state.get());
    V* const b = reinterpret_cast<V*>(later->state.get());
    for (long long t = 0; t < stride; ++t)
      w.combine(lane(a, t), lane(b, t));
    into->last = later->last;
    later->first = later->last = -1;
  };
  for (;;) {
    rowwise_launch::piece* before = nullptr;
    rowwise_launch::piece* after = nullptr;
    {
      std::lock_guard<std::mutex> guard(shared->lock);
      if (mine->first == 0 && mine->last == rows) break;
      for (const auto& p : shared->pieces) {
        if (!p->ready) continue;
        if (p->last == mine->first) before = p.get();
        if (p->first == mine->last) after = p.get();
      }
      if (before == nullptr && after == nullptr) {
        mine->ready = true;
        return;
      }
      if (before != nullptr) before->ready = false;
      if (after != nullptr) after->ready = false;
    }
    if (before != nullptr) {
      fold(before, mine);
      mine = before;
    }
    if (after != nullptr) fold(mine, after);
  }
  // Every row is in: this piece began at row 0, with each thread's start.
  V* const all = reinterpret_cast<V*>(mine->state.get());
  for (long long t = 0; t < stride; ++t)
    w.finish(lane(all, t), t);
}

template <class Work, class... P>
bool register_rowwise_for(void (*kernel)(P...)) {
  using params_t = std::tuple<std::decay_t<P>...>;
  if constexpr (combines_segments<Work>::value)
    register_rowwise(reinterpret_cast<const void*>(kernel), &run_combined<Work, params_t>);
  else if constexpr (skips_elements<Work>::value)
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
