#include "ravuzav/cuvect2f.hpp"

namespace ravuzav {

// Every member compiled for host and device here, whether or not a caller uses it.
template struct basic_cuvect2<float>;
template struct basic_cumat2<float>;

void test_cuvect2f_1() {}

}  // namespace ravuzav
