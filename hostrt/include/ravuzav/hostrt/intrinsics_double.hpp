/*
 * Generates each operation's directed-rounding functions from a shared macro, grouped by operand
 * count.
 */
#pragma once
// CUDA's double-precision intrinsics: arithmetic in a named rounding direction.

#include "ravuzav/hostrt/rounding.hpp"

// Bare names of the parameters declared in the invocations below; it must match them, so it is
// redefined whenever the operand count changes.
#define RAVUZAV_HOSTRT_ARGS x, y
RAVUZAV_HOSTRT_ROUNDED(double, __dadd, add, double x, double y)
RAVUZAV_HOSTRT_ROUNDED(double, __dsub, sub, double x, double y)
RAVUZAV_HOSTRT_ROUNDED(double, __dmul, mul, double x, double y)
RAVUZAV_HOSTRT_ROUNDED(double, __ddiv, div, double x, double y)
#undef RAVUZAV_HOSTRT_ARGS
#define RAVUZAV_HOSTRT_ARGS x, y, z
RAVUZAV_HOSTRT_ROUNDED(double, __fma, fma, double x, double y, double z)
#undef RAVUZAV_HOSTRT_ARGS
#define RAVUZAV_HOSTRT_ARGS x
RAVUZAV_HOSTRT_ROUNDED(double, __dsqrt, sqrt, double x)
RAVUZAV_HOSTRT_ROUNDED(double, __drcp, rcp, double x)
#undef RAVUZAV_HOSTRT_ARGS
