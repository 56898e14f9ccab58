#pragma once
// __half and __half2 with their operators, conversions, functions and atomics.
#include "ravuzav/hostrt/math_half.hpp"
