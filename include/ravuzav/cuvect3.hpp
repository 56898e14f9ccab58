#pragma once
// Three-component vectors and 3x3 matrices shared by host and device code, and the routines that
// treat a caller's array of nine scalars as a matrix. Both precisions come from one template, so
// the orders of operations below are those of cuvect3 and cuvect3f alike; this header names the
// double members, ravuzav/cuvect3f.hpp the float ones.

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "ravuzav/constants.hpp"

namespace ravuzav {
namespace detail {

inline namespace RAVUZAV_FP_ABI {
__host__ __device__ inline double sqrt_of(double x) {
  return ::sqrt(x);
}
__host__ __device__ inline float sqrt_of(float x) {
  return ::sqrtf(x);
}

/// One combined call, so that sine and cosine come from the same argument reduction.
__host__ __device__ inline void sincos_of(double a, double* s, double* c) {
  ::sincos(a, s, c);
}
__host__ __device__ inline void sincos_of(float a, float* s, float* c) {
  ::sincosf(a, s, c);
}

/// What a singular cumat3 inverse is filled with, in each precision.
__host__ __device__ inline double singular_fill(double) {
  return inf;
}
__host__ __device__ inline float singular_fill(float) {
  return finf;
}
}  // namespace RAVUZAV_FP_ABI

}  // namespace detail

inline namespace RAVUZAV_FP_ABI {
/// A 3-D vector with components x, y, z of type T (double or float); cuvect3 and
/// cuvect3f name the two.
template <class T>
struct basic_cuvect3 {
  T x;
  T y;
  T z;

  __host__ __device__ basic_cuvect3() : x(0), y(0), z(0) {}
  __host__ __device__ basic_cuvect3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}

  /// Any index but 1 and 2 selects x, so a stray index never leaves the record.
  __host__ __device__ T& operator[](int i) { return i == 1 ? y : (i == 2 ? z : x); }
  __host__ __device__ const T& operator[](int i) const { return i == 1 ? y : (i == 2 ? z : x); }

  __host__ __device__ basic_cuvect3 operator+(basic_cuvect3 o) const {
    return basic_cuvect3(x + o.x, y + o.y, z + o.z);
  }
  __host__ __device__ basic_cuvect3 operator-(basic_cuvect3 o) const {
    return basic_cuvect3(x - o.x, y - o.y, z - o.z);
  }
  __host__ __device__ basic_cuvect3 operator*(T s) const {
    return basic_cuvect3(x * s, y * s, z * s);
  }
  /// Three true divisions: a reciprocal would round twice.
  __host__ __device__ basic_cuvect3 operator/(T s) const {
    return basic_cuvect3(x / s, y / s, z / s);
  }
};

template <class T>
__host__ __device__ basic_cuvect3<T> operator-(basic_cuvect3<T> v) {
  return basic_cuvect3<T>(-v.x, -v.y, -v.z);
}
}  // namespace RAVUZAV_FP_ABI

