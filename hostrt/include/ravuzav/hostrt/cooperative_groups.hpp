#pragma once
// Cooperative groups over the runtime's blocks and warps: a group of lanes of one warp meets
// through the warp functions with its own mask, a block through the block barrier, a grid
// through the barrier of a cooperative launch.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ravuzav/hostrt/block.hpp"
#include "ravuzav/hostrt/coordinates.hpp"
#include "ravuzav/hostrt/warp.hpp"

namespace ravuzav {
namespace hostrt {
// Defined in grid.cpp: whether this thread's grid came from a cooperative launch, and its barrier.
bool in_cooperative_grid();
void grid_barrier();
// Fails the calling thread's block, naming what the kernel asked for.
[[noreturn]] void refuse_group(const char* what);
}  // namespace hostrt
}  // namespace ravuzav

namespace cooperative_groups {
namespace details {

inline unsigned block_rank() {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}
inline unsigned block_threads() {
  return blockDim.x * blockDim.y * blockDim.z;
}
// The lanes of the caller's warp that exist in its block.
inline unsigned present_lanes() {
  const unsigned first = block_rank() - ravuzav::hostrt::lane_id();
  const unsigned present = block_threads() - first;
  return present >= 32 ? ~0u : (1u << present) - 1;
}
inline unsigned nth_lane(unsigned mask, unsigned n) {
  for (; n != 0 && mask != 0; --n)
    mask &= mask - 1;
  return mask == 0 ? 32u : static_cast<unsigned>(__builtin_ctz(mask));
}
// Bits of lanes (warp lanes) renumbered by their rank among the lanes of mask.
inline unsigned by_rank(unsigned lanes, unsigned mask) {
  unsigned out = 0, r = 0;
  for (unsigned m = mask; m != 0; m &= m - 1, ++r)
    if ((lanes >> __builtin_ctz(m)) & 1u) out |= 1u << r;
  return out;
}

// Every lane of mask hands in var and reads the one of lane source; values of any size travel
// eight bytes at a time.
template <class T>
T exchange(unsigned mask, const T& var, unsigned source) {
  static_assert(std::is_trivially_copyable<T>::value,
                "group shuffles move trivially copyable values");
  constexpr std::size_t words = (sizeof(T) + 7) / 8;
  std::uint64_t in[words] = {}, out[words];
  std::memcpy(in, &var, sizeof(T));
  for (std::size_t i = 0; i < words; ++i)
    out[i] = ravuzav::hostrt::shuffle(mask, in[i], source);
  T result;
  std::memcpy(&result, out, sizeof(T));
  return result;
}

// The meeting of a group of consecutive block ranks (the block, or a tile wider than a warp)
// that holds the caller at rank; the block's last tile may be short.
inline void sync_run(unsigned rank, unsigned size) {
  const unsigned first = block_rank() - rank;
  ravuzav::hostrt::range_barrier(first, std::min(size, block_threads() - first));
}

}  // namespace details

// Any group, as the type-erased handle CUDA passes around: the whole block (lanes 0) or lanes
// of one warp.
class thread_group {
 public:
  void sync() const {
    if (lanes_ == 0)
      details::sync_run(rank_, size_);
    else
      __syncwarp(lanes_);
  }
  unsigned long long size() const { return size_; }
  unsigned long long num_threads() const { return size_; }
  unsigned long long thread_rank() const { return rank_; }

 protected:
  thread_group(unsigned lanes, unsigned size, unsigned rank)
      : lanes_(lanes), size_(size), rank_(rank) {}
  unsigned lanes_;
  unsigned size_;
  unsigned rank_;

  friend thread_group tiled_partition(const thread_group& parent, unsigned tilesz);
  template <class G>
  friend unsigned group_lanes(const G& g);
};

class thread_block : public thread_group {
 public:
  void sync() const { __syncthreads(); }
  unsigned thread_rank() const { return details::block_rank(); }
  unsigned size() const { return details::block_threads(); }
  unsigned num_threads() const { return details::block_threads(); }
  dim3 group_index() const { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }
  dim3 thread_index() const { return dim3(threadIdx.x, threadIdx.y, threadIdx.z); }
  dim3 dim_threads() const { return blockDim; }
  dim3 group_dim() const { return blockDim; }

