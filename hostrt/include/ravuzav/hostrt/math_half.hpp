#pragma once
// CUDA's __half and __half2: IEEE binary16 held as its bits, with CUDA's operators, conversions
// and functions, bit for bit as a GPU computes them.

#include "ravuzav/hostrt/atomics.hpp"
#include "ravuzav/hostrt/small_float.hpp"
#include "ravuzav/hostrt/vector_types.hpp"

RAVUZAV_HOSTRT_SMALL_FLOAT_TYPE(__half, __half2, __half_raw, __half2_raw,
                                ::ravuzav::hostrt::half_format)
RAVUZAV_HOSTRT_SMALL_FLOAT_OPS(__half, __half2, ::ravuzav::hostrt::half_format)

namespace ravuzav {
namespace hostrt {
inline __half half_bits(std::uint16_t b) {
  return __half(__half_raw{b});
}
inline __half to_half(double x, rounding mode) {
  return half_bits(half_format::narrow(x, mode));
}
}  // namespace hostrt
}  // namespace ravuzav

#define RAVUZAV_HOSTRT_TO_SMALL(name, From, wide)                             \
  inline __half name##_rn(From x) {                                           \
    return ::ravuzav::hostrt::to_half(wide, ::ravuzav::hostrt::rounding::rn); \
  }                                                                           \
  inline __half name##_rz(From x) {                                           \
    return ::ravuzav::hostrt::to_half(wide, ::ravuzav::hostrt::rounding::rz); \
  }                                                                           \
  inline __half name##_rd(From x) {                                           \
    return ::ravuzav::hostrt::to_half(wide, ::ravuzav::hostrt::rounding::rd); \
  }                                                                           \
  inline __half name##_ru(From x) {                                           \
    return ::ravuzav::hostrt::to_half(wide, ::ravuzav::hostrt::rounding::ru); \
  }
#define RAVUZAV_HOSTRT_FROM_SMALL(name, To)                                          \
  inline To name##_rn(__half h) {                                                    \
    return ::ravuzav::hostrt::round_to_integer<To>(::ravuzav::hostrt::wide(h),       \
                                                   ::ravuzav::hostrt::rounding::rn); \
  }                                                                                  \
  inline To name##_rz(__half h) {                                                    \
    return ::ravuzav::hostrt::round_to_integer<To>(::ravuzav::hostrt::wide(h),       \
                                                   ::ravuzav::hostrt::rounding::rz); \
  }                                                                                  \
  inline To name##_rd(__half h) {                                                    \
    return ::ravuzav::hostrt::round_to_integer<To>(::ravuzav::hostrt::wide(h),       \
                                                   ::ravuzav::hostrt::rounding::rd); \
  }                                                                                  \
  inline To name##_ru(__half h) {                                                    \
    return ::ravuzav::hostrt::round_to_integer<To>(::ravuzav::hostrt::wide(h),       \
                                                   ::ravuzav::hostrt::rounding::ru); \
  }
RAVUZAV_HOSTRT_TO_SMALL(__float2half, float, x)
RAVUZAV_HOSTRT_TO_SMALL(__double2half, double, x)
RAVUZAV_HOSTRT_TO_SMALL(__int2half, int, x)
RAVUZAV_HOSTRT_TO_SMALL(__uint2half, unsigned int, x)
RAVUZAV_HOSTRT_TO_SMALL(__short2half, short, x)
RAVUZAV_HOSTRT_TO_SMALL(__ushort2half, unsigned short, x)
RAVUZAV_HOSTRT_TO_SMALL(__ll2half, long long,
                        ::ravuzav::hostrt::to_odd(static_cast<long double>(x)))
RAVUZAV_HOSTRT_TO_SMALL(__ull2half, unsigned long long,
                        ::ravuzav::hostrt::to_odd(static_cast<long double>(x)))
RAVUZAV_HOSTRT_FROM_SMALL(__half2int, int)
RAVUZAV_HOSTRT_FROM_SMALL(__half2uint, unsigned int)
RAVUZAV_HOSTRT_FROM_SMALL(__half2short, short)
RAVUZAV_HOSTRT_FROM_SMALL(__half2ushort, unsigned short)
RAVUZAV_HOSTRT_FROM_SMALL(__half2ll, long long)
RAVUZAV_HOSTRT_FROM_SMALL(__half2ull, unsigned long long)
#undef RAVUZAV_HOSTRT_TO_SMALL
#undef RAVUZAV_HOSTRT_FROM_SMALL

inline __half __float2half(float x) {
  return __float2half_rn(x);
}
inline __half __double2half(double x) {
  return __double2half_rn(x);
}
inline float __half2float(__half h) {
  return static_cast<float>(ravuzav::hostrt::wide(h));
}
inline short __half_as_short(__half h) {
  return static_cast<short>(h.__x);
}
inline unsigned short __half_as_ushort(__half h) {
  return h.__x;
}
inline __half __short_as_half(short s) {
  return ravuzav::hostrt::half_bits(static_cast<std::uint16_t>(s));
}
inline __half __ushort_as_half(unsigned short s) {
  return ravuzav::hostrt::half_bits(s);
}

inline __half2 make_half2(__half x, __half y) {
  return __half2(x, y);
}
inline __half2 __halves2half2(__half x, __half y) {
  return __half2(x, y);
}
inline __half2 __half2half2(__half x) {
  return __half2(x, x);
}
inline __half2 __float2half2_rn(float x) {
  return __half2half2(__float2half_rn(x));
}
inline __half2 __floats2half2_rn(float x, float y) {
  return __half2(__float2half_rn(x), __float2half_rn(y));
}
inline __half2 __float22half2_rn(float2 v) {
  return __floats2half2_rn(v.x, v.y);
}
inline float2 __half22float2(__half2 h) {
  return make_float2(__half2float(h.x), __half2float(h.y));
}
inline float __low2float(__half2 h) {
  return __half2float(h.x);
}
inline float __high2float(__half2 h) {
  return __half2float(h.y);
}
inline __half __low2half(__half2 h) {
  return h.x;
}
inline __half __high2half(__half2 h) {
  return h.y;
}
inline __half2 __low2half2(__half2 h) {
  return __half2(h.x, h.x);
}
inline __half2 __high2half2(__half2 h) {
  return __half2(h.y, h.y);
}
inline __half2 __lows2half2(__half2 a, __half2 b) {
  return __half2(a.x, b.x);
}
inline __half2 __highs2half2(__half2 a, __half2 b) {
  return __half2(a.y, b.y);
}

// Atomic additions by compare-and-swap on the value's own bits; a pair updates as one word.
inline __half atomicAdd(__half* address, __half val) {
  return ::ravuzav::hostrt::atomic_update(address, [val](__half old) { return __hadd(old, val); });
}
inline __half2 atomicAdd(__half2* address, __half2 val) {
  return ::ravuzav::hostrt::atomic_update(address,
                                          [val](__half2 old) { return __hadd2(old, val); });
}
