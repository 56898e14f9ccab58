#pragma once
// __nv_bfloat16 and __nv_bfloat162 with their operators, conversions, functions and atomics.
#include "ravuzav/hostrt/math_bfloat16.hpp"
