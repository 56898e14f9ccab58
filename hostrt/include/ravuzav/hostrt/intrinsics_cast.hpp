/*
 * Converts values between number types in two ways: the first group copies the bit pattern
 * unchanged, the rest convert the value and round it. The rounding conversions are stamped out by
 * one macro that adds a direction suffix and hands the work to a helper from rounding.hpp. The
 * generator macros are undefined once used, so only the functions reach including code.
 */
#pragma once
// CUDA's type-cast intrinsics: reinterpretations, and conversions in each named rounding
// direction. Float-to-integer conversions saturate at the integer type's range, NaN gives 0.

#include "ravuzav/hostrt/rounding.hpp"

inline float __int_as_float(int x) {
  return ravuzav::hostrt::bit_cast<float>(x);
}
inline int __float_as_int(float x) {
  return ravuzav::hostrt::bit_cast<int>(x);
}
inline float __uint_as_float(unsigned int x) {
  return ravuzav::hostrt::bit_cast<float>(x);
}
inline unsigned int __float_as_uint(float x) {
  return ravuzav::hostrt::bit_cast<unsigned int>(x);
}
inline double __longlong_as_double(long long x) {
  return ravuzav::hostrt::bit_cast<double>(x);
}
inline long long __double_as_longlong(double x) {
  return ravuzav::hostrt::bit_cast<long long>(x);
}
// Both words pass through unsigned first: a negative lo would otherwise sign-extend and overwrite
// hi with ones. For example, hi = 0x3ff00000 and lo = 0 give 1.0.
inline double __hiloint2double(int hi, int lo) {
  return __longlong_as_double(
      static_cast<long long>((static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32) |
                             static_cast<unsigned>(lo)));
}
// The shift is done unsigned, so no sign bits are dragged in; 1.0 gives 0x3ff00000.
inline int __double2hiint(double x) {
  return static_cast<int>(static_cast<unsigned long long>(__double_as_longlong(x)) >> 32);
}
inline int __double2loint(double x) {
  return static_cast<int>(static_cast<unsigned>(__double_as_longlong(x)));
}

// One conversion becomes four functions: _rn to nearest, _rz toward zero, _rd down, _ru up. For
// -1.5f to int they give -2, -1, -2 and -1.
#define RAVUZAV_HOSTRT_CAST(name, From, To, how)        \
  inline To name##_rn(From x) {                         \
    return how<To>(x, ::ravuzav::hostrt::rounding::rn); \
  }                                                     \
  inline To name##_rz(From x) {                         \
    return how<To>(x, ::ravuzav::hostrt::rounding::rz); \
  }                                                     \
  inline To name##_rd(From x) {                         \
    return how<To>(x, ::ravuzav::hostrt::rounding::rd); \
  }                                                     \
  inline To name##_ru(From x) {                         \
    return how<To>(x, ::ravuzav::hostrt::rounding::ru); \
  }
#define RAVUZAV_HOSTRT_TO_INT(name, From, To) \
  RAVUZAV_HOSTRT_CAST(name, From, To, ::ravuzav::hostrt::round_to_integer)
// Also serves double to float. The result can be inexact: 16777217 (2^24 + 1) as a float is
// 16777216 with _rn but 16777218 with _ru.
#define RAVUZAV_HOSTRT_TO_FLOAT(name, From, To) \
  RAVUZAV_HOSTRT_CAST(name, From, To, ::ravuzav::hostrt::round_exact)

RAVUZAV_HOSTRT_TO_INT(__float2int, float, int)
RAVUZAV_HOSTRT_TO_INT(__float2uint, float, unsigned int)
RAVUZAV_HOSTRT_TO_INT(__float2ll, float, long long)
RAVUZAV_HOSTRT_TO_INT(__float2ull, float, unsigned long long)
RAVUZAV_HOSTRT_TO_INT(__double2int, double, int)
RAVUZAV_HOSTRT_TO_INT(__double2uint, double, unsigned int)
RAVUZAV_HOSTRT_TO_INT(__double2ll, double, long long)
RAVUZAV_HOSTRT_TO_INT(__double2ull, double, unsigned long long)
RAVUZAV_HOSTRT_TO_FLOAT(__int2float, int, float)
RAVUZAV_HOSTRT_TO_FLOAT(__uint2float, unsigned int, float)
RAVUZAV_HOSTRT_TO_FLOAT(__ll2float, long long, float)
RAVUZAV_HOSTRT_TO_FLOAT(__ull2float, unsigned long long, float)
RAVUZAV_HOSTRT_TO_FLOAT(__ll2double, long long, double)
RAVUZAV_HOSTRT_TO_FLOAT(__ull2double, unsigned long long, double)
RAVUZAV_HOSTRT_TO_FLOAT(__double2float, double, float)
#undef RAVUZAV_HOSTRT_TO_INT
#undef RAVUZAV_HOSTRT_TO_FLOAT
#undef RAVUZAV_HOSTRT_CAST

// Every int is a double, so these have one rounding only.
inline double __int2double_rn(int x) {
  return x;
}
// Exact as well: a double's 53-bit significand holds any 32-bit value.
inline double __uint2double_rn(unsigned int x) {
  return x;
}
