#pragma once
// Grid and block extents as launches give them: an int or a dim3, with CUDA's limits.

#include <cstdint>
#include <type_traits>

#include "ravuzav/hostrt/runtime.hpp"

constexpr int warpSize = 32;

namespace ravuzav {
namespace hostrt {

// A launch extent and the count the caller asked for, kept as given (a negative int stays
// negative) so that the launch record shows what was asked.
struct extent {
  dim3 dims;
  long long count;
};

template <class I, class = std::enable_if_t<std::is_integral<I>::value>>
extent launch_extent(I n) {
  // An extent no dim3 can hold is over every limit; keep it over them.
  const bool negative = std::is_signed<I>::value && n < 0;
  const unsigned long long wide = negative ? 0 : static_cast<unsigned long long>(n);
  const unsigned dims = wide > 0xffffffffULL ? 0xffffffffu : static_cast<unsigned>(wide);
  return {dim3(dims), static_cast<long long>(n)};
}
inline extent launch_extent(dim3 d) {
  const unsigned long long xy = static_cast<unsigned long long>(d.x) * d.y;
  // Saturates instead of wrapping; only a grid far over the limits gets there.
  const unsigned long long most = 0x7fffffffffffffffULL;
  const unsigned long long count = d.z != 0 && xy > most / d.z ? most : xy * d.z;
  return {d, static_cast<long long>(count)};
}

// CUDA's limits on launch extents.
constexpr unsigned max_block_x = 1024, max_block_y = 1024, max_block_z = 64;
constexpr unsigned max_threads_per_block = 1024;
constexpr unsigned max_grid_x = 0x7fffffffu, max_grid_y = 65535, max_grid_z = 65535;

inline uint3 block_coordinates(std::uint64_t b, dim3 grid) {
  const std::uint64_t plane = std::uint64_t{grid.x} * grid.y;
  return uint3{static_cast<unsigned>(b % grid.x), static_cast<unsigned>((b / grid.x) % grid.y),
               static_cast<unsigned>(b / plane)};
}

}  // namespace hostrt
}  // namespace ravuzav
