#pragma once
// CUDA's __half and __half2: IEEE binary16 held as its bits, with CUDA's operators, conversions
// and functions, bit for bit as a GPU computes them.

#include "ravuzav/hostrt/atomics.hpp"
#include "ravuzav/hostrt/small_float.hpp"
#include "ravuzav/hostrt/vector_types.hpp"

RAVUZAV_HOSTRT_SMALL_FLOAT_TYPE(__half, __half2, __half_raw, __half2_raw,
                                ::ravuzav::hostrt::half_format)
RAVUZAV_HOSTRT_SMALL_FLOAT_OPS(__half, __half2, ::ravuzav::hostrt::half_format)
RAVUZAV_HOSTRT_SMALL_FLOAT_NAMES(__half, __half2, __half_raw, ::ravuzav::hostrt::half_format, half,
                                 half2)
