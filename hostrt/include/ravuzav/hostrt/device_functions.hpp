#pragma once
// Every device function group CUDA's compiler makes visible in a .cu file, one header per
// group of the math library's reference.

#include "ravuzav/hostrt/cache_hints.hpp"
#include "ravuzav/hostrt/device_control.hpp"
#include "ravuzav/hostrt/intrinsics_cast.hpp"
#include "ravuzav/hostrt/intrinsics_double.hpp"
#include "ravuzav/hostrt/intrinsics_integer.hpp"
#include "ravuzav/hostrt/intrinsics_simd.hpp"
#include "ravuzav/hostrt/intrinsics_single.hpp"
#include "ravuzav/hostrt/math_bfloat16.hpp"
#include "ravuzav/hostrt/math_double.hpp"
#include "ravuzav/hostrt/math_half.hpp"
#include "ravuzav/hostrt/math_integer.hpp"
#include "ravuzav/hostrt/math_single.hpp"
#include "ravuzav/hostrt/symbols.hpp"
#include "ravuzav/hostrt/vector_types.hpp"
#include "ravuzav/hostrt/warp_collectives.hpp"