 private:
  thread_block() : thread_group(0, details::block_threads(), details::block_rank()) {}
  friend thread_block this_thread_block();
};

inline thread_block this_thread_block() {
  return thread_block();
}

namespace details {

// Lanes of one warp, ranked in lane order: tiles and coalesced groups alike.
class lane_group : public thread_group {
 public:
  void sync() const { __syncwarp(lanes_); }
  unsigned thread_rank() const { return rank_; }
  unsigned meta_group_rank() const { return meta_rank_; }
  unsigned meta_group_size() const { return meta_size_; }

  template <class T>
  T shfl(T var, unsigned src_rank) const {
    return exchange(lanes_, var, lane_of(src_rank % size_));
  }
  template <class T>
  T shfl_up(T var, unsigned delta) const {
    return exchange(lanes_, var, lane_of(rank_ >= delta ? rank_ - delta : rank_));
  }
  template <class T>
  T shfl_down(T var, unsigned delta) const {
    return exchange(lanes_, var, lane_of(rank_ + delta < size_ ? rank_ + delta : rank_));
  }
  template <class T>
  T shfl_xor(T var, unsigned lane_mask) const {
    const unsigned r = rank_ ^ lane_mask;
    return exchange(lanes_, var, lane_of(r < size_ ? r : rank_));
  }
  unsigned ballot(int predicate) const { return by_rank(__ballot_sync(lanes_, predicate), lanes_); }
  int any(int predicate) const { return __any_sync(lanes_, predicate); }
  int all(int predicate) const { return __all_sync(lanes_, predicate); }

  // Bitwise equality, as the hardware compares; one exchange per member.
  template <class T>
  unsigned match_any(T value) const {
    return by_rank(matching_lanes(value), lanes_);
  }
  template <class T>
  unsigned match_all(T value, int& predicate) const {
    const T first = exchange(lanes_, value, lane_of(0));
    predicate = __all_sync(lanes_, std::memcmp(&first, &value, sizeof(T)) == 0);
    return predicate ? by_rank(lanes_, lanes_) : 0u;
  }

  // Warp lanes of the members whose value equals the caller's.
  template <class T>
  unsigned matching_lanes(const T& value) const {
    static_assert(std::is_trivially_copyable<T>::value, "match compares trivially copyable values");
    unsigned same = 0;
    for (unsigned m = lanes_; m != 0; m &= m - 1) {
      const unsigned lane = static_cast<unsigned>(__builtin_ctz(m));
      const T v = exchange(lanes_, value, lane);
      if (std::memcmp(&v, &value, sizeof(T)) == 0) same |= 1u << lane;
    }
    return same;
  }

 protected:
  lane_group(unsigned lanes, unsigned size, unsigned meta_rank, unsigned meta_size)
      : thread_group(lanes, size,
                     static_cast<unsigned>(
                         __builtin_popcount(lanes & ((1u << ravuzav::hostrt::lane_id()) - 1)))),
        meta_rank_(meta_rank),
        meta_size_(meta_size) {}
  unsigned lane_of(unsigned rank) const { return nth_lane(lanes_, rank); }
  unsigned meta_rank_, meta_size_;
};

}  // namespace details

namespace details {

// A tile of Size consecutive threads (a power of two up to a warp), ranked within its tile.
template <unsigned Size>
class tile_group : public lane_group {
  static_assert(Size >= 1 && Size <= 32 && (Size & (Size - 1)) == 0,
                "thread_block_tile sizes are powers of two up to 32 on the host backend");

 public:
  static constexpr unsigned num_threads() { return Size; }
  static constexpr unsigned size() { return Size; }
  unsigned thread_rank() const { return rank_; }

  template <class T>
  T shfl(T var, unsigned src_rank) const {
    return exchange(lanes_, var, first_ + (src_rank & (Size - 1)));
  }

