#include "ravuzav/cuvect3f.hpp"

namespace ravuzav {

namespace {

// The draw in float, scaled by 2^-31 rather than divided by 2^31 - 1 as in double.
float unit_from_rand(int r) {
  return static_cast<float>(r) * 0x1p-31f;
}

}  // namespace

void test_cudavectf_logic1() {
  detail::print_vect_logic1<float>(unit_from_rand);
}

}  // namespace ravuzav
