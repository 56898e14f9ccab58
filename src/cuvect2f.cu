#include "ravuzav/cuvect2f.hpp"

namespace ravuzav {

void test_cuvect2f_1() {}

}  // namespace ravuzav
