#pragma once
// Arithmetic in a named rounding direction. The operations run out of line with the processor's
// rounding mode switched for just that one operation (hostrt/src/rounding.cpp), so the result is
// the hardware's correctly rounded one and nothing else in the thread sees the switch.

#include <cmath>
#include <cstring>
#include <limits>

namespace ravuzav {
namespace hostrt {

enum class rounding { rn, rz, rd, ru };
enum class rounded_op { add, sub, mul, div, fma, sqrt, rcp };

float rounded(rounded_op op, rounding mode, float a, float b = 0, float c = 0);
double rounded(rounded_op op, rounding mode, double a, double b = 0, double c = 0);

// The float or double nearest x in the direction mode names; x is exact (a long double holds
// every 64-bit integer and every double).
template <class F>
F round_exact(long double x, rounding mode) {
  if (x != x) return std::numeric_limits<F>::quiet_NaN();
  F f = static_cast<F>(x);  // to nearest, even on ties
  const long double back = f;
  const F inf = std::numeric_limits<F>::infinity();
  if (mode == rounding::rz && std::fabs(back) > std::fabs(x))
    f = std::nextafter(f, F(0));
  else if (mode == rounding::rd && back > x)
    f = std::nextafter(f, -inf);
  else if (mode == rounding::ru && back < x)
    f = std::nextafter(f, inf);
  return f;
}

// x rounded to an integer as mode says, then clamped to [lo, hi]; NaN gives 0, as CUDA's
// conversions do.
template <class I>
I round_to_integer(long double x, rounding mode) {
  if (x != x) return 0;
  long double r;
  switch (mode) {
    case rounding::rz:
      r = std::trunc(x);
      break;
    case rounding::rd:
      r = std::floor(x);
      break;
    case rounding::ru:
      r = std::ceil(x);
      break;
    default: {
      r = std::floor(x);
      const long double frac = x - r;
      if (frac > 0.5L || (frac == 0.5L && std::fmod(r, 2.0L) != 0)) r += 1;
    }
  }
  const long double lo = static_cast<long double>(std::numeric_limits<I>::min());
  // hi + 1 is a power of two, so it is exact where hi itself may not be.
  const long double above = static_cast<long double>(std::numeric_limits<I>::max() / 2 + 1) * 2;
  if (r < lo) return std::numeric_limits<I>::min();
  if (r >= above) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}

template <class To, class From>
To bit_cast(const From& v) {
  static_assert(sizeof(To) == sizeof(From), "bit casts keep the size");
  To out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

}  // namespace hostrt
}  // namespace ravuzav

// M(dir, ...) once for each rounding direction, for functions named with CUDA's _rn, _rz, _rd
// and _ru suffixes.
#define RAVUZAV_HOSTRT_EACH_ROUNDING(M, ...) \
  M(rn, __VA_ARGS__) M(rz, __VA_ARGS__) M(rd, __VA_ARGS__) M(ru, __VA_ARGS__)

// An intrinsic of type F in the four rounding directions; RAVUZAV_HOSTRT_ARGS names the
// parameters declared in the variadic part.
#define RAVUZAV_HOSTRT_ROUNDED(F, name, op, ...) \
  RAVUZAV_HOSTRT_EACH_ROUNDING(RAVUZAV_HOSTRT_ROUNDED_IN, F, name, op, __VA_ARGS__)
#define RAVUZAV_HOSTRT_ROUNDED_IN(dir, F, name, op, ...)                                      \
  inline F name##_##dir(__VA_ARGS__) {                                                        \
    return ::ravuzav::hostrt::rounded(::ravuzav::hostrt::rounded_op::op,                      \
                                      ::ravuzav::hostrt::rounding::dir, RAVUZAV_HOSTRT_ARGS); \
  }
