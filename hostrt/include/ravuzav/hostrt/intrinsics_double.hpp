#pragma once
// CUDA's double-precision intrinsics: arithmetic in a named rounding direction.

#include "ravuzav/hostrt/rounding.hpp"

#define RAVUZAV_HOSTRT_ROUNDED(name, op, ...)                                                \
  inline double name##_rn(__VA_ARGS__) {                                                     \
    return ::ravuzav::hostrt::rounded(::ravuzav::hostrt::rounded_op::op,                     \
                                      ::ravuzav::hostrt::rounding::rn, RAVUZAV_HOSTRT_ARGS); \
  }                                                                                          \
  inline double name##_rz(__VA_ARGS__) {                                                     \
    return ::ravuzav::hostrt::rounded(::ravuzav::hostrt::rounded_op::op,                     \
                                      ::ravuzav::hostrt::rounding::rz, RAVUZAV_HOSTRT_ARGS); \
  }                                                                                          \
  inline double name##_rd(__VA_ARGS__) {                                                     \
    return ::ravuzav::hostrt::rounded(::ravuzav::hostrt::rounded_op::op,                     \
                                      ::ravuzav::hostrt::rounding::rd, RAVUZAV_HOSTRT_ARGS); \
  }                                                                                          \
  inline double name##_ru(__VA_ARGS__) {                                                     \
    return ::ravuzav::hostrt::rounded(::ravuzav::hostrt::rounded_op::op,                     \
                                      ::ravuzav::hostrt::rounding::ru, RAVUZAV_HOSTRT_ARGS); \
  }
#define RAVUZAV_HOSTRT_ARGS x, y
RAVUZAV_HOSTRT_ROUNDED(__dadd, add, double x, double y)
RAVUZAV_HOSTRT_ROUNDED(__dsub, sub, double x, double y)
RAVUZAV_HOSTRT_ROUNDED(__dmul, mul, double x, double y)
RAVUZAV_HOSTRT_ROUNDED(__ddiv, div, double x, double y)
#undef RAVUZAV_HOSTRT_ARGS
#define RAVUZAV_HOSTRT_ARGS x, y, z
RAVUZAV_HOSTRT_ROUNDED(__fma, fma, double x, double y, double z)
#undef RAVUZAV_HOSTRT_ARGS
#define RAVUZAV_HOSTRT_ARGS x
RAVUZAV_HOSTRT_ROUNDED(__dsqrt, sqrt, double x)
RAVUZAV_HOSTRT_ROUNDED(__drcp, rcp, double x)
#undef RAVUZAV_HOSTRT_ARGS
#undef RAVUZAV_HOSTRT_ROUNDED
