#pragma once
// How far a normal draw made on a device may lie from the same draw made on the host.

#include <cmath>

#include "ravuzav/kelcu_random.hpp"

namespace ravuzav {
namespace test {

// The seeds agree exactly on both sides; the value is c * r with r = sqrtf(-2 logf(u1)) and
// c = cosf(2 pi u2). The device's logf (1 ulp) and cosf (2 ulp of |c| <= 1) against the host's
// move the product by at most ~4 ulp of r; 8 ulp of max(r, 1) leaves room for the roundings.
// On the host backend the kernels call the very host routines, so no difference is allowed.
inline float normal_draw_tolerance(int seed_before) {
#if defined(RAVUZAV_BACKEND_HOST)
  (void)seed_before;
  return 0.0f;
#else
  int s = seed_before;
  const float r = std::sqrt(std::log(dpr32_randf(&s)) * -2.0f);
  return 8.0f * 0x1p-23f * std::fmax(r, 1.0f);
#endif
}

}  // namespace test
}  // namespace ravuzav
