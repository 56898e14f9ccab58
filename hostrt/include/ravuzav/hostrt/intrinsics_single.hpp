#pragma once
// CUDA's single-precision intrinsics. The fast forms (__expf, __sinf, ...) return the accurate
// function's value, which is inside every error bound CUDA gives them; the ones with a rounding
// suffix are computed in that rounding direction.

#include <cmath>

#include "ravuzav/hostrt/math_single.hpp"
#include "ravuzav/hostrt/rounding.hpp"

#define RAVUZAV_HOSTRT_ARGS x, y
RAVUZAV_HOSTRT_ROUNDED(float, __fadd, add, float x, float y)
RAVUZAV_HOSTRT_ROUNDED(float, __fsub, sub, float x, float y)
RAVUZAV_HOSTRT_ROUNDED(float, __fmul, mul, float x, float y)
RAVUZAV_HOSTRT_ROUNDED(float, __fdiv, div, float x, float y)
#undef RAVUZAV_HOSTRT_ARGS
#define RAVUZAV_HOSTRT_ARGS x, y, z
RAVUZAV_HOSTRT_ROUNDED(float, __fmaf, fma, float x, float y, float z)
RAVUZAV_HOSTRT_ROUNDED(float, __fmaf_ieee, fma, float x, float y, float z)
#undef RAVUZAV_HOSTRT_ARGS
#define RAVUZAV_HOSTRT_ARGS x
RAVUZAV_HOSTRT_ROUNDED(float, __fsqrt, sqrt, float x)
RAVUZAV_HOSTRT_ROUNDED(float, __frcp, rcp, float x)
#undef RAVUZAV_HOSTRT_ARGS

namespace ravuzav {
namespace hostrt {
// The sign of m^2 x - 1, exactly, for finite positive m of at most 25 significant bits (a
// midpoint between floats) and a float x: m^2 x = M^2 X 2^e with integers M and X.
inline int compare_square_product(double m, double x) {
  int em, ex;
  const double fm = std::frexp(m, &em), fx = std::frexp(x, &ex);
  const auto big_m = static_cast<unsigned __int128>(std::ldexp(fm, 25));
  const auto big_x = static_cast<unsigned __int128>(std::ldexp(fx, 24));
  const unsigned __int128 p = big_m * big_m * big_x;
  const int e = 2 * (em - 25) + (ex - 24);
  if (e >= 0) return p == 1 && e == 0 ? 0 : 1;
  if (-e >= 128) return -1;
  const unsigned __int128 one = static_cast<unsigned __int128>(1) << -e;
  return p < one ? -1 : (p == one ? 0 : 1);
}
// 1/sqrt(x) correctly rounded to nearest: an approximation, then the float whose neighbouring
// midpoints bracket the exact value.
inline float rsqrt_rn(float x) {
  if (!(x > 0) || std::isinf(x)) return 1.0f / std::sqrt(x);
  float y = static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
  for (int i = 0; i < 2; ++i) {
    const double below = (static_cast<double>(y) + std::nextafter(y, 0.0f)) / 2;
    const double above = (static_cast<double>(y) + std::nextafter(y, INFINITY)) / 2;
    // below^2 x > 1: the exact value lies below the lower midpoint; above^2 x < 1: above it.
    if (compare_square_product(below, x) > 0)
      y = std::nextafter(y, 0.0f);
    else if (compare_square_product(above, x) < 0)
      y = std::nextafter(y, INFINITY);
    else
      break;
  }
  return y;
}
}  // namespace hostrt
}  // namespace ravuzav

inline float __frsqrt_rn(float x) {
  return ravuzav::hostrt::rsqrt_rn(x);
}

inline float __expf(float x) {
  return expf(x);
}
inline float __exp10f(float x) {
  return exp10f(x);
}
inline float __logf(float x) {
  return logf(x);
}
inline float __log2f(float x) {
  return log2f(x);
}
inline float __log10f(float x) {
  return log10f(x);
}
inline float __sinf(float x) {
  return sinf(x);
}
inline float __cosf(float x) {
  return cosf(x);
}
inline float __tanf(float x) {
  return tanf(x);
}
inline void __sincosf(float x, float* s, float* c) {
  sincosf(x, s, c);
}
inline float __powf(float x, float y) {
  return powf(x, y);
}
inline float __fdividef(float x, float y) {
  return fdividef(x, y);
}
// Clamped to [0, 1]; NaN gives 0.
inline float __saturatef(float x) {
  return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f);
}