 protected:
  // Members of the parent's ranks [tile * Size, tile * Size + Size), given as warp lanes.
  tile_group(unsigned lanes, unsigned meta_rank, unsigned meta_size)
      : lane_group(lanes, Size, meta_rank, meta_size),
        first_(static_cast<unsigned>(__builtin_ctz(lanes))) {}
  unsigned first_;
};

// A tile of Size consecutive threads wider than a warp: its members meet by themselves. CUDA
// gives such tiles no shuffles or votes.
template <unsigned Size>
class wide_tile : public thread_group {
  static_assert(Size <= 1024 && (Size & (Size - 1)) == 0,
                "thread_block_tile sizes are powers of two up to 1024");

 public:
  void sync() const { sync_run(rank_, Size); }
  static constexpr unsigned num_threads() { return Size; }
  static constexpr unsigned size() { return Size; }
  unsigned thread_rank() const { return rank_; }
  unsigned meta_group_rank() const { return meta_rank_; }
  unsigned meta_group_size() const { return meta_size_; }

 protected:
  wide_tile(unsigned, unsigned meta_rank, unsigned meta_size)
      : thread_group(0, Size, block_rank() % Size), meta_rank_(meta_rank), meta_size_(meta_size) {}
  unsigned meta_rank_, meta_size_;
};

template <unsigned Size>
using tile_base = std::conditional_t<(Size <= 32), tile_group<Size>, wide_tile<Size>>;

// The warp lanes of the caller's tile of Size (all of them for a tile of a warp or more).
template <unsigned Size>
unsigned tile_lanes() {
  if constexpr (Size >= 32) {
    return present_lanes();
  } else {
    const unsigned lane = ravuzav::hostrt::lane_id();
    return (((1u << Size) - 1) << (lane & ~(Size - 1))) & present_lanes();
  }
}

}  // namespace details

// A tile made from a Parent group converts to the tile of unnamed parent that functions take.
template <unsigned Size, class Parent = void>
class thread_block_tile : public details::tile_base<Size> {
 public:
  template <class P>
  thread_block_tile(const thread_block_tile<Size, P>& other)  // NOLINT: converts as in CUDA
      : details::tile_base<Size>(other) {}

 private:
  thread_block_tile(unsigned lanes, unsigned meta_rank, unsigned meta_size)
      : details::tile_base<Size>(lanes, meta_rank, meta_size) {}

  template <unsigned N>
  friend thread_block_tile<N, thread_block> tiled_partition(const thread_block& parent);
  template <unsigned N, unsigned M, class P>
  friend thread_block_tile<N, thread_block_tile<M, P>> tiled_partition(
      const thread_block_tile<M, P>& parent);
};

template <unsigned Size>
thread_block_tile<Size, thread_block> tiled_partition(const thread_block&) {
  const unsigned threads = details::block_threads();
  return thread_block_tile<Size, thread_block>(
      details::tile_lanes<Size>(), details::block_rank() / Size, (threads + Size - 1) / Size);
}

template <unsigned Size, unsigned ParentSize, class P>
thread_block_tile<Size, thread_block_tile<ParentSize, P>> tiled_partition(
    const thread_block_tile<ParentSize, P>& parent) {
  static_assert(Size <= ParentSize, "a tile divides its parent tile");
  return thread_block_tile<Size, thread_block_tile<ParentSize, P>>(
      details::tile_lanes<Size>(), parent.thread_rank() / Size, ParentSize / Size);
}

namespace details {

template <class G>
struct is_wide_tile : std::false_type {};
template <unsigned Size, class P>
struct is_wide_tile<thread_block_tile<Size, P>> : std::bool_constant<(Size > 32)> {};

// The members of a wide tile hand in their values by rank and each folds what it needs from
// fold(value_of_rank, members); a second meeting keeps the slots until every member has read.
template <class V, class Fold>
V wide_fold(unsigned rank, unsigned size, const V& value, Fold&& fold) {
  static_assert(std::is_trivially_copyable<V>::value,
                "reductions and scans of a wide tile move trivially copyable values");
  // One block at a time runs on a worker, so this is the running block's. Members only
  // interleave at the meetings, where nobody holds a pointer into it.
  static thread_local std::vector<unsigned char> slots;
  const unsigned first = block_rank() - rank;
  const unsigned members = std::min(size, block_threads() - first);
  if (slots.size() < block_threads() * sizeof(V)) slots.resize(block_threads() * sizeof(V));
  std::memcpy(slots.data() + (first + rank) * sizeof(V), &value, sizeof(V));
  ravuzav::hostrt::range_barrier(first, members);
  const auto value_of = [&](unsigned r) {
    V v = value;
    std::memcpy(&v, slots.data() + (first + r) * sizeof(V), sizeof(V));
    return v;
  };
  const V result = fold(value_of, members);
  ravuzav::hostrt::range_barrier(first, members);
  return result;
}

}  // namespace details

// The single calling thread.
inline thread_block_tile<1, void> this_thread() {
  return tiled_partition<1>(this_thread_block());
}

// The threads of the warp that arrived here together.
class coalesced_group : public details::lane_group {
 public:
  unsigned size() const { return size_; }
  unsigned num_threads() const { return size_; }

