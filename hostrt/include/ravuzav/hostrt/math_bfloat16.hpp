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
RAVUZAV_HOSTRT_SMALL_FLOAT_NAMES(__nv_bfloat16, __nv_bfloat162, __nv_bfloat16_raw,
                                 ::ravuzav::hostrt::bfloat16_format, bfloat16, bfloat162)
