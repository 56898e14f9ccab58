#include <cstdio>

#include "ravuzav/kelcu_random.hpp"

namespace ravuzav {

void test_dprg64() {
  std::printf("Tests for dprg:\n");
  std::printf("dpr64_randd test\n");
  long long seed = 133;
  for (int i = 0; i < 10; ++i) {
    const double r = dpr64_randd(&seed);
    std::printf("seed: %lld rand: %1.4f\n", seed, r);
  }
  std::printf("\n\n");
  std::printf("dpr64_randf test\n");
  seed = 133;
  for (int i = 0; i < 10; ++i) {
    const float r = dpr64_randf(&seed);
    std::printf("seed: %lld rand: %1.4f\n", seed, static_cast<double>(r));
  }
}

void test_dprg32() {
  std::printf("Tests for dprg:\n");
  std::printf("dpr32_randf test\n");
  int seed = 133;
  for (int i = 0; i < 10; ++i) {
    const float r = dpr32_randf(&seed);
    std::printf("seed: %lld rand: %1.4f\n", static_cast<long long>(seed), static_cast<double>(r));
  }
  std::printf("\n\ndpr32_randnf test\n");
  seed = 133;
  for (int i = 0; i < 10; ++i) {
    const float r = dpr32_randnf(&seed);
    std::printf("seed: %lld rand: %1.4f\n", static_cast<long long>(seed), static_cast<double>(r));
  }
}

}  // namespace ravuzav
