#include <cstdio>

#include "ravuzav/kelcumath.hpp"

namespace ravuzav {

void test_kelcumath1() {
  std::printf("pi = %1.16f\n", pi);
}

}  // namespace ravuzav
