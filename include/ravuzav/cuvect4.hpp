#pragma once
// Four-dimensional vectors and 4x4 matrices. One template per type serves both precisions; the
// double names live here and the float names in cuvect4f.hpp.

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "ravuzav/constants.hpp"

namespace ravuzav {

inline namespace RAVUZAV_FP_ABI {
/// A 4-D vector with components x, y, z, w of type T (double or float); cuvect4 and
/// cuvect4f name the two.
template <class T>
struct basic_cuvect4 {
  static_assert(std::is_same<T, double>::value || std::is_same<T, float>::value,
                "vectors hold double or float");
  T x;
  T y;
  T z;
  T w;

  __host__ __device__ constexpr basic_cuvect4() : x(0), y(0), z(0), w(0) {}
  __host__ __device__ constexpr basic_cuvect4(T x_, T y_, T z_, T w_)
      : x(x_), y(y_), z(z_), w(w_) {}

  /// Indices outside 0..3 select x, so a stray index never leaves the record.
  __host__ __device__ T& operator[](int i) {
    switch (i) {
      case 1:
        return y;
      case 2:
        return z;
      case 3:
        return w;
      default:
        return x;
    }
  }
  __host__ __device__ const T& operator[](int i) const {
    return const_cast<basic_cuvect4&>(*this)[i];
  }

  __host__ __device__ basic_cuvect4 operator+(basic_cuvect4 o) const {
    return basic_cuvect4(x + o.x, y + o.y, z + o.z, w + o.w);
  }
  __host__ __device__ basic_cuvect4 operator-(basic_cuvect4 o) const {
    return basic_cuvect4(x - o.x, y - o.y, z - o.z, w - o.w);
  }
  __host__ __device__ basic_cuvect4 operator*(T s) const {
    return basic_cuvect4(x * s, y * s, z * s, w * s);
  }
  __host__ __device__ basic_cuvect4 operator/(T s) const {
    return basic_cuvect4(x / s, y / s, z / s, w / s);
  }
};

template <class T>
__host__ __device__ basic_cuvect4<T> operator-(basic_cuvect4<T> v) {
  return basic_cuvect4<T>(-v.x, -v.y, -v.z, -v.w);
}

template <class T>
__host__ __device__ T basic_cuvect4_dot(basic_cuvect4<T> a, basic_cuvect4<T> b) {
  return ((a.x * b.x + a.y * b.y) + a.z * b.z) + a.w * b.w;
}

/// The plain sum of squares, unscaled: it overflows exactly where the dot product does.
template <class T>
__host__ __device__ T basic_cuvect4_norm(basic_cuvect4<T> v) {
  const T squares = basic_cuvect4_dot(v, v);
  if constexpr (std::is_same<T, float>::value) {
    return sqrtf(squares);
  } else {
    return sqrt(squares);
  }
}

/// A zero or NaN length gives the zero vector rather than a division by it.
template <class T>
__host__ __device__ basic_cuvect4<T> basic_cuvect4_normalize(basic_cuvect4<T> v) {
  const T n = basic_cuvect4_norm(v);
  if (n > 0) return v / n;
  return basic_cuvect4<T>();
}

template <class T>
__host__ __device__ basic_cuvect4<T> basic_cuvect4_proj(basic_cuvect4<T> a, basic_cuvect4<T> b) {
  const basic_cuvect4<T> u = basic_cuvect4_normalize(b);
  const T d = basic_cuvect4_dot(a, u);
  return u * d;
}

template <class T>
struct basic_cumat4;

template <class T>
__host__ __device__ basic_cumat4<T> basic_minverse(basic_cumat4<T> m);

/// Column-major: element (row i, column j) is data[i + 4j].
template <class T>
struct basic_cumat4 {
  static_assert(std::is_same<T, double>::value || std::is_same<T, float>::value,
                "matrices hold double or float");
  T data[16];

  __host__ __device__ constexpr basic_cumat4() : data{} {}

  __host__ __device__ T& operator[](int k) { return data[k]; }
  __host__ __device__ const T& operator[](int k) const { return data[k]; }
  __host__ __device__ T& operator()(int i, int j) { return data[i + 4 * j]; }
  __host__ __device__ const T& operator()(int i, int j) const { return data[i + 4 * j]; }
  __host__ __device__ T& at(int i, int j) { return data[i + 4 * j]; }
  __host__ __device__ const T& at(int i, int j) const { return data[i + 4 * j]; }

  __host__ __device__ basic_cumat4 operator+(basic_cumat4 o) const {
    basic_cumat4 r;
    for (int k = 0; k < 16; ++k)
      r.data[k] = data[k] + o.data[k];
    return r;
  }
  __host__ __device__ basic_cumat4 operator-(basic_cumat4 o) const {
    basic_cumat4 r;
    for (int k = 0; k < 16; ++k)
      r.data[k] = data[k] - o.data[k];
    return r;
  }
  __host__ __device__ basic_cumat4 operator*(T s) const {
    basic_cumat4 r;
    for (int k = 0; k < 16; ++k)
      r.data[k] = data[k] * s;
    return r;
  }
  __host__ __device__ basic_cumat4 operator/(T s) const {
    basic_cumat4 r;
    for (int k = 0; k < 16; ++k)
      r.data[k] = data[k] / s;
    return r;
  }

  /// Sums start from +0, so negative-zero terms alone give +0.
  __host__ __device__ basic_cuvect4<T> operator*(basic_cuvect4<T> v) const {
    basic_cuvect4<T> r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        r[i] = r[i] + (*this)(i, j) * v[j];
    return r;
  }
  __host__ __device__ basic_cumat4 operator*(basic_cumat4 n) const {
    basic_cumat4 r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        T e = 0;
        for (int k = 0; k < 4; ++k)
          e = e + (*this)(i, k) * n(k, j);
        r(i, j) = e;
      }
    return r;
  }

  /// The full expansion over the 24 column permutations, grouped by the column taken from row
  /// 3, summed left to right: the order fixes the bits of the result.
  __host__ __device__ T det() const {
    const basic_cumat4& m = *this;
    const auto p = [&m](int c0, int c1, int c2, int c3) {
      return m(0, c0) * m(1, c1) * m(2, c2) * m(3, c3);
    };
    return p(3, 2, 1, 0) - p(2, 3, 1, 0) - p(3, 1, 2, 0) + p(1, 3, 2, 0) + p(2, 1, 3, 0) -
           p(1, 2, 3, 0) - p(3, 2, 0, 1) + p(2, 3, 0, 1) + p(3, 0, 2, 1) - p(0, 3, 2, 1) -
           p(2, 0, 3, 1) + p(0, 2, 3, 1) + p(3, 1, 0, 2) - p(1, 3, 0, 2) - p(3, 0, 1, 2) +
           p(0, 3, 1, 2) + p(1, 0, 3, 2) - p(0, 1, 3, 2) - p(2, 1, 0, 3) + p(1, 2, 0, 3) +
           p(2, 0, 1, 3) - p(0, 2, 1, 3) - p(1, 0, 2, 3) + p(0, 1, 2, 3);
  }

  __host__ __device__ basic_cumat4 transpose() const {
    basic_cumat4 r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        r(i, j) = (*this)(j, i);
    return r;
  }

  __host__ __device__ basic_cumat4 inverse() const { return basic_minverse(*this); }
};

template <class T>
__host__ __device__ basic_cumat4<T> operator-(basic_cumat4<T> m) {
  basic_cumat4<T> r;
  for (int k = 0; k < 16; ++k)
    r.data[k] = -m.data[k];
  return r;
}
}  // namespace RAVUZAV_FP_ABI

