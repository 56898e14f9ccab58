#include <complex>
#include <cstdio>

#include "ravuzav/kelcu_comp64.hpp"

namespace ravuzav {
namespace cmp {

void test_cucomp64_1() {
  std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  std::printf("sizeof complex=%ld\n", static_cast<long>(8 * sizeof(std::complex<float>)));
  const cucomp64 a = dtocomp64(1, 1);
  const cucomp64 b = dtocomp64(1, -1);
  detail::print_arithmetic_selftest(a, b);
}

}  // namespace cmp
}  // namespace ravuzav
