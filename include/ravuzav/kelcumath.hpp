#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "ravuzav/constants.hpp"

namespace ravuzav {

inline namespace RAVUZAV_FP_ABI {
/// Both return -0 and NaN exactly as given (the sign bit is only flipped for x < 0), which is
/// why the library keeps its own float routine rather than ::fabs. There is no double overload:
/// a user's `using namespace ravuzav;` must leave fabs(double) to the standard library. Library
/// code calls dabs or std::fabs for doubles, and its warning set (-Wfloat-conversion) rejects a
/// double rounded into this routine.
__host__ __device__ inline double dabs(double x) {
  return x < 0 ? -x : x;
}
__host__ __device__ inline float fabs(float x) {
  return x < 0 ? -x : x;
}
}  // namespace RAVUZAV_FP_ABI

namespace detail {

inline namespace RAVUZAV_FP_ABI {
// x * x + y * y; the device fuses the first product into the addition.
__host__ __device__ inline double sum_of_squares(double x, double y) {
#if defined(__CUDA_ARCH__)
  return ::fma(x, x, y * y);
#else
  return x * x + y * y;
#endif
}

template <class T>
__host__ __device__ T wrapping_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

template <class T>
__host__ __device__ T integer_mod(T x, T n) {
  // x % 0 and (most negative) % -1 trap on x86; every x is a multiple of -1.
  T r = x;
  if (n == -1)
    r = 0;
  else if (n != 0)
    r = x % n;
  if (r < 0) r = wrapping_add(r, n);
  return r;
}

template <class T>
__host__ __device__ T integer_truediv(T a, T b) {
  using U = std::make_unsigned_t<T>;
  if (b == 0) return 0;
  const U ua = a < 0 ? U(0) - static_cast<U>(a) : static_cast<U>(a);
  const U ub = b < 0 ? U(0) - static_cast<U>(b) : static_cast<U>(b);
  const U q = ua / ub;
  if ((a < 0) == (b < 0)) return static_cast<T>(q);
  return static_cast<T>(U(0) - q - U(1));
}
}  // namespace RAVUZAV_FP_ABI

}  // namespace detail

inline namespace RAVUZAV_FP_ABI {
/// Remainder with the sign of x, then n added once if it is negative: in [0, n) for n > 0.
/// The integer forms give x for n = 0 and 0 for n = -1 (the most negative x included); a sum
/// r + n beyond the type's range wraps.
__host__ __device__ inline double mod(double x, double n) {
  double r = ::fmod(x, n);
  if (r < 0) r = r + n;
  return r;
}
__host__ __device__ inline float mod(float x, float n) {
  float r = ::fmodf(x, n);
  if (r < 0) r = r + n;
  return r;
}
__host__ __device__ inline std::int32_t mod(std::int32_t x, std::int32_t n) {
  return detail::integer_mod(x, n);
}
__host__ __device__ inline std::int64_t mod(std::int64_t x, std::int64_t n) {
  return detail::integer_mod(x, n);
}

/// Floor division, except that an exact division with operands of opposite signs gives one
/// below the floor (truediv(-6, 3) = -3); 0 for b = 0. Evaluated on magnitudes in unsigned
/// arithmetic, so the most negative operand is valid: the result is the exact value wrapped to
/// the type, which differs from it only for a = most negative with b = 1 or -1.
__host__ __device__ inline std::int32_t truediv(std::int32_t a, std::int32_t b) {
  return detail::integer_truediv(a, b);
}
__host__ __device__ inline std::int64_t truediv(std::int64_t a, std::int64_t b) {
  return detail::integer_truediv(a, b);
}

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
__host__ __device__ inline double arg(double x, double y) {
  const double r = ::sqrt(detail::sum_of_squares(x, y));
  if (!(r > 0)) return 0;
  // Each sector uses the inverse function that is well conditioned there (|ratio| <= 1/sqrt 2).
  double a;
  if (x >= y && y >= -x) {
    a = ::asin(y / r);
  } else if (x <= y && y >= -x) {
    return ::acos(x / r);
  } else if (x <= y && y <= -x) {
    a = pi - ::asin(y / r);
  } else {
    a = 2.0 * pi - ::acos(x / r);
  }
  if (a < 0) a = a + 2.0 * pi;
  return a;
}

/// Azimuth arg(x, y) and elevation in [-pi/2, pi/2]; (0, 0) at the origin or for NaN input.
/// az is written before el.
__host__ __device__ inline void get_azel(double x, double y, double z, double* az, double* el) {
  const double h2 = detail::sum_of_squares(x, y);
#if defined(__CUDA_ARCH__)
  const double r = ::sqrt(::fma(z, z, h2));
#else
  const double r = ::sqrt(z * z + h2);
#endif
  if (!(r > 0)) {
    *az = 0;
    *el = 0;
    return;
  }
  const double h = ::sqrt(h2);
  if (h > 0) {
    *az = arg(x, y);
    *el = ::atan(z / h);
    return;
  }
  *az = 0;
  *el = z > 0 ? 0.5 * pi : -0.5 * pi;
}
}  // namespace RAVUZAV_FP_ABI

void test_kelcumath1();

}  // namespace ravuzav
