#include "ravuzav/cuvect2.hpp"

namespace ravuzav {

void test_cuvect2_1() {}

}  // namespace ravuzav
