#pragma once

#include <cstddef>
#include <type_traits>

#include "ravuzav/kelcu_comp.hpp"

namespace ravuzav {
namespace cmp {

inline namespace RAVUZAV_FP_ABI {
/// A complex number of two doubles, re and im (128 bits in all).
using cucomp128 = cucomp<double>;

/// Arrays of values are copied raw between host and device, so the record is its two parts.
static_assert(sizeof(cucomp128) == 2 * sizeof(double), "cucomp128 is exactly re and im");
static_assert(std::is_standard_layout<cucomp128>::value &&
                  std::is_trivially_copyable<cucomp128>::value,
              "cucomp128 is a plain record");
static_assert(offsetof(cucomp128, re) == 0 && offsetof(cucomp128, im) == sizeof(double),
              "cucomp128 stores re, then im");

__host__ __device__ inline cucomp128 dtocomp(double re, double im) {
  return detail::make<double>(re, im);
}
}  // namespace RAVUZAV_FP_ABI

void test_cucomp128_1();

}  // namespace cmp
}  // namespace ravuzav
