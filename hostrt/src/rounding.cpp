// One operation in a named rounding direction. Built with -frounding-math so that the compiler
// neither folds these operations nor moves them across the mode switches.

#include <cfenv>
#include <cmath>

#include "ravuzav/hostrt/rounding.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

int fe_mode(rounding mode) {
  switch (mode) {
    case rounding::rz:
      return FE_TOWARDZERO;
    case rounding::rd:
      return FE_DOWNWARD;
    case rounding::ru:
      return FE_UPWARD;
    default:
      return FE_TONEAREST;
  }
}

template <class F>
F evaluate(rounded_op op, rounding mode, F a, F b, F c) {
  const int saved = std::fegetround();
  std::fesetround(fe_mode(mode));
  // volatile keeps the operation between the two mode switches.
  volatile F x = a, y = b, z = c;
  volatile F r;
  switch (op) {
    case rounded_op::add:
      r = x + y;
      break;
    case rounded_op::sub:
      r = x - y;
      break;
    case rounded_op::mul:
      r = x * y;
      break;
    case rounded_op::div:
      r = x / y;
      break;
    case rounded_op::fma:
      r = std::fma(F(x), F(y), F(z));
      break;
    case rounded_op::sqrt:
      r = std::sqrt(F(x));
      break;
    default:
      r = F(1) / x;
  }
  std::fesetround(saved);
  return r;
}

}  // namespace

float rounded(rounded_op op, rounding mode, float a, float b, float c) {
  return evaluate<float>(op, mode, a, b, c);
}
double rounded(rounded_op op, rounding mode, double a, double b, double c) {
  return evaluate<double>(op, mode, a, b, c);
}

}  // namespace hostrt
}  // namespace ravuzav