namespace detail {

inline namespace RAVUZAV_FP_ABI {
/// The cofactor of m at (r, c): the 3x3 minor without row r and column c by the rule of Sarrus,
/// six signed products of three elements. At an odd position the first two minor rows trade
/// places, which flips the sign of each product, so the sign costs no operation and a zero
/// cofactor stays +0. The position is a template argument so that every index is a constant.
template <int r, int c, class T>
__host__ __device__ T cumat4_cofactor(const basic_cumat4<T>& m) {
  constexpr bool odd = (r + c) % 2 != 0;
  constexpr int first = r == 0 ? 1 : 0, second = r <= 1 ? 2 : 1;
  constexpr int r0 = odd ? second : first, r1 = odd ? first : second, r2 = r <= 2 ? 3 : 2;
  constexpr int c0 = c == 0 ? 1 : 0, c1 = c <= 1 ? 2 : 1, c2 = c <= 2 ? 3 : 2;
  return m(r0, c0) * m(r1, c1) * m(r2, c2) + m(r0, c1) * m(r1, c2) * m(r2, c0) +
         m(r0, c2) * m(r1, c0) * m(r2, c1) - m(r0, c0) * m(r1, c2) * m(r2, c1) -
         m(r0, c1) * m(r1, c0) * m(r2, c2) - m(r0, c2) * m(r1, c1) * m(r2, c0);
}
}  // namespace RAVUZAV_FP_ABI

}  // namespace detail

