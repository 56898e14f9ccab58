#pragma once
// Warp functions over 32-lane warps: lanes of a warp meet, hand in their values and each reads
// the lane it names, in the same order on every worker.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ravuzav/hostrt/block.hpp"
#include "ravuzav/hostrt/coordinates.hpp"

namespace ravuzav {
namespace hostrt {

inline unsigned lane_id() {
  return (threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z)) % lanes_per_warp;
}

template <class T>
T shuffle(unsigned mask, T var, unsigned source) {
  static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= sizeof(std::uint64_t),
                "warp shuffles move values of at most 8 bytes");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  const std::uint64_t got = warp_exchange(mask, bits, source, 0, nullptr);
  T out;
  std::memcpy(&out, &got, sizeof(T));
  return out;
}

// Source lanes of the four shuffles within segments of width lanes; a lane that would read
// outside its segment reads its own value, as on a GPU.
inline unsigned index_source(int src_lane, int width) {
  const unsigned lane = lane_id(), w = static_cast<unsigned>(width);
  return (lane & ~(w - 1)) + (static_cast<unsigned>(src_lane) & (w - 1));
}
inline unsigned up_source(unsigned delta, int width) {
  const unsigned lane = lane_id(), w = static_cast<unsigned>(width);
  return (lane & (w - 1)) < delta ? lane : lane - delta;
}
inline unsigned down_source(unsigned delta, int width) {
  const unsigned lane = lane_id(), w = static_cast<unsigned>(width);
  return (lane & (w - 1)) + delta >= w ? lane : lane + delta;
}
inline unsigned xor_source(int lane_mask, int width) {
  const unsigned lane = lane_id(), w = static_cast<unsigned>(width);
  const unsigned source = lane ^ static_cast<unsigned>(lane_mask);
  return source >= (lane & ~(w - 1)) + w ? lane : source;
}

}  // namespace hostrt
}  // namespace ravuzav

// One set of shuffles per type CUDA provides them for, so other arguments convert as under nvcc.
#define RAVUZAV_HOSTRT_SHUFFLES(T)                                                                 \
  inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize) {                  \
    return ::ravuzav::hostrt::shuffle(mask, var, ::ravuzav::hostrt::index_source(srcLane, width)); \
  }                                                                                                \
  inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {            \
    return ::ravuzav::hostrt::shuffle(mask, var, ::ravuzav::hostrt::up_source(delta, width));      \
  }                                                                                                \
  inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {          \
    return ::ravuzav::hostrt::shuffle(mask, var, ::ravuzav::hostrt::down_source(delta, width));    \
  }                                                                                                \
  inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize) {             \
    return ::ravuzav::hostrt::shuffle(mask, var, ::ravuzav::hostrt::xor_source(laneMask, width));  \
  }
RAVUZAV_HOSTRT_SHUFFLES(int)
RAVUZAV_HOSTRT_SHUFFLES(unsigned int)
RAVUZAV_HOSTRT_SHUFFLES(long)
RAVUZAV_HOSTRT_SHUFFLES(unsigned long)
RAVUZAV_HOSTRT_SHUFFLES(long long)
RAVUZAV_HOSTRT_SHUFFLES(unsigned long long)
RAVUZAV_HOSTRT_SHUFFLES(float)
RAVUZAV_HOSTRT_SHUFFLES(double)

inline unsigned __ballot_sync(unsigned mask, int predicate) {
  unsigned ballot = 0;
  ravuzav::hostrt::warp_exchange(mask, 0, ravuzav::hostrt::lane_id(), predicate, &ballot);
  return ballot;
}
inline int __any_sync(unsigned mask, int predicate) {
  return __ballot_sync(mask, predicate) != 0;
}
inline int __all_sync(unsigned mask, int predicate) {
  return __ballot_sync(mask, !predicate) == 0;
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  ravuzav::hostrt::warp_exchange(mask, 0, ravuzav::hostrt::lane_id(), 0, nullptr);
}
// Always inlined, so that each place in a kernel calls active_lanes from an address of its own.
inline __attribute__((always_inline)) unsigned __activemask() {
  return ravuzav::hostrt::active_lanes();
}
