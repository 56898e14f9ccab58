#pragma once
// The complex record shared by cucomp128 and cucomp64: one template over the part type, so the
// two widths cannot drift apart. Only the part type's math routines differ (part_math).

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "ravuzav/constants.hpp"
#include "ravuzav/kelcumath.hpp"

namespace ravuzav {
namespace cmp {

inline namespace RAVUZAV_FP_ABI {
template <class T>
struct cucomp;
}  // namespace RAVUZAV_FP_ABI

namespace detail {

inline namespace RAVUZAV_FP_ABI {
/// The real routines of each precision. They are named with :: because inside this namespace
/// an unqualified exp, log, sin, ... is the complex function.
template <class T>
struct part_math;

template <>
struct part_math<double> {
  __host__ __device__ static double abs(double x) { return dabs(x); }
  __host__ __device__ static double sqrt(double x) { return ::sqrt(x); }
  __host__ __device__ static double exp(double x) { return ::exp(x); }
  __host__ __device__ static double log(double x) { return ::log(x); }
  __host__ __device__ static void sincos(double x, double* s, double* c) { ::sincos(x, s, c); }
  __host__ __device__ static double largest() { return DBL_MAX; }
  __host__ __device__ static double infinity() { return inf; }
};

template <>
struct part_math<float> {
  __host__ __device__ static float abs(float x) { return ravuzav::fabs(x); }
  __host__ __device__ static float sqrt(float x) { return ::sqrtf(x); }
  __host__ __device__ static float exp(float x) { return ::expf(x); }
  __host__ __device__ static float log(float x) { return ::logf(x); }
  __host__ __device__ static void sincos(float x, float* s, float* c) { ::sincosf(x, s, c); }
  __host__ __device__ static float largest() { return FLT_MAX; }
  __host__ __device__ static float infinity() { return finf; }
};

template <class T>
__host__ __device__ cucomp<T> make(T re, T im);
}  // namespace RAVUZAV_FP_ABI

}  // namespace detail

inline namespace RAVUZAV_FP_ABI {
/// A complex number of two parts of type T, the real part re and then the imaginary part im;
/// cucomp128 (double) and cucomp64 (float) name the two.
template <class T>
struct cucomp {
  T re;  ///< real part
  T im;  ///< imaginary part

  __host__ __device__ cucomp() : re(0), im(0) {}
  cucomp(const cucomp&) = default;
  __host__ __device__ cucomp(const T& x) : re(x), im(0) {}
  cucomp& operator=(const cucomp&) = default;
  __host__ __device__ cucomp& operator=(const T& x) {
    re = x;
    im = 0;
    return *this;
  }

  /// Any index but 0 selects the imaginary part; there is no range check.
  __host__ __device__ T& operator[](const int& i) { return i == 0 ? re : im; }
  __host__ __device__ const T& operator[](const int& i) const { return i == 0 ? re : im; }

  __host__ __device__ cucomp operator+(const cucomp& w) const {
    return detail::make<T>(re + w.re, im + w.im);
  }
  __host__ __device__ cucomp operator-(const cucomp& w) const {
    return detail::make<T>(re - w.re, im - w.im);
  }
  __host__ __device__ cucomp operator*(const cucomp& w) const {
    return detail::make<T>(re * w.re - im * w.im, im * w.re + w.im * re);
  }
  /// Unscaled on purpose: d overflows for parts above about sqrt(largest()) and underflows for
  /// tiny divisors, and the elementary functions are defined through exactly this division.
  __host__ __device__ cucomp operator/(const cucomp& w) const {
    const T d = w.re * w.re + w.im * w.im;
    if (d > 0) return detail::make<T>((w.re * re + w.im * im) / d, (im * w.re - w.im * re) / d);
    return infinite();
  }

  __host__ __device__ cucomp operator+(const T& x) const { return detail::make<T>(re + x, im); }
  __host__ __device__ cucomp operator-(const T& x) const { return detail::make<T>(re - x, im); }
  __host__ __device__ cucomp operator*(const T& x) const { return detail::make<T>(re * x, im * x); }
  __host__ __device__ cucomp operator/(const T& x) const {
    if (x == 0) return infinite();
    return detail::make<T>(re / x, im / x);
  }

  /// Exact IEEE comparisons; the order is lexicographic, real part first.
  __host__ __device__ bool operator==(const cucomp& w) const { return re == w.re && im == w.im; }
  __host__ __device__ bool operator!=(const cucomp& w) const { return !(*this == w); }
  __host__ __device__ bool operator>(const cucomp& w) const {
    return re > w.re || (re == w.re && im > w.im);
  }
  __host__ __device__ bool operator<(const cucomp& w) const {
    return re < w.re || (re == w.re && im < w.im);
  }
  __host__ __device__ bool operator>=(const cucomp& w) const { return *this == w || *this > w; }
  __host__ __device__ bool operator<=(const cucomp& w) const { return *this == w || *this < w; }

  __host__ __device__ bool isnan() const { return re != re || im != im; }
  __host__ __device__ bool isinf() const {
    using M = detail::part_math<T>;
    return M::abs(re) > M::largest() || M::abs(im) > M::largest();
  }
  __host__ __device__ bool isreal() const { return im == 0; }
  __host__ __device__ bool isimag() const { return re == 0; }
  __host__ __device__ bool iszero() const { return re == 0 && im == 0; }

  __host__ __device__ T mag() const { return detail::part_math<T>::sqrt(re * re + im * im); }
  /// The angle is always taken in double; a float part type gets the rounded result.
  __host__ __device__ T arg() const {
    return static_cast<T>(ravuzav::arg(static_cast<double>(re), static_cast<double>(im)));
  }
  __host__ __device__ cucomp conj() const { return detail::make<T>(re, -im); }

 private:
  /// What every division by zero (or by a NaN squared magnitude) gives.
  __host__ __device__ static cucomp infinite() {
    return detail::make<T>(detail::part_math<T>::infinity(), detail::part_math<T>::infinity());
  }
};

}  // namespace RAVUZAV_FP_ABI

namespace detail {
inline namespace RAVUZAV_FP_ABI {
/// Builds a value from its parts; the record has no two-part constructor.
template <class T>
__host__ __device__ inline cucomp<T> make(T re, T im) {
  cucomp<T> z;
  z.re = re;
  z.im = im;
  return z;
}
}  // namespace RAVUZAV_FP_ABI
}  // namespace detail

inline namespace RAVUZAV_FP_ABI {

template <class T>
__host__ __device__ inline cucomp<T> operator-(const cucomp<T>& z) {
  return detail::make<T>(-z.re, -z.im);
}

template <class T>
__host__ __device__ inline T real(cucomp<T> z) {
  return z.re;
}
template <class T>
__host__ __device__ inline T imag(cucomp<T> z) {
  return z.im;
}
template <class T>
__host__ __device__ inline T abs(cucomp<T> z) {
  return z.mag();
}
template <class T>
__host__ __device__ inline T arg(cucomp<T> z) {
  return z.arg();
}
template <class T>
__host__ __device__ inline cucomp<T> conj(cucomp<T> z) {
  return z.conj();
}

// The elementary functions are compositions of the operations above, with nothing special-cased:
// for large arguments the unscaled division and magnitude make them break down (NaN, or
// (+inf, +inf) for a NaN divisor) where a scaled implementation would not.

template <class T>
__host__ __device__ inline cucomp<T> exp(cucomp<T> z) {
  using M = detail::part_math<T>;
  const T e = M::exp(z.re);
  T s, c;
  M::sincos(z.im, &s, &c);
  return detail::make<T>(e * c, e * s);
}

/// The imaginary part is arg(z) in [0, 2pi): the branch cut runs along the positive real axis.
template <class T>
__host__ __device__ inline cucomp<T> log(cucomp<T> z) {
  return detail::make<T>(detail::part_math<T>::log(z.mag()), z.arg());
}

template <class T>
__host__ __device__ inline cucomp<T> pow(cucomp<T> z, cucomp<T> w) {
  if (z.mag() > 0) return exp(w * log(z));
  return cucomp<T>();
}
}  // namespace RAVUZAV_FP_ABI

namespace detail {
inline namespace RAVUZAV_FP_ABI {
/// Keeps a real operand out of deduction, so pow(z, 2.0) takes the part type from z and the
/// real converts as the constructor from a real converts it.
template <class T>
struct part_of {
  using type = T;
};
}  // namespace RAVUZAV_FP_ABI
}  // namespace detail

inline namespace RAVUZAV_FP_ABI {
/// A real in either place is the complex value (x, 0).
template <class T>
__host__ __device__ inline cucomp<T> pow(cucomp<T> z, typename detail::part_of<T>::type x) {
  return pow(z, cucomp<T>(x));
}
template <class T>
__host__ __device__ inline cucomp<T> pow(typename detail::part_of<T>::type x, cucomp<T> w) {
  return pow(cucomp<T>(x), w);
}

template <class T>
__host__ __device__ inline cucomp<T> sin(cucomp<T> z) {
  const cucomp<T> i = detail::make<T>(0, 1);
  const cucomp<T> b = exp(-i * z);
  const cucomp<T> d = exp(i * z);
  return (d - b) / detail::make<T>(0, 2);
}

template <class T>
__host__ __device__ inline cucomp<T> cos(cucomp<T> z) {
  const cucomp<T> i = detail::make<T>(0, 1);
  const cucomp<T> b = exp(-i * z);
  const cucomp<T> d = exp(i * z);
  return (d + b) / detail::make<T>(2, 0);
}

template <class T>
__host__ __device__ inline cucomp<T> tan(cucomp<T> z) {
  return sin(z) / cos(z);
}

template <class T>
__host__ __device__ inline cucomp<T> sinh(cucomp<T> z) {
  const cucomp<T> b = exp(-z);
  const cucomp<T> a = exp(z);
  return (a - b) / detail::make<T>(2, 0);
}

template <class T>
__host__ __device__ inline cucomp<T> cosh(cucomp<T> z) {
  const cucomp<T> b = exp(-z);
  const cucomp<T> a = exp(z);
  return (a + b) / detail::make<T>(2, 0);
}

template <class T>
__host__ __device__ inline cucomp<T> tanh(cucomp<T> z) {
  return sinh(z) / cosh(z);
}
}  // namespace RAVUZAV_FP_ABI

namespace detail {

inline namespace RAVUZAV_FP_ABI {
/// The lines both self-tests share, after their width lines.
template <class T>
void print_arithmetic_selftest(cucomp<T> a, cucomp<T> b) {
  std::printf("a=%1.4f + %1.4fi\n", static_cast<double>(a[0]), static_cast<double>(a[1]));
  std::printf("b=%1.4f + %1.4fi\n", static_cast<double>(b[0]), static_cast<double>(b[1]));
  cucomp<T> c = a + b;
  std::printf("c=a+b: c=%1.4f + %1.4fi\n", static_cast<double>(c[0]), static_cast<double>(c[1]));
  c = a - b;
  std::printf("c=a-b: c=%1.4f + %1.4fi\n", static_cast<double>(c[0]), static_cast<double>(c[1]));
  c = a * b;
  std::printf("c=a*b: c=%1.4f + %1.4fi\n", static_cast<double>(c[0]), static_cast<double>(c[1]));
  c = a / b;
  std::printf("c=a/b: c=%1.4f + %1.4fi\n", static_cast<double>(c[0]), static_cast<double>(c[1]));
  std::printf("abs(a)=%1.4f\n", static_cast<double>(abs(a)));
}
}  // namespace RAVUZAV_FP_ABI

}  // namespace detail
}  // namespace cmp
}  // namespace ravuzav
