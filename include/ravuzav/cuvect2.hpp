#pragma once
// Two-dimensional vectors and 2x2 matrices. One template per type serves both precisions; the
// double names live here and the float names in cuvect2f.hpp.

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "ravuzav/constants.hpp"

namespace ravuzav {

inline namespace RAVUZAV_FP_ABI {
/// A 2-D vector with components x, y of type T (double or float); cuvect2 and
/// cuvect2f name the two.
template <class T>
struct basic_cuvect2 {
  static_assert(std::is_same<T, double>::value || std::is_same<T, float>::value,
                "vectors hold double or float");
  T x;
  T y;

  __host__ __device__ constexpr basic_cuvect2() : x(0), y(0) {}
  __host__ __device__ constexpr basic_cuvect2(T x_, T y_) : x(x_), y(y_) {}

  /// Every index other than 1 selects x, so a stray index never leaves the record.
  __host__ __device__ T& operator[](int i) { return i == 1 ? y : x; }
  __host__ __device__ const T& operator[](int i) const { return i == 1 ? y : x; }

  __host__ __device__ basic_cuvect2 operator+(basic_cuvect2 o) const {
    return basic_cuvect2(x + o.x, y + o.y);
  }
  __host__ __device__ basic_cuvect2 operator-(basic_cuvect2 o) const {
    return basic_cuvect2(x - o.x, y - o.y);
  }
  __host__ __device__ basic_cuvect2 operator*(T s) const { return basic_cuvect2(x * s, y * s); }
  __host__ __device__ basic_cuvect2 operator/(T s) const { return basic_cuvect2(x / s, y / s); }
};

template <class T>
__host__ __device__ basic_cuvect2<T> operator-(basic_cuvect2<T> v) {
  return basic_cuvect2<T>(-v.x, -v.y);
}

template <class T>
__host__ __device__ T basic_cuvect2_dot(basic_cuvect2<T> a, basic_cuvect2<T> b) {
  return a.x * b.x + a.y * b.y;
}

/// The z component of the 3-D cross product: positive when b lies counter-clockwise of a.
template <class T>
__host__ __device__ T basic_cuvect2_cross(basic_cuvect2<T> a, basic_cuvect2<T> b) {
  return a.x * b.y - a.y * b.x;
}

/// The plain sum of squares, unscaled: it overflows exactly where x*x + y*y does.
template <class T>
__host__ __device__ T basic_cuvect2_norm(basic_cuvect2<T> v) {
  const T squares = v.x * v.x + v.y * v.y;
  if constexpr (std::is_same<T, float>::value) {
    return sqrtf(squares);
  } else {
    return sqrt(squares);
  }
}

/// A zero or NaN length gives the zero vector rather than a division by it.
template <class T>
__host__ __device__ basic_cuvect2<T> basic_cuvect2_normalize(basic_cuvect2<T> v) {
  const T n = basic_cuvect2_norm(v);
  if (n > 0) return basic_cuvect2<T>(v.x / n, v.y / n);
  return basic_cuvect2<T>();
}

template <class T>
__host__ __device__ basic_cuvect2<T> basic_cuvect2_proj(basic_cuvect2<T> a, basic_cuvect2<T> b) {
  const basic_cuvect2<T> u = basic_cuvect2_normalize(b);
  const T d = basic_cuvect2_dot(a, u);
  return basic_cuvect2<T>(u.x * d, u.y * d);
}

/// Column-major: element (row i, column j) is data[i + 2j].
template <class T>
struct basic_cumat2 {
  static_assert(std::is_same<T, double>::value || std::is_same<T, float>::value,
                "matrices hold double or float");
  T data[4];

  __host__ __device__ constexpr basic_cumat2() : data{0, 0, 0, 0} {}

  __host__ __device__ T& operator[](int k) { return data[k]; }
  __host__ __device__ const T& operator[](int k) const { return data[k]; }
  __host__ __device__ T& operator()(int i, int j) { return data[i + 2 * j]; }
  __host__ __device__ const T& operator()(int i, int j) const { return data[i + 2 * j]; }
  __host__ __device__ T& at(int i, int j) { return data[i + 2 * j]; }
  __host__ __device__ const T& at(int i, int j) const { return data[i + 2 * j]; }

  __host__ __device__ basic_cumat2 operator+(basic_cumat2 o) const {
    basic_cumat2 r;
    for (int k = 0; k < 4; ++k)
      r.data[k] = data[k] + o.data[k];
    return r;
  }
  __host__ __device__ basic_cumat2 operator-(basic_cumat2 o) const {
    basic_cumat2 r;
    for (int k = 0; k < 4; ++k)
      r.data[k] = data[k] - o.data[k];
    return r;
  }
  __host__ __device__ basic_cumat2 operator*(T s) const {
    basic_cumat2 r;
    for (int k = 0; k < 4; ++k)
      r.data[k] = data[k] * s;
    return r;
  }
  __host__ __device__ basic_cumat2 operator/(T s) const {
    basic_cumat2 r;
    for (int k = 0; k < 4; ++k)
      r.data[k] = data[k] / s;
    return r;
  }

  /// Sums start from +0, so two negative-zero terms give +0.
  __host__ __device__ basic_cuvect2<T> operator*(basic_cuvect2<T> v) const {
    basic_cuvect2<T> r;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        r[i] = r[i] + (*this)(i, j) * v[j];
    return r;
  }
  __host__ __device__ basic_cumat2 operator*(basic_cumat2 n) const {
    basic_cumat2 r;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        T e = 0;
        e = e + (*this)(i, 0) * n(0, j);
        e = e + (*this)(i, 1) * n(1, j);
        r(i, j) = e;
      }
    return r;
  }

  __host__ __device__ T det() const { return data[0] * data[3] - data[1] * data[2]; }

  __host__ __device__ basic_cumat2 transpose() const {
    basic_cumat2 r;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        r(i, j) = (*this)(j, i);
    return r;
  }

  /// Only an exactly zero determinant counts as singular; a NaN one is divided through.
  __host__ __device__ basic_cumat2 inverse() const {
    const T d = det();
    basic_cumat2 r;
    if (d == 0) {
      T pinf;
      if constexpr (std::is_same<T, float>::value) {
        pinf = finf;
      } else {
        pinf = inf;
      }
      for (int k = 0; k < 4; ++k)
        r.data[k] = pinf;
      return r;
    }
    const basic_cumat2& m = *this;
    r(0, 0) = m(1, 1) / d;
    r(0, 1) = -m(0, 1) / d;
    r(1, 0) = -m(1, 0) / d;
    r(1, 1) = m(0, 0) / d;
    return r;
  }
};

template <class T>
__host__ __device__ basic_cumat2<T> operator-(basic_cumat2<T> m) {
  basic_cumat2<T> r;
  for (int k = 0; k < 4; ++k)
    r.data[k] = -m.data[k];
  return r;
}

// The bare-array routines read element (row i, column j) at index 2i + j, the reverse of the
// matrix types. The inverse is the same in both readings, the products are not.

template <class T>
__host__ __device__ void basic_mat2_copy(T* dst, const T* src) {
  for (int k = 0; k < 4; ++k)
    dst[k] = src[k];
}

template <class T>
__host__ __device__ void basic_mat2_transpose(T* m) {
  const T t = m[1];
  m[1] = m[2];
  m[2] = t;
}

/// No singular case: a zero determinant leaves infinities and NaN in the array.
template <class T>
__host__ __device__ void basic_mat2_inverse(T* m) {
  const T a = m[0], b = m[1], c = m[2], e = m[3];
  const T d = a * e - c * b;
  m[0] = e / d;
  m[1] = -b / d;
  m[2] = -c / d;
  m[3] = a / d;
}

template <class T>
__host__ __device__ void basic_mat2_rot(T c, T s, T* m) {
  m[0] = c;
  m[1] = s;
  m[2] = -s;
  m[3] = c;
}

/// Works on copies, so out may be a or b.
template <class T>
__host__ __device__ void basic_mat2_mult(const T* a, const T* b, T* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return;
  T ac[4], bc[4];
  basic_mat2_copy(ac, a);
  basic_mat2_copy(bc, b);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      out[2 * i + j] = ac[2 * i] * bc[j] + ac[2 * i + 1] * bc[2 + j];
}

template <class T>
__host__ __device__ basic_cuvect2<T> basic_mat2_mult(const T* m, basic_cuvect2<T> v) {
  return basic_cuvect2<T>(m[0] * v.x + m[1] * v.y, m[2] * v.x + m[3] * v.y);
}

/// A 2-D vector of doubles.
using cuvect2 = basic_cuvect2<double>;
/// A 2x2 column-major matrix of doubles.
using cumat2 = basic_cumat2<double>;

static_assert(sizeof(cuvect2) == 2 * sizeof(double) && offsetof(cuvect2, x) == 0 &&
                  offsetof(cuvect2, y) == sizeof(double),
              "cuvect2 is exactly x then y");
static_assert(sizeof(cumat2) == 4 * sizeof(double) && offsetof(cumat2, data) == 0,
              "cumat2 is exactly its four elements");
static_assert(std::is_trivially_copyable<cuvect2>::value &&
                  std::is_trivially_copyable<cumat2>::value,
              "copied bytewise between host and device");

__host__ __device__ inline double cuvect2_dot(cuvect2 a, cuvect2 b) {
  return basic_cuvect2_dot(a, b);
}
__host__ __device__ inline double cuvect2_cross(cuvect2 a, cuvect2 b) {
  return basic_cuvect2_cross(a, b);
}
__host__ __device__ inline double cuvect2_norm(cuvect2 v) {
  return basic_cuvect2_norm(v);
}
__host__ __device__ inline cuvect2 cuvect2_normalize(cuvect2 v) {
  return basic_cuvect2_normalize(v);
}
__host__ __device__ inline cuvect2 cuvect2_proj(cuvect2 a, cuvect2 b) {
  return basic_cuvect2_proj(a, b);
}

__host__ __device__ inline void mat2_copy(double* dst, const double* src) {
  basic_mat2_copy(dst, src);
}
__host__ __device__ inline void mat2_transpose(double* m) {
  basic_mat2_transpose(m);
}
__host__ __device__ inline void mat2_inverse(double* m) {
  basic_mat2_inverse(m);
}
/// Read as the cumat2 with this data it turns vectors counter-clockwise; through mat2_mult,
/// which reads the transpose, clockwise.
__host__ __device__ inline void mat2_rot_from_angle(double theta, double* m) {
  basic_mat2_rot(cos(theta), sin(theta), m);
}
__host__ __device__ inline void mat2_mult(const double* a, const double* b, double* out) {
  basic_mat2_mult(a, b, out);
}
__host__ __device__ inline cuvect2 mat2_mult(const double* m, cuvect2 v) {
  return basic_mat2_mult(m, v);
}
}  // namespace RAVUZAV_FP_ABI

/// Empty by design; kept so the self-test table names every module.
void test_cuvect2_1();

}  // namespace ravuzav
