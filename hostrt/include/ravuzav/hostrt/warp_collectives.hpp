#pragma once
// Warp functions beyond the shuffles and votes: shuffles of the 16-bit float types, matches and
// reductions. A match or reduction sees every member lane's value, gathered one member at a
// time through the warp exchange, so partial masks behave as on a GPU.

#include <cstdint>
#include <cstring>

#include "ravuzav/hostrt/math_bfloat16.hpp"
#include "ravuzav/hostrt/math_half.hpp"
#include "ravuzav/hostrt/warp.hpp"

RAVUZAV_HOSTRT_SHUFFLES(__half)
RAVUZAV_HOSTRT_SHUFFLES(__half2)
RAVUZAV_HOSTRT_SHUFFLES(__nv_bfloat16)
RAVUZAV_HOSTRT_SHUFFLES(__nv_bfloat162)

namespace ravuzav {
namespace hostrt {

// The values of the member lanes of mask (lanes that exist), indexed by lane; returns the
// members. Every member makes the same exchanges in the same order.
inline unsigned gather_warp(unsigned mask, std::uint64_t value, std::uint64_t (&out)[32]) {
  const unsigned members = mask & active_lanes();
  for (unsigned m = members; m != 0; m &= m - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
    out[l] = warp_exchange(mask, value, l, 0, nullptr);
  }
  return members;
}

template <class T>
std::uint64_t bits_of(T v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof(T));
  return b;
}

// Lanes whose value has the same bits as this lane's.
template <class T>
unsigned match_any(unsigned mask, T value) {
  std::uint64_t all[32];
  const std::uint64_t mine = bits_of(value);
  const unsigned members = gather_warp(mask, mine, all);
  unsigned same = 0;
  for (unsigned m = members; m != 0; m &= m - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
    if (all[l] == mine) same |= 1u << l;
  }
  return same;
}

template <class T, class Op>
T reduce(unsigned mask, T value, Op op) {
  std::uint64_t all[32];
  const unsigned members = gather_warp(mask, bits_of(value), all);
  bool first = true;
  T acc = value;
  for (unsigned m = members; m != 0; m &= m - 1) {
    T v;
    std::memcpy(&v, &all[__builtin_ctz(m)], sizeof(T));
    acc = first ? v : op(acc, v);
    first = false;
  }
  return acc;
}

}  // namespace hostrt
}  // namespace ravuzav

#define RAVUZAV_HOSTRT_MATCHES(T)                                       \
  inline unsigned __match_any_sync(unsigned mask, T value) {            \
    return ::ravuzav::hostrt::match_any(mask, value);                   \
  }                                                                     \
  inline unsigned __match_all_sync(unsigned mask, T value, int* pred) { \
    const unsigned same = ::ravuzav::hostrt::match_any(mask, value);    \
    const unsigned members = mask & __activemask();                     \
    *pred = same == members;                                            \
    return same == members ? members : 0u;                              \
  }
RAVUZAV_HOSTRT_MATCHES(unsigned int)
RAVUZAV_HOSTRT_MATCHES(int)
RAVUZAV_HOSTRT_MATCHES(unsigned long)
RAVUZAV_HOSTRT_MATCHES(long)
RAVUZAV_HOSTRT_MATCHES(unsigned long long)
RAVUZAV_HOSTRT_MATCHES(long long)
RAVUZAV_HOSTRT_MATCHES(float)
RAVUZAV_HOSTRT_MATCHES(double)
#undef RAVUZAV_HOSTRT_MATCHES

// Reductions wrap as the integer type does; the sum is taken in unsigned arithmetic.
inline unsigned __reduce_add_sync(unsigned mask, unsigned value) {
  return ravuzav::hostrt::reduce(mask, value, [](unsigned a, unsigned b) { return a + b; });
}
inline int __reduce_add_sync(unsigned mask, int value) {
  return static_cast<int>(__reduce_add_sync(mask, static_cast<unsigned>(value)));
}
inline unsigned __reduce_min_sync(unsigned mask, unsigned value) {
  return ravuzav::hostrt::reduce(mask, value, [](unsigned a, unsigned b) { return a < b ? a : b; });
}
inline int __reduce_min_sync(unsigned mask, int value) {
  return ravuzav::hostrt::reduce(mask, value, [](int a, int b) { return a < b ? a : b; });
}
inline unsigned __reduce_max_sync(unsigned mask, unsigned value) {
  return ravuzav::hostrt::reduce(mask, value, [](unsigned a, unsigned b) { return a > b ? a : b; });
}
inline int __reduce_max_sync(unsigned mask, int value) {
  return ravuzav::hostrt::reduce(mask, value, [](int a, int b) { return a > b ? a : b; });
}
inline unsigned __reduce_and_sync(unsigned mask, unsigned value) {
  return ravuzav::hostrt::reduce(mask, value, [](unsigned a, unsigned b) { return a & b; });
}
inline unsigned __reduce_or_sync(unsigned mask, unsigned value) {
  return ravuzav::hostrt::reduce(mask, value, [](unsigned a, unsigned b) { return a | b; });
}
inline unsigned __reduce_xor_sync(unsigned mask, unsigned value) {
  return ravuzav::hostrt::reduce(mask, value, [](unsigned a, unsigned b) { return a ^ b; });
}
