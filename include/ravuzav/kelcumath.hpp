#pragma once

#include <cstdint>

#include "ravuzav/constants.hpp"

namespace ravuzav {

/// Both return -0 and NaN exactly as given (the sign bit is only flipped for x < 0), which is
/// why the library keeps its own float routine rather than ::fabs.
__host__ __device__ inline double dabs(double x) {
  return x < 0 ? -x : x;
}
__host__ __device__ inline float fabs(float x) {
  return x < 0 ? -x : x;
}
/// Inside namespace ravuzav an unqualified fabs finds the float routine first, which would
/// silently round a double argument; use dabs (or ::fabs) for doubles.
double fabs(double) = delete;

/// Remainder with the sign of x, then n added once if it is negative: in [0, n) for n > 0.
/// The integer forms give x for n = 0 and 0 for n = -1 (the most negative x included); a sum
/// r + n beyond the type's range wraps.
__host__ __device__ double mod(double x, double n);
__host__ __device__ float mod(float x, float n);
__host__ __device__ std::int32_t mod(std::int32_t x, std::int32_t n);
__host__ __device__ std::int64_t mod(std::int64_t x, std::int64_t n);

/// Floor division, except that an exact division with operands of opposite signs gives one
/// below the floor (truediv(-6, 3) = -3); 0 for b = 0. Evaluated on magnitudes in unsigned
/// arithmetic, so the most negative operand is valid: the result is the exact value wrapped to
/// the type, which differs from it only for a = most negative with b = 1 or -1.
__host__ __device__ std::int32_t truediv(std::int32_t a, std::int32_t b);
__host__ __device__ std::int64_t truediv(std::int64_t a, std::int64_t b);

/// A NaN argument loses to the other one; ties go to a (min) and b (max), signed zeros included.
template <class T>
__host__ __device__ inline T min(T a, T b) {
  if (a != a) return b;
  if (b != b) return a;
  return a > b ? b : a;
}

template <class T>
__host__ __device__ inline T max(T a, T b) {
  if (a != a) return b;
  if (b != b) return a;
  return a > b ? a : b;
}

/// Angle of (x, y) from the positive x axis toward the positive y axis, in [0, 2pi) with the
/// library's pi; 0 when x * x + y * y is 0 (underflow included) or NaN.
__host__ __device__ double arg(double x, double y);

/// Azimuth arg(x, y) and elevation in [-pi/2, pi/2]; (0, 0) at the origin or for NaN input.
/// az is written before el.
__host__ __device__ void get_azel(double x, double y, double z, double* az, double* el);

void test_kelcumath1();

}  // namespace ravuzav