namespace detail {

inline namespace RAVUZAV_FP_ABI {
template <class T>
__host__ __device__ T dot(basic_cuvect3<T> a, basic_cuvect3<T> b) {
  return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

template <class T>
__host__ __device__ basic_cuvect3<T> cross(basic_cuvect3<T> a, basic_cuvect3<T> b) {
  return basic_cuvect3<T>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

/// No rescaling: the sum of squares overflows exactly where a plain sum of squares does.
template <class T>
__host__ __device__ T norm(basic_cuvect3<T> v) {
  return sqrt_of((v.x * v.x + v.y * v.y) + v.z * v.z);
}

/// A zero or NaN length gives the zero vector rather than dividing by it.
template <class T>
__host__ __device__ basic_cuvect3<T> normalize(basic_cuvect3<T> v) {
  const T n = norm(v);
  if (n > T(0)) return basic_cuvect3<T>(v.x / n, v.y / n, v.z / n);
  return basic_cuvect3<T>();
}

template <class T>
__host__ __device__ basic_cuvect3<T> proj(basic_cuvect3<T> a, basic_cuvect3<T> b) {
  const basic_cuvect3<T> u = normalize(b);
  const T d = dot(a, u);
  return u * d;
}

/// Rule of Sarrus over a column-major array, products left to right, terms left to right.
template <class T>
__host__ __device__ T mat3_det(const T* m) {
  return m[0] * m[4] * m[8] + m[3] * m[7] * m[2] + m[6] * m[1] * m[5] - m[0] * m[7] * m[5] -
         m[3] * m[1] * m[8] - m[4] * m[6] * m[2];
}

/// Writes the adjugate of m divided by d into out, already transposed. Odd positions negate the
/// difference before dividing, so their zero cofactors give -0. Every input is read before anything
/// is written, so out may be m.
template <class T>
__host__ __device__ void mat3_adjugate_over(const T* m, T d, T* out) {
  const T m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4];
  const T m5 = m[5], m6 = m[6], m7 = m[7], m8 = m[8];
  const T q0 = (m4 * m8 - m7 * m5) / d;
  const T q1 = -(m8 * m3 - m5 * m6) / d;
  const T q2 = (m7 * m3 - m4 * m6) / d;
  const T q3 = -(m8 * m1 - m7 * m2) / d;
  const T q4 = (m8 * m0 - m2 * m6) / d;
  const T q5 = -(m7 * m0 - m6 * m1) / d;
  const T q6 = (m5 * m1 - m4 * m2) / d;
  const T q7 = -(m5 * m0 - m2 * m3) / d;
  const T q8 = (m4 * m0 - m1 * m3) / d;
  out[0] = q0;
  out[1] = q3;
  out[2] = q6;
  out[3] = q1;
  out[4] = q4;
  out[5] = q7;
  out[6] = q2;
  out[7] = q5;
  out[8] = q8;
}

template <class T>
__host__ __device__ void mat3_transpose(T* m) {
  T t = m[1];
  m[1] = m[3];
  m[3] = t;
  t = m[2];
  m[2] = m[6];
  m[6] = t;
  t = m[5];
  m[5] = m[7];
  m[7] = t;
}

template <class T>
__host__ __device__ void mat3_copy(T* dst, const T* src) {
  if (dst == nullptr || src == nullptr) return;
  for (int k = 0; k < 9; ++k)
    dst[k] = src[k];
}

/// No test of the determinant: a singular matrix leaves infinities or NaN.
template <class T>
__host__ __device__ void mat3_inverse(T* m) {
  mat3_adjugate_over(m, mat3_det(m), m);
}

template <class T>
__host__ __device__ basic_cuvect3<T> mat3_mult(const T* m, basic_cuvect3<T> v) {
  basic_cuvect3<T> r;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k)
      r[i] = m[i + 3 * k] * v[k] + r[i];
  return r;
}

/// All eighteen inputs are read first, so out may alias a or b.
template <class T>
__host__ __device__ void mat3_mult(const T* a, const T* b, T* out) {
  T r[9];
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      T s = T(0);
      for (int k = 0; k < 3; ++k)
        s = a[i + 3 * k] * b[k + 3 * j] + s;
      r[i + 3 * j] = s;
    }
  }
  for (int k = 0; k < 9; ++k)
    out[k] = r[k];
}

/// The skew-symmetric matrix H with H·w = w × v in the column-major product.
template <class T>
__host__ __device__ void mat3_hodgedual(basic_cuvect3<T> v, T* out) {
  out[0] = T(0);
  out[1] = -v.z;
  out[2] = v.y;
  out[3] = v.z;
  out[4] = T(0);
  out[5] = -v.x;
  out[6] = -v.y;
  out[7] = v.x;
  out[8] = T(0);
}

