#pragma once
// The double-precision functions of CUDA's math library that the C library lacks, in host and
// device code. Each is evaluated in long double and rounded once, which keeps it within the ulp
// bounds CUDA documents for it; the single-precision forms share these evaluations.

#include <math.h>

#include <cmath>

namespace ravuzav {
namespace hostrt {
namespace ext {

constexpr long double pi = 3.141592653589793238462643383279502884L;
constexpr long double two_over_sqrt_pi = 1.128379167095512573896158903121545172L;
constexpr long double sqrt2 = 1.414213562373095048801688724209698079L;

inline long double sinpi(long double x) {
  if (std::isinf(x)) return NAN;
  const long double r = std::fmod(x, 2.0L);  // exact
  if (r == std::trunc(r)) return std::copysign(0.0L, x);
  return std::sin(pi * r);
}
inline long double cospi(long double x) {
  if (std::isinf(x)) return NAN;
  const long double r = std::fabs(std::fmod(x, 2.0L));
  if (r == 0.5L || r == 1.5L) return 0.0L;
  return std::cos(pi * r);
}

// The x with erfc(x) = t for t in (0, 2), by Newton's method on log erfc, which converges from
// a rough start over the whole range.
inline long double erfc_inverse(long double t) {
  if (t == 1) return 0;
  if (t > 1) return -erfc_inverse(2 - t);
  long double x = std::sqrt(-std::log(t));
  if (t > 0.3L) x = (1 - t) * 0.886226925452758013649L;
  for (int i = 0; i < 100; ++i) {
    const long double e = std::erfc(x);
    const long double step =
        (std::log(e) - std::log(t)) * e / (two_over_sqrt_pi * std::exp(-x * x));
    x += step;
    if (std::fabs(step) <= std::fabs(x) * 1e-19L) break;
  }
  return x;
}
// erf's inverse near 0, where erfc_inverse(1 - y) would lose y's low bits.
inline long double erf_inverse(long double y) {
  if (std::fabs(y) >= 0.5L) return std::copysign(erfc_inverse(1 - std::fabs(y)), y);
  if (y == 0) return y;
  long double x = y * 0.886226925452758013649L;
  for (int i = 0; i < 100; ++i) {
    const long double step = (std::erf(x) - y) / (two_over_sqrt_pi * std::exp(-x * x));
    x -= step;
    if (std::fabs(step) <= std::fabs(x) * 1e-19L) break;
  }
  return x;
}
template <class F>
F erfinv(F y) {
  if (!(std::fabs(y) <= 1)) return NAN;
  if (std::fabs(y) == 1) return std::copysign(F(INFINITY), y);
  return static_cast<F>(erf_inverse(y));
}
template <class F>
F erfcinv(F t) {
  if (!(t >= 0 && t <= 2)) return NAN;
  if (t == 0) return INFINITY;
  if (t == 2) return -INFINITY;
  return static_cast<F>(erfc_inverse(t));
}

// exp(x^2) erfc(x): for large x both factors leave even long double's range, so there the
// asymptotic series takes over.
inline long double erfcx(long double x) {
  if (x < 50) return std::exp(x * x) * std::erfc(x);
  if (std::isinf(x)) return 0;
  const long double q = 1 / (2 * x * x);
  long double term = 1, sum = 1;
  for (int k = 1; k <= 8; ++k) {
    term *= -(2 * k - 1) * q;
    sum += term;
  }
  return sum / (x * std::sqrt(pi));
}

inline long double bessel_i0(long double x) {
  if (std::isinf(x)) return INFINITY;
  return std::cyl_bessel_i(0.0L, std::fabs(x));
}
inline long double bessel_i1(long double x) {
  if (std::isinf(x)) return x;
  return std::copysign(std::cyl_bessel_i(1.0L, std::fabs(x)), x);
}

// Sums of squares scaled by the largest magnitude, so no square overflows or underflows.
template <class F>
long double norm_of(int n, const F* a) {
  long double big = 0;
  bool nan = false;
  for (int i = 0; i < n; ++i) {
    if (std::isinf(a[i])) return INFINITY;
    nan |= a[i] != a[i];
    big = std::fmax(big, std::fabs(static_cast<long double>(a[i])));
  }
  if (nan) return NAN;
  if (big == 0) return 0;
  long double sum = 0;
  for (int i = 0; i < n; ++i) {
    const long double s = a[i] / big;
    sum += s * s;
  }
  return big * std::sqrt(sum);
}

}  // namespace ext
}  // namespace hostrt
}  // namespace ravuzav

