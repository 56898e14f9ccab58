#include <cmath>
#include <cstdio>
#include <type_traits>

#include "ravuzav/kelcumath.hpp"

namespace ravuzav {
namespace {

// x * x + y * y; the device fuses the first product into the addition.
__host__ __device__ double sum_of_squares(double x, double y) {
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

}  // namespace

__host__ __device__ double mod(double x, double n) {
  double r = ::fmod(x, n);
  if (r < 0) r = r + n;
  return r;
}

__host__ __device__ float mod(float x, float n) {
  float r = ::fmodf(x, n);
  if (r < 0) r = r + n;
  return r;
}

__host__ __device__ std::int32_t mod(std::int32_t x, std::int32_t n) {
  return integer_mod(x, n);
}

__host__ __device__ std::int64_t mod(std::int64_t x, std::int64_t n) {
  return integer_mod(x, n);
}

__host__ __device__ std::int32_t truediv(std::int32_t a, std::int32_t b) {
  return integer_truediv(a, b);
}

__host__ __device__ std::int64_t truediv(std::int64_t a, std::int64_t b) {
  return integer_truediv(a, b);
}

__host__ __device__ double arg(double x, double y) {
  const double r = ::sqrt(sum_of_squares(x, y));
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

__host__ __device__ void get_azel(double x, double y, double z, double* az, double* el) {
  const double h2 = sum_of_squares(x, y);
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

void test_kelcumath1() {
  std::printf("pi = %1.16f\n", pi);
}

}  // namespace ravuzav