/// The dual of m's antisymmetric part.
template <class T>
__host__ __device__ void mat3_hodgedual(const T* m, basic_cuvect3<T>& v) {
  v.x = (m[7] - m[5]) * T(0.5);
  v.y = (m[2] - m[6]) * T(0.5);
  v.z = (m[3] - m[1]) * T(0.5);
}

/// I + sin(angle)·H + (1 − cos(angle))·H² for H the dual of the unit axis. Read column-major,
/// this turns vectors by −angle about the axis.
template <class T>
__host__ __device__ void mat3_rot_from_axisangle(basic_cuvect3<T> axis, T angle, T* out) {
  const basic_cuvect3<T> n = normalize(axis);
  T h[9];
  T h2[9];
  mat3_hodgedual(n, h);
  mat3_mult(h, h, h2);
  T s;
  T c;
  sincos_of(angle, &s, &c);
  for (int k = 0; k < 9; ++k) {
    const T identity = (k == 0 || k == 4 || k == 8) ? T(1) : T(0);
    out[k] = (s * h[k] + (identity + h2[k])) - c * h2[k];
  }
}
}  // namespace RAVUZAV_FP_ABI

}  // namespace detail

inline namespace RAVUZAV_FP_ABI {
/// Column-major: the element in row i, column j is data[i + 3 * j]. No index is checked.
template <class T>
struct basic_cumat3 {
  T data[9];

  __host__ __device__ basic_cumat3() : data{} {}

  __host__ __device__ T& operator[](int k) { return data[k]; }
  __host__ __device__ const T& operator[](int k) const { return data[k]; }
  __host__ __device__ T& operator()(int i, int j) { return data[i + 3 * j]; }
  __host__ __device__ const T& operator()(int i, int j) const { return data[i + 3 * j]; }
  __host__ __device__ T& at(int i, int j) { return data[i + 3 * j]; }
  __host__ __device__ const T& at(int i, int j) const { return data[i + 3 * j]; }

  __host__ __device__ basic_cumat3 operator+(basic_cumat3 o) const {
    basic_cumat3 r;
    for (int k = 0; k < 9; ++k)
      r.data[k] = data[k] + o.data[k];
    return r;
  }
  __host__ __device__ basic_cumat3 operator-(basic_cumat3 o) const {
    basic_cumat3 r;
    for (int k = 0; k < 9; ++k)
      r.data[k] = data[k] - o.data[k];
    return r;
  }
  __host__ __device__ basic_cumat3 operator*(T s) const {
    basic_cumat3 r;
    for (int k = 0; k < 9; ++k)
      r.data[k] = data[k] * s;
    return r;
  }
  __host__ __device__ basic_cumat3 operator/(T s) const {
    basic_cumat3 r;
    for (int k = 0; k < 9; ++k)
      r.data[k] = data[k] / s;
    return r;
  }
  __host__ __device__ basic_cuvect3<T> operator*(basic_cuvect3<T> v) const {
    return detail::mat3_mult(data, v);
  }
  __host__ __device__ basic_cumat3 operator*(basic_cumat3 o) const {
    basic_cumat3 r;
    detail::mat3_mult(data, o.data, r.data);
    return r;
  }

  __host__ __device__ T det() const { return detail::mat3_det(data); }

  __host__ __device__ basic_cumat3 transpose() const {
    basic_cumat3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        r(i, j) = (*this)(j, i);
    return r;
  }

  /// Only an exactly zero determinant counts as singular; its inverse is +infinity throughout.
  /// A NaN determinant is divided through like any other.
  __host__ __device__ basic_cumat3 inverse() const {
    basic_cumat3 r;
    const T d = det();
    if (d == T(0)) {
      for (int k = 0; k < 9; ++k)
        r.data[k] = detail::singular_fill(T(0));
      return r;
    }
    detail::mat3_adjugate_over(data, d, r.data);
    return r;
  }
};

template <class T>
__host__ __device__ basic_cumat3<T> operator-(basic_cumat3<T> m) {
  basic_cumat3<T> r;
  for (int k = 0; k < 9; ++k)
    r.data[k] = -m.data[k];
  return r;
}

/// Plain records: device copies and arrays of them are bytewise copies of exactly these fields.
template <class T>
constexpr bool is_plain_cuvect3() {
  using V = basic_cuvect3<T>;
  return std::is_standard_layout<V>::value && std::is_trivially_copyable<V>::value &&
         sizeof(V) == 3 * sizeof(T) && offsetof(V, x) == 0 && offsetof(V, y) == sizeof(T) &&
         offsetof(V, z) == 2 * sizeof(T);
}
template <class T>
constexpr bool is_plain_cumat3() {
  using M = basic_cumat3<T>;
  return std::is_standard_layout<M>::value && std::is_trivially_copyable<M>::value &&
         sizeof(M) == 9 * sizeof(T) && offsetof(M, data) == 0;
}

/// A 3-D vector of doubles.
using cuvect3 = basic_cuvect3<double>;
/// A 3x3 column-major matrix of doubles.
using cumat3 = basic_cumat3<double>;
static_assert(is_plain_cuvect3<double>(), "cuvect3 must be exactly x, y, z");
static_assert(is_plain_cumat3<double>(), "cumat3 must be exactly its nine elements");

__host__ __device__ inline double cuvect3_dot(cuvect3 a, cuvect3 b) {
  return detail::dot(a, b);
}
__host__ __device__ inline cuvect3 cuvect3_cross(cuvect3 a, cuvect3 b) {
  return detail::cross(a, b);
}
__host__ __device__ inline double cuvect3_norm(cuvect3 v) {
  return detail::norm(v);
}
__host__ __device__ inline cuvect3 cuvect3_normalize(cuvect3 v) {
  return detail::normalize(v);
}
__host__ __device__ inline cuvect3 cuvect3_proj(cuvect3 a, cuvect3 b) {
  return detail::proj(a, b);
}

/// Routines on a caller's nine doubles, column-major as cumat3.
__host__ __device__ inline void mat3_transpose(double* m) {
  detail::mat3_transpose(m);
}
/// Does nothing if either pointer is null.
__host__ __device__ inline void mat3_copy(double* dst, const double* src) {
  detail::mat3_copy(dst, src);
}
__host__ __device__ inline double mat3_det(const double* m) {
  return detail::mat3_det(m);
}
/// In place; a singular matrix leaves infinities or NaN (the zero matrix: NaN throughout).
__host__ __device__ inline void mat3_inverse(double* m) {
  detail::mat3_inverse(m);
}
__host__ __device__ inline cuvect3 mat3_mult(const double* m, cuvect3 v) {
  return detail::mat3_mult(m, v);
}
/// out may be a or b.
__host__ __device__ inline void mat3_mult(const double* a, const double* b, double* out) {
  detail::mat3_mult(a, b, out);
}
__host__ __device__ inline void mat3_hodgedual(cuvect3 v, double* out) {
  detail::mat3_hodgedual(v, out);
}
/// Stores the dual vector of m into v.
__host__ __device__ inline void mat3_hodgedual(const double* m, cuvect3& v) {
  detail::mat3_hodgedual(m, v);
}
/// Turns vectors by −angle (radians) about axis; a zero axis gives the identity.
__host__ __device__ inline void mat3_rot_from_axisangle(cuvect3 axis, double angle, double* out) {
  detail::mat3_rot_from_axisangle(axis, angle, out);
}
}  // namespace RAVUZAV_FP_ABI

/// Prints the 47 lines of the 3-D vector and matrix check. Draws nine numbers from rand() and
/// leaves the generator's seed alone.
void test_cudavect_logic1();

namespace detail {
/// The body of both precisions' check; unit maps one rand() draw to a matrix element. Defined for
/// float and double only.
template <class T>
void print_vect_logic1(T (*unit)(int r));
}  // namespace detail

}  // namespace ravuzav
