#pragma once
// The constants every module carries; each module has its own private copy of each.

#include <cstdint>

#include "ravuzav/platform.hpp"

namespace ravuzav {

RAVUZAV_SHARED_CONST int kelcu_defnblocks = 256;
RAVUZAV_SHARED_CONST int kelcu_defnthreads = 512;
RAVUZAV_SHARED_CONST int kelcu_defcputhreads = 8;  // no routine reads it

/// Spelled as bit patterns: the values are defined by their bits, not by a decimal literal.
RAVUZAV_SHARED_CONST double nan = __builtin_bit_cast(double, std::uint64_t{0x7FF8000000000000});
RAVUZAV_SHARED_CONST float fnan = __builtin_bit_cast(float, std::uint32_t{0x7FC00000});
RAVUZAV_SHARED_CONST double inf = __builtin_bit_cast(double, std::uint64_t{0x7FF0000000000000});
RAVUZAV_SHARED_CONST float finf = __builtin_bit_cast(float, std::uint32_t{0x7F800000});

/// One unit in the last place above the double nearest pi (which ends in ...2D18); the angle
/// routines are defined with this value and its exact multiples.
RAVUZAV_SHARED_CONST double pi = __builtin_bit_cast(double, std::uint64_t{0x400921FB54442D19});
RAVUZAV_SHARED_CONST float pif = __builtin_bit_cast(float, std::uint32_t{0x40490FDB});

}  // namespace ravuzav