 private:
  explicit coalesced_group(unsigned lanes)
      : lane_group(lanes, static_cast<unsigned>(__builtin_popcount(lanes)), 0, 1) {}
  friend coalesced_group coalesced_threads();
  template <class G>
  friend coalesced_group labeled_partition(const G& g, int label);
  template <class G>
  friend coalesced_group binary_partition(const G& g, bool predicate);
};

// Not inlined: the address it returns to tells call sites apart, so the lanes of a warp that
// took different branches form different groups.
__attribute__((noinline)) inline coalesced_group coalesced_threads() {
  return coalesced_group(ravuzav::hostrt::coalesce_lanes(__builtin_return_address(0)));
}

template <class G>
coalesced_group labeled_partition(const G& g, int label) {
  static_assert(std::is_base_of<details::lane_group, G>::value,
                "labeled_partition takes a tile or a coalesced group");
  return coalesced_group(g.matching_lanes(label));
}

template <class G>
coalesced_group binary_partition(const G& g, bool predicate) {
  static_assert(std::is_base_of<details::lane_group, G>::value,
                "binary_partition takes a tile or a coalesced group");
  const unsigned lanes = group_lanes(g);
  const unsigned yes = __ballot_sync(lanes, predicate) & lanes;
  return coalesced_group(predicate ? yes : lanes & ~yes);
}

template <class G>
unsigned group_lanes(const G& g) {
  return g.lanes_;
}

// Tiles of a block (tilesz the block's size, or a power of two) or of a group of lanes, as
// type-erased groups.
inline thread_group tiled_partition(const thread_group& parent, unsigned tilesz) {
  if (tilesz == 0 || (tilesz & (tilesz - 1)) != 0 || tilesz > parent.size_)
    ravuzav::hostrt::refuse_group(
        "tiled_partition with a tile size that is not a power of two "
        "dividing the group");
  if (parent.lanes_ == 0 && tilesz == parent.size_) return parent;
  // Tiles wider than a warp are runs of consecutive block ranks, as their parent is.
  if (tilesz > 32) return thread_group(0, tilesz, parent.rank_ % tilesz);
  // The tile holds the parent's ranks [first, first + tilesz); a block's ranks within a warp
  // are its lanes.
  const unsigned parent_lanes = parent.lanes_ == 0 ? details::present_lanes() : parent.lanes_;
  const unsigned first = parent.rank_ / tilesz * tilesz;
  const unsigned first_in_warp =
      parent.lanes_ == 0 ? first - (details::block_rank() - ravuzav::hostrt::lane_id()) : first;
  unsigned lanes = 0;
  for (unsigned r = first_in_warp; r < first_in_warp + tilesz; ++r) {
    const unsigned lane = details::nth_lane(parent_lanes, r);
    if (lane < 32) lanes |= 1u << lane;
  }
  return thread_group(lanes, tilesz, parent.rank_ % tilesz);
}

// The grid of a cooperative launch.
class grid_group {
 public:
  bool is_valid() const { return ravuzav::hostrt::in_cooperative_grid(); }
  void sync() const { ravuzav::hostrt::grid_barrier(); }
  unsigned long long thread_rank() const {
    return block_rank() * details::block_threads() + details::block_rank();
  }
  unsigned long long size() const { return num_blocks() * details::block_threads(); }
  unsigned long long num_threads() const { return size(); }
  unsigned long long block_rank() const {
    return blockIdx.x + static_cast<unsigned long long>(gridDim.x) *
                            (blockIdx.y + static_cast<unsigned long long>(gridDim.y) * blockIdx.z);
  }
  unsigned long long num_blocks() const {
    return static_cast<unsigned long long>(gridDim.x) * gridDim.y * gridDim.z;
  }
  dim3 group_dim() const { return blockDim; }
  dim3 dim_blocks() const { return gridDim; }
  dim3 block_index() const { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }

 private:
  grid_group() = default;
  friend grid_group this_grid();
};

inline grid_group this_grid() {
  return grid_group();
}

template <class G>
void sync(const G& g) {
  g.sync();
}

// One member (rank 0) calls f; with _broadcast every member gets what it returned.
template <class G, class F, class... A>
void invoke_one(const G& g, F&& f, A&&... args) {
  static_assert(std::is_base_of<details::lane_group, G>::value,
                "invoke_one takes a tile or a coalesced group");
  if (g.thread_rank() == 0) static_cast<F&&>(f)(static_cast<A&&>(args)...);
}
template <class G, class F, class... A>
auto invoke_one_broadcast(const G& g, F&& f, A&&... args)
    -> std::decay_t<decltype(static_cast<F&&>(f)(static_cast<A&&>(args)...))> {
  static_assert(std::is_base_of<details::lane_group, G>::value,
                "invoke_one_broadcast takes a tile or a coalesced group");
  std::decay_t<decltype(static_cast<F&&>(f)(static_cast<A&&>(args)...))> result{};
  if (g.thread_rank() == 0) result = static_cast<F&&>(f)(static_cast<A&&>(args)...);
  return g.shfl(result, 0);
}

template <class T>
struct plus {
  T operator()(const T& a, const T& b) const { return a + b; }
};
template <class T>
struct less {
  T operator()(const T& a, const T& b) const { return b < a ? b : a; }
};
template <class T>
struct greater {
  T operator()(const T& a, const T& b) const { return a < b ? b : a; }
};
template <class T>
struct bit_and {
  T operator()(const T& a, const T& b) const { return a & b; }
};
template <class T>
struct bit_or {
  T operator()(const T& a, const T& b) const { return a | b; }
};
template <class T>
struct bit_xor {
  T operator()(const T& a, const T& b) const { return a ^ b; }
};

namespace details {
template <class G, class T, class Op>
auto lane_reduce(const G& g, T&& value, Op&& op) -> std::decay_t<T>;
template <class G, class T, class Op>
auto lane_inclusive_scan(const G& g, T&& value, Op&& op) -> std::decay_t<T>;
}  // namespace details

// Every member gets op folded over the members' values. Groups of a warp or less of a
// power-of-two size fold as a butterfly (the same operands in every lane for a commutative op);
// others, and tiles wider than a warp, in rank order.
template <class G, class T, class Op>
auto reduce(const G& g, T&& value, Op&& op) -> std::decay_t<T> {
  using V = std::decay_t<T>;
  if constexpr (details::is_wide_tile<G>::value) {
    return details::wide_fold(g.thread_rank(), g.num_threads(), static_cast<V>(value),
                              [&](const auto& value_of, unsigned members) {
                                V acc = value_of(0);
                                for (unsigned r = 1; r < members; ++r)
                                  acc = op(acc, value_of(r));
                                return acc;
                              });
  } else {
    return details::lane_reduce(g, static_cast<T&&>(value), op);
  }
}

namespace details {
template <class G, class T, class Op>
auto lane_reduce(const G& g, T&& value, Op&& op) -> std::decay_t<T> {
  static_assert(std::is_base_of<details::lane_group, G>::value,
                "cg::reduce takes a tile or a coalesced group");
  using V = std::decay_t<T>;
  V acc = value;
  const unsigned n = static_cast<unsigned>(g.num_threads());
  if ((n & (n - 1)) == 0) {
    for (unsigned d = 1; d < n; d <<= 1) {
      const V other = g.shfl_xor(acc, d);
      acc = (g.thread_rank() & d) ? op(other, acc) : op(acc, other);
    }
    return acc;
  }
  acc = g.shfl(acc, 0);
  for (unsigned r = 1; r < n; ++r)
    acc = op(acc, g.shfl(static_cast<V>(value), r));
  return acc;
}
}  // namespace details

// Member r gets op folded over the values of ranks 0 .. r, earlier ranks on the left.
template <class G, class T, class Op>
auto inclusive_scan(const G& g, T&& value, Op&& op) -> std::decay_t<T> {
  using V = std::decay_t<T>;
  if constexpr (details::is_wide_tile<G>::value) {
    const unsigned rank = g.thread_rank();
    return details::wide_fold(rank, g.num_threads(), static_cast<V>(value),
                              [&](const auto& value_of, unsigned) {
                                V acc = value_of(0);
                                for (unsigned r = 1; r <= rank; ++r)
                                  acc = op(acc, value_of(r));
                                return acc;
                              });
  } else {
    return details::lane_inclusive_scan(g, static_cast<T&&>(value), op);
  }
}

namespace details {
template <class G, class T, class Op>
auto lane_inclusive_scan(const G& g, T&& value, Op&& op) -> std::decay_t<T> {
  static_assert(std::is_base_of<details::lane_group, G>::value,
                "cg::inclusive_scan takes a tile or a coalesced group");
  using V = std::decay_t<T>;
  V acc = value;
  const unsigned n = static_cast<unsigned>(g.num_threads()), rank = g.thread_rank();
  for (unsigned d = 1; d < n; d <<= 1) {
    const V earlier = g.shfl_up(acc, d);
    if (rank >= d) acc = op(earlier, acc);
  }
  return acc;
}
}  // namespace details
template <class G, class T>
auto inclusive_scan(const G& g, T&& value) -> std::decay_t<T> {
  return inclusive_scan(g, static_cast<T&&>(value), plus<std::decay_t<T>>());
}

// Member r gets op folded over ranks 0 .. r - 1; rank 0, which has nothing to fold, gets T().
template <class G, class T, class Op>
auto exclusive_scan(const G& g, T&& value, Op&& op) -> std::decay_t<T> {
  using V = std::decay_t<T>;
  if constexpr (details::is_wide_tile<G>::value) {
    const unsigned rank = g.thread_rank();
    return details::wide_fold(rank, g.num_threads(), static_cast<V>(value),
                              [&](const auto& value_of, unsigned) {
                                if (rank == 0) return V();
                                V acc = value_of(0);
                                for (unsigned r = 1; r < rank; ++r)
                                  acc = op(acc, value_of(r));
                                return acc;
                              });
  } else {
    const V inclusive = inclusive_scan(g, static_cast<T&&>(value), op);
    const V earlier = g.shfl_up(inclusive, 1);
    return g.thread_rank() == 0 ? V() : earlier;
  }
}
template <class G, class T>
auto exclusive_scan(const G& g, T&& value) -> std::decay_t<T> {
  return exclusive_scan(g, static_cast<T&&>(value), plus<std::decay_t<T>>());
}

// The copy is made when the group calls it, shared among its members by rank; cg::wait is
// the meeting after which every member sees all of it, as on a GPU.
template <class G, class T, class Count>
void memcpy_async(const G& g, T* dst, const T* src, const Count& bytes) {
  const std::size_t n = static_cast<std::size_t>(bytes);
  const std::size_t members = static_cast<std::size_t>(g.num_threads());
  const std::size_t share = (n + members - 1) / members;
  const std::size_t first = std::min(n, share * static_cast<std::size_t>(g.thread_rank()));
  const std::size_t last = std::min(n, first + share);
  std::memcpy(reinterpret_cast<unsigned char*>(dst) + first,
              reinterpret_cast<const unsigned char*>(src) + first, last - first);
}
template <class G, class T, class DstCount, class SrcCount>
void memcpy_async(const G& g, T* dst, const DstCount& dst_count, const T* src,
                  const SrcCount& src_count) {
  const std::size_t n =
      std::min(static_cast<std::size_t>(dst_count), static_cast<std::size_t>(src_count));
  memcpy_async(g, dst, src, n * sizeof(T));
}
template <class G>
void wait(const G& g) {
  g.sync();
}
template <unsigned Count, class G>
void wait_prior(const G& g) {
  g.sync();
}

}  // namespace cooperative_groups

#include "ravuzav/hostrt/cluster_group.hpp"