inline namespace RAVUZAV_FP_ABI {
/// The tolerance is absolute (D*D > 1e-30, float D*D widened to double), so it does not scale
/// with the elements: 1e-4 times the identity counts as singular, and the zero matrix is the
/// only sign of it. A NaN determinant fails the test too.
/// Each element is selected on its own rather than after an early return, and the row-3
/// cofactors, whose products of rows 0-2 the determinant has just formed, come first: written
/// so, a kernel that inverts stays within 128 registers and off the stack.
template <class T>
__host__ __device__ basic_cumat4<T> basic_minverse(basic_cumat4<T> m) {
  const T d = m.det();
  const bool regular = static_cast<double>(d * d) > 1e-30;
  basic_cumat4<T> r;
  using detail::cumat4_cofactor;
  // Element (i, j) of the inverse is the cofactor at (j, i) over D.
  r(0, 3) = regular ? cumat4_cofactor<3, 0>(m) / d : T(0);
  r(1, 3) = regular ? cumat4_cofactor<3, 1>(m) / d : T(0);
  r(2, 3) = regular ? cumat4_cofactor<3, 2>(m) / d : T(0);
  r(3, 3) = regular ? cumat4_cofactor<3, 3>(m) / d : T(0);
  r(0, 0) = regular ? cumat4_cofactor<0, 0>(m) / d : T(0);
  r(1, 0) = regular ? cumat4_cofactor<0, 1>(m) / d : T(0);
  r(2, 0) = regular ? cumat4_cofactor<0, 2>(m) / d : T(0);
  r(3, 0) = regular ? cumat4_cofactor<0, 3>(m) / d : T(0);
  r(0, 1) = regular ? cumat4_cofactor<1, 0>(m) / d : T(0);
  r(1, 1) = regular ? cumat4_cofactor<1, 1>(m) / d : T(0);
  r(2, 1) = regular ? cumat4_cofactor<1, 2>(m) / d : T(0);
  r(3, 1) = regular ? cumat4_cofactor<1, 3>(m) / d : T(0);
  r(0, 2) = regular ? cumat4_cofactor<2, 0>(m) / d : T(0);
  r(1, 2) = regular ? cumat4_cofactor<2, 1>(m) / d : T(0);
  r(2, 2) = regular ? cumat4_cofactor<2, 2>(m) / d : T(0);
  r(3, 2) = regular ? cumat4_cofactor<2, 3>(m) / d : T(0);
  return r;
}

/// A 4-D vector of doubles.
using cuvect4 = basic_cuvect4<double>;
/// A 4x4 column-major matrix of doubles.
using cumat4 = basic_cumat4<double>;

static_assert(sizeof(cuvect4) == 4 * sizeof(double) && offsetof(cuvect4, x) == 0 &&
                  offsetof(cuvect4, y) == sizeof(double) &&
                  offsetof(cuvect4, z) == 2 * sizeof(double) &&
                  offsetof(cuvect4, w) == 3 * sizeof(double),
              "cuvect4 is exactly x, y, z, w");
static_assert(sizeof(cumat4) == 16 * sizeof(double) && offsetof(cumat4, data) == 0,
              "cumat4 is exactly its sixteen elements");
static_assert(std::is_trivially_copyable<cuvect4>::value &&
                  std::is_trivially_copyable<cumat4>::value,
              "copied bytewise between host and device");

__host__ __device__ inline double cuvect4_dot(cuvect4 a, cuvect4 b) {
  return basic_cuvect4_dot(a, b);
}
__host__ __device__ inline double cuvect4_norm(cuvect4 v) {
  return basic_cuvect4_norm(v);
}
__host__ __device__ inline cuvect4 cuvect4_normalize(cuvect4 v) {
  return basic_cuvect4_normalize(v);
}
__host__ __device__ inline cuvect4 cuvect4_proj(cuvect4 a, cuvect4 b) {
  return basic_cuvect4_proj(a, b);
}
__host__ __device__ inline cumat4 minverse(cumat4 m) {
  return basic_minverse(m);
}
}  // namespace RAVUZAV_FP_ABI

}  // namespace ravuzav
