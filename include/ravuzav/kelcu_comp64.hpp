#pragma once

#include <cstddef>
#include <type_traits>

#include "ravuzav/kelcu_comp.hpp"

namespace ravuzav {
namespace cmp {

inline namespace RAVUZAV_FP_ABI {
/// A complex number of two floats, re and im (64 bits in all).
using cucomp64 = cucomp<float>;

/// Arrays of values are copied raw between host and device, so the record is its two parts.
static_assert(sizeof(cucomp64) == 2 * sizeof(float), "cucomp64 is exactly re and im");
static_assert(std::is_standard_layout<cucomp64>::value &&
                  std::is_trivially_copyable<cucomp64>::value,
              "cucomp64 is a plain record");
static_assert(offsetof(cucomp64, re) == 0 && offsetof(cucomp64, im) == sizeof(float),
              "cucomp64 stores re, then im");

__host__ __device__ inline cucomp64 dtocomp64(float re, float im) {
  return detail::make<float>(re, im);
}
}  // namespace RAVUZAV_FP_ABI

void test_cucomp64_1();

}  // namespace cmp
}  // namespace ravuzav
