#pragma once
// CUDA's __nv_bfloat16 and __nv_bfloat162: bfloat16 (float's exponent, 8 significant bits)
// held as its bits, with CUDA's operators, conversions and functions, bit for bit as a GPU
// computes them.

#include "ravuzav/hostrt/atomics.hpp"
#include "ravuzav/hostrt/small_float.hpp"
#include "ravuzav/hostrt/vector_types.hpp"

RAVUZAV_HOSTRT_SMALL_FLOAT_TYPE(__nv_bfloat16, __nv_bfloat162, __nv_bfloat16_raw,
                                __nv_bfloat162_raw, ::ravuzav::hostrt::bfloat16_format)
RAVUZAV_HOSTRT_SMALL_FLOAT_OPS(__nv_bfloat16, __nv_bfloat162, ::ravuzav::hostrt::bfloat16_format)

namespace ravuzav {
namespace hostrt {
inline __nv_bfloat16 bfloat16_bits(std::uint16_t b) {
  return __nv_bfloat16(__nv_bfloat16_raw{b});
}
inline __nv_bfloat16 to_bfloat16(double x, rounding mode) {
  return bfloat16_bits(bfloat16_format::narrow(x, mode));
}
}  // namespace hostrt
}  // namespace ravuzav

#define RAVUZAV_HOSTRT_TO_SMALL(name, From, wide)                                 \
  inline __nv_bfloat16 name##_rn(From x) {                                        \
    return ::ravuzav::hostrt::to_bfloat16(wide, ::ravuzav::hostrt::rounding::rn); \
  }                                                                               \
  inline __nv_bfloat16 name##_rz(From x) {                                        \
    return ::ravuzav::hostrt::to_bfloat16(wide, ::ravuzav::hostrt::rounding::rz); \
  }                                                                               \
  inline __nv_bfloat16 name##_rd(From x) {                                        \
    return ::ravuzav::hostrt::to_bfloat16(wide, ::ravuzav::hostrt::rounding::rd); \
  }                                                                               \
  inline __nv_bfloat16 name##_ru(From x) {                                        \
    return ::ravuzav::hostrt::to_bfloat16(wide, ::ravuzav::hostrt::rounding::ru); \
  }
#define RAVUZAV_HOSTRT_FROM_SMALL(name, To)                                          \
  inline To name##_rn(__nv_bfloat16 h) {                                             \
    return ::ravuzav::hostrt::round_to_integer<To>(::ravuzav::hostrt::wide(h),       \
                                                   ::ravuzav::hostrt::rounding::rn); \
  }                                                                                  \
  inline To name##_rz(__nv_bfloat16 h) {                                             \
    return ::ravuzav::hostrt::round_to_integer<To>(::ravuzav::hostrt::wide(h),       \
                                                   ::ravuzav::hostrt::rounding::rz); \
  }                                                                                  \
  inline To name##_rd(__nv_bfloat16 h) {                                             \
    return ::ravuzav::hostrt::round_to_integer<To>(::ravuzav::hostrt::wide(h),       \
                                                   ::ravuzav::hostrt::rounding::rd); \
  }                                                                                  \
  inline To name##_ru(__nv_bfloat16 h) {                                             \
    return ::ravuzav::hostrt::round_to_integer<To>(::ravuzav::hostrt::wide(h),       \
                                                   ::ravuzav::hostrt::rounding::ru); \
  }
RAVUZAV_HOSTRT_TO_SMALL(__float2bfloat16, float, x)
RAVUZAV_HOSTRT_TO_SMALL(__double2bfloat16, double, x)
RAVUZAV_HOSTRT_TO_SMALL(__int2bfloat16, int, x)
RAVUZAV_HOSTRT_TO_SMALL(__uint2bfloat16, unsigned int, x)
RAVUZAV_HOSTRT_TO_SMALL(__short2bfloat16, short, x)
RAVUZAV_HOSTRT_TO_SMALL(__ushort2bfloat16, unsigned short, x)
RAVUZAV_HOSTRT_TO_SMALL(__ll2bfloat16, long long,
                        ::ravuzav::hostrt::to_odd(static_cast<long double>(x)))
RAVUZAV_HOSTRT_TO_SMALL(__ull2bfloat16, unsigned long long,
                        ::ravuzav::hostrt::to_odd(static_cast<long double>(x)))
