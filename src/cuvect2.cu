#include "ravuzav/cuvect2.hpp"

namespace ravuzav {

// Every member compiled for host and device here, whether or not a caller uses it.
template struct basic_cuvect2<double>;
template struct basic_cumat2<double>;

void test_cuvect2_1() {}

}  // namespace ravuzav
