#pragma once
// The single-precision functions of CUDA's math library that the C library lacks, and the float
// overloads CUDA adds in C++ (rsqrt(float), exp10(float), sincos(float, ...)). Evaluated in
// long double and rounded once.

#include "ravuzav/hostrt/math_double.hpp"

inline float rsqrtf(float x) {
  return static_cast<float>(1 / std::sqrt(static_cast<long double>(x)));
}
inline float rcbrtf(float x) {
  return static_cast<float>(1 / std::cbrt(static_cast<long double>(x)));
}
inline float sinpif(float x) {
  return static_cast<float>(ravuzav::hostrt::ext::sinpi(x));
}
inline float cospif(float x) {
  return static_cast<float>(ravuzav::hostrt::ext::cospi(x));
}
inline void sincospif(float x, float* s, float* c) {
  *s = sinpif(x);
  *c = cospif(x);
}
inline float erfinvf(float y) {
  return ravuzav::hostrt::ext::erfinv(y);
}
inline float erfcinvf(float y) {
  return ravuzav::hostrt::ext::erfcinv(y);
}
inline float erfcxf(float x) {
  return static_cast<float>(ravuzav::hostrt::ext::erfcx(x));
}
inline float normcdff(float x) {
  return static_cast<float>(normcdf(x));
}
inline float normcdfinvf(float p) {
  return static_cast<float>(normcdfinv(p));
}
inline float cyl_bessel_i0f(float x) {
  return static_cast<float>(ravuzav::hostrt::ext::bessel_i0(x));
}
inline float cyl_bessel_i1f(float x) {
  return static_cast<float>(ravuzav::hostrt::ext::bessel_i1(x));
}
inline float normf(int dim, const float* a) {
  return static_cast<float>(ravuzav::hostrt::ext::norm_of(dim, a));
}
inline float rnormf(int dim, const float* a) {
  return static_cast<float>(1 / ravuzav::hostrt::ext::norm_of(dim, a));
}
inline float norm3df(float a, float b, float c) {
  const float v[3] = {a, b, c};
  return normf(3, v);
}
inline float norm4df(float a, float b, float c, float d) {
  const float v[4] = {a, b, c, d};
  return normf(4, v);
}
inline float rnorm3df(float a, float b, float c) {
  const float v[3] = {a, b, c};
  return rnormf(3, v);
}
inline float rnorm4df(float a, float b, float c, float d) {
  const float v[4] = {a, b, c, d};
  return rnormf(4, v);
}
inline float rhypotf(float a, float b) {
  const float v[2] = {a, b};
  return rnormf(2, v);
}
// Division as the fast path computes it: a divisor above 2^126 in magnitude gives 0 (NaN for
// an infinite dividend), as CUDA documents.
inline float fdividef(float x, float y) {
  if (std::fabs(y) > 0x1p126f && std::fabs(y) < INFINITY) return std::isinf(x) ? NAN : 0.0f;
  return x / y;
}

inline float rsqrt(float x) {
  return rsqrtf(x);
}
inline float rcbrt(float x) {
  return rcbrtf(x);
}
inline float sinpi(float x) {
  return sinpif(x);
}
inline float cospi(float x) {
  return cospif(x);
}
inline void sincospi(float x, float* s, float* c) {
  sincospif(x, s, c);
}
inline void sincos(float x, float* s, float* c) {
  sincosf(x, s, c);
}
inline float exp10(float x) {
  return exp10f(x);
}
inline float erfinv(float y) {
  return erfinvf(y);
}
inline float erfcinv(float y) {
  return erfcinvf(y);
}
inline float erfcx(float x) {
  return erfcxf(x);
}
inline float normcdf(float x) {
  return normcdff(x);
}
inline float normcdfinv(float p) {
  return normcdfinvf(p);
}
inline float rhypot(float a, float b) {
  return rhypotf(a, b);
}
inline float norm3d(float a, float b, float c) {
  return norm3df(a, b, c);
}
inline float norm4d(float a, float b, float c, float d) {
  return norm4df(a, b, c, d);
}
inline float rnorm3d(float a, float b, float c) {
  return rnorm3df(a, b, c);
}
inline float rnorm4d(float a, float b, float c, float d) {
  return rnorm4df(a, b, c, d);
}

inline float min(float a, float b) {
  return std::fmin(a, b);
}
inline float max(float a, float b) {
  return std::fmax(a, b);
}