RAVUZAV_HOSTRT_FROM_SMALL(__bfloat162int, int)
RAVUZAV_HOSTRT_FROM_SMALL(__bfloat162uint, unsigned int)
RAVUZAV_HOSTRT_FROM_SMALL(__bfloat162short, short)
RAVUZAV_HOSTRT_FROM_SMALL(__bfloat162ushort, unsigned short)
RAVUZAV_HOSTRT_FROM_SMALL(__bfloat162ll, long long)
RAVUZAV_HOSTRT_FROM_SMALL(__bfloat162ull, unsigned long long)
#undef RAVUZAV_HOSTRT_TO_SMALL
#undef RAVUZAV_HOSTRT_FROM_SMALL

inline __nv_bfloat16 __float2bfloat16(float x) {
  return __float2bfloat16_rn(x);
}
inline __nv_bfloat16 __double2bfloat16(double x) {
  return __double2bfloat16_rn(x);
}
inline float __bfloat162float(__nv_bfloat16 h) {
  return static_cast<float>(ravuzav::hostrt::wide(h));
}
inline short __bfloat16_as_short(__nv_bfloat16 h) {
  return static_cast<short>(h.__x);
}
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 h) {
  return h.__x;
}
inline __nv_bfloat16 __short_as_bfloat16(short s) {
  return ravuzav::hostrt::bfloat16_bits(static_cast<std::uint16_t>(s));
}
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short s) {
  return ravuzav::hostrt::bfloat16_bits(s);
}

inline __nv_bfloat162 make_bfloat162(__nv_bfloat16 x, __nv_bfloat16 y) {
  return __nv_bfloat162(x, y);
}
inline __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 x, __nv_bfloat16 y) {
  return __nv_bfloat162(x, y);
}
inline __nv_bfloat162 __bfloat162bfloat162(__nv_bfloat16 x) {
  return __nv_bfloat162(x, x);
}
inline __nv_bfloat162 __float2bfloat162_rn(float x) {
  return __bfloat162bfloat162(__float2bfloat16_rn(x));
}
inline __nv_bfloat162 __floats2bfloat162_rn(float x, float y) {
  return __nv_bfloat162(__float2bfloat16_rn(x), __float2bfloat16_rn(y));
}
inline __nv_bfloat162 __float22bfloat162_rn(float2 v) {
  return __floats2bfloat162_rn(v.x, v.y);
}
inline float2 __bfloat1622float2(__nv_bfloat162 h) {
  return make_float2(__bfloat162float(h.x), __bfloat162float(h.y));
}
inline float __low2float(__nv_bfloat162 h) {
  return __bfloat162float(h.x);
}
inline float __high2float(__nv_bfloat162 h) {
  return __bfloat162float(h.y);
}
inline __nv_bfloat16 __low2bfloat16(__nv_bfloat162 h) {
  return h.x;
}
inline __nv_bfloat16 __high2bfloat16(__nv_bfloat162 h) {
  return h.y;
}
inline __nv_bfloat162 __low2bfloat162(__nv_bfloat162 h) {
  return __nv_bfloat162(h.x, h.x);
}
inline __nv_bfloat162 __high2bfloat162(__nv_bfloat162 h) {
  return __nv_bfloat162(h.y, h.y);
}
inline __nv_bfloat162 __lows2bfloat162(__nv_bfloat162 a, __nv_bfloat162 b) {
  return __nv_bfloat162(a.x, b.x);
}
inline __nv_bfloat162 __highs2bfloat162(__nv_bfloat162 a, __nv_bfloat162 b) {
  return __nv_bfloat162(a.y, b.y);
}

// Atomic additions by compare-and-swap on the value's own bits; a pair updates as one word.
inline __nv_bfloat16 atomicAdd(__nv_bfloat16* address, __nv_bfloat16 val) {
  return ::ravuzav::hostrt::atomic_update(address,
                                          [val](__nv_bfloat16 old) { return __hadd(old, val); });
}
inline __nv_bfloat162 atomicAdd(__nv_bfloat162* address, __nv_bfloat162 val) {
  return ::ravuzav::hostrt::atomic_update(address,
                                          [val](__nv_bfloat162 old) { return __hadd2(old, val); });
}