// The functions whose float and double forms differ only in type: F is the type, f the suffix
// of its names (empty for double).
#define RAVUZAV_HOSTRT_EXTRA_MATH(F, f)                                 \
  inline F rsqrt##f(F x) {                                              \
    return static_cast<F>(1 / std::sqrt(static_cast<long double>(x)));  \
  }                                                                     \
  inline F rcbrt##f(F x) {                                              \
    return static_cast<F>(1 / std::cbrt(static_cast<long double>(x)));  \
  }                                                                     \
  inline F sinpi##f(F x) {                                              \
    return static_cast<F>(::ravuzav::hostrt::ext::sinpi(x));            \
  }                                                                     \
  inline F cospi##f(F x) {                                              \
    return static_cast<F>(::ravuzav::hostrt::ext::cospi(x));            \
  }                                                                     \
  inline void sincospi##f(F x, F* s, F* c) {                            \
    *s = sinpi##f(x);                                                   \
    *c = cospi##f(x);                                                   \
  }                                                                     \
  inline F erfinv##f(F y) {                                             \
    return ::ravuzav::hostrt::ext::erfinv(y);                           \
  }                                                                     \
  inline F erfcinv##f(F y) {                                            \
    return ::ravuzav::hostrt::ext::erfcinv(y);                          \
  }                                                                     \
  inline F erfcx##f(F x) {                                              \
    return static_cast<F>(::ravuzav::hostrt::ext::erfcx(x));            \
  }                                                                     \
  inline F cyl_bessel_i0##f(F x) {                                      \
    return static_cast<F>(::ravuzav::hostrt::ext::bessel_i0(x));        \
  }                                                                     \
  inline F cyl_bessel_i1##f(F x) {                                      \
    return static_cast<F>(::ravuzav::hostrt::ext::bessel_i1(x));        \
  }                                                                     \
  inline F norm##f(int dim, const F* a) {                               \
    return static_cast<F>(::ravuzav::hostrt::ext::norm_of(dim, a));     \
  }                                                                     \
  inline F rnorm##f(int dim, const F* a) {                              \
    return static_cast<F>(1 / ::ravuzav::hostrt::ext::norm_of(dim, a)); \
  }                                                                     \
  inline F norm3d##f(F a, F b, F c) {                                   \
    const F v[3] = {a, b, c};                                           \
    return norm##f(3, v);                                               \
  }                                                                     \
  inline F norm4d##f(F a, F b, F c, F d) {                              \
    const F v[4] = {a, b, c, d};                                        \
    return norm##f(4, v);                                               \
  }                                                                     \
  inline F rnorm3d##f(F a, F b, F c) {                                  \
    const F v[3] = {a, b, c};                                           \
    return rnorm##f(3, v);                                              \
  }                                                                     \
  inline F rnorm4d##f(F a, F b, F c, F d) {                             \
    const F v[4] = {a, b, c, d};                                        \
    return rnorm##f(4, v);                                              \
  }                                                                     \
  inline F rhypot##f(F a, F b) {                                        \
    const F v[2] = {a, b};                                              \
    return rnorm##f(2, v);                                              \
  }
RAVUZAV_HOSTRT_EXTRA_MATH(double, )

// The lower tail through erfc keeps its relative accuracy far out, where 1 - Phi(-x) would not.
inline double normcdf(double x) {
  return static_cast<double>(0.5L * std::erfc(-x / ravuzav::hostrt::ext::sqrt2));
}
inline double normcdfinv(double p) {
  if (!(p >= 0 && p <= 1)) return NAN;
  if (p == 0) return -INFINITY;
  if (p == 1) return INFINITY;
  return static_cast<double>(-ravuzav::hostrt::ext::sqrt2 *
                             ravuzav::hostrt::ext::erfc_inverse(2.0L * p));
}

inline double fdivide(double x, double y) {
  return x / y;
}

// CUDA's min and max on floating types ignore a NaN operand, as fmin and fmax do.
inline double min(double a, double b) {
  return std::fmin(a, b);
}
inline double max(double a, double b) {
  return std::fmax(a, b);
}
inline double min(float a, double b) {
  return std::fmin(static_cast<double>(a), b);
}
inline double max(float a, double b) {
  return std::fmax(static_cast<double>(a), b);
}
inline double min(double a, float b) {
  return std::fmin(a, static_cast<double>(b));
}
inline double max(double a, float b) {
  return std::fmax(a, static_cast<double>(b));
}
