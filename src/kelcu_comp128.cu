#include <complex>
#include <cstdio>

#include "ravuzav/kelcu_comp128.hpp"

namespace ravuzav {
namespace cmp {

void test_cucomp128_1() {
  std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  std::printf("sizeof complex=%ld\n", static_cast<long>(8 * sizeof(std::complex<double>)));
  std::printf("sizeof cucomp128=%ld\n", static_cast<long>(8 * sizeof(cucomp128)));
  const cucomp128 a = dtocomp(1, 1);
  const cucomp128 b = dtocomp(1, -1);
  detail::print_arithmetic_selftest(a, b);
}

}  // namespace cmp
}  // namespace ravuzav
