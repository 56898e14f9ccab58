#pragma once
// The single-precision functions of CUDA's math library that the C library lacks, and the float
// overloads CUDA adds in C++ (rsqrt(float), exp10(float), sincos(float, ...)). Evaluated in
// long double and rounded once.

#include "ravuzav/hostrt/math_double.hpp"

RAVUZAV_HOSTRT_EXTRA_MATH(float, f)
inline float normcdff(float x) {
  return static_cast<float>(normcdf(x));
}
inline float normcdfinvf(float p) {
  return static_cast<float>(normcdfinv(p));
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
