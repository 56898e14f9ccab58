#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "ravuzav/cuvect3.hpp"
#include "ravuzav/cuvect3f.hpp"
#include "support/support.hpp"

namespace ravuzav {
namespace {

// The public names of each precision behind one overload set, so that typed tests and the device
// kernel go through cuvect3_* / cuvect3f_* and mat3_* / mat3f_* themselves.
namespace named {
__host__ __device__ inline double dot(cuvect3 a, cuvect3 b) {
  return cuvect3_dot(a, b);
}
__host__ __device__ inline float dot(cuvect3f a, cuvect3f b) {
  return cuvect3f_dot(a, b);
}
__host__ __device__ inline cuvect3 cross(cuvect3 a, cuvect3 b) {
  return cuvect3_cross(a, b);
}
__host__ __device__ inline cuvect3f cross(cuvect3f a, cuvect3f b) {
  return cuvect3f_cross(a, b);
}
__host__ __device__ inline double norm(cuvect3 v) {
  return cuvect3_norm(v);
}
__host__ __device__ inline float norm(cuvect3f v) {
  return cuvect3f_norm(v);
}
__host__ __device__ inline cuvect3 normalize(cuvect3 v) {
  return cuvect3_normalize(v);
}
__host__ __device__ inline cuvect3f normalize(cuvect3f v) {
  return cuvect3f_normalize(v);
}
__host__ __device__ inline cuvect3 proj(cuvect3 a, cuvect3 b) {
  return cuvect3_proj(a, b);
}
__host__ __device__ inline cuvect3f proj(cuvect3f a, cuvect3f b) {
  return cuvect3f_proj(a, b);
}

__host__ __device__ inline void transpose(double* m) {
  mat3_transpose(m);
}
__host__ __device__ inline void transpose(float* m) {
  mat3f_transpose(m);
}
__host__ __device__ inline void copy(double* d, const double* s) {
  mat3_copy(d, s);
}
__host__ __device__ inline void copy(float* d, const float* s) {
  mat3f_copy(d, s);
}
__host__ __device__ inline double det(const double* m) {
  return mat3_det(m);
}
__host__ __device__ inline float det(const float* m) {
  return mat3f_det(m);
}
__host__ __device__ inline void inverse(double* m) {
  mat3_inverse(m);
}
__host__ __device__ inline void inverse(float* m) {
  mat3f_inverse(m);
}
__host__ __device__ inline cuvect3 mult(const double* m, cuvect3 v) {
  return mat3_mult(m, v);
}
__host__ __device__ inline cuvect3f mult(const float* m, cuvect3f v) {
  return mat3f_mult(m, v);
}
__host__ __device__ inline void mult(const double* a, const double* b, double* o) {
  mat3_mult(a, b, o);
}
__host__ __device__ inline void mult(const float* a, const float* b, float* o) {
  mat3f_mult(a, b, o);
}
__host__ __device__ inline void hodgedual(cuvect3 v, double* o) {
  mat3_hodgedual(v, o);
}
__host__ __device__ inline void hodgedual(cuvect3f v, float* o) {
  mat3f_hodgedual(v, o);
}
__host__ __device__ inline void hodgedual(const double* m, cuvect3& v) {
  mat3_hodgedual(m, v);
}
__host__ __device__ inline void hodgedual(const float* m, cuvect3f& v) {
  mat3f_hodgedual(m, v);
}
__host__ __device__ inline void rot(cuvect3 axis, double angle, double* o) {
  mat3_rot_from_axisangle(axis, angle, o);
}
__host__ __device__ inline void rot(cuvect3f axis, float angle, float* o) {
  mat3f_rot_from_axisangle(axis, angle, o);
}
}  // namespace named

template <class T>
using vec = basic_cuvect3<T>;
template <class T>
using mat = basic_cumat3<T>;

using ravuzav::test::bits;

template <class T>
void expect_bits(vec<T> v, T x, T y, T z) {
  EXPECT_EQ(bits(v.x), bits(x)) << v.x << " vs " << x;
  EXPECT_EQ(bits(v.y), bits(y)) << v.y << " vs " << y;
  EXPECT_EQ(bits(v.z), bits(z)) << v.z << " vs " << z;
}

template <class T>
struct same_type {
  using type = T;
};

// The expected values take the array's type, so that a braced list of literals fits.
template <class T>
void expect_flat(const T* m, const typename same_type<T>::type (&expected)[9]) {
  for (int k = 0; k < 9; ++k)
    EXPECT_EQ(bits(m[k]), bits(expected[k])) << "flat " << k;
}

template <class T>
mat<T> from_rows(const T (&rows)[3][3]) {
  mat<T> m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      m(i, j) = rows[i][j];
  return m;
}

template <class T>
constexpr T unit_roundoff = std::numeric_limits<T>::epsilon() / 2;

using ravuzav::test::gamma_k;

template <class T>
T infinity_of() {
  return std::numeric_limits<T>::infinity();
}

// The worked example: rows (1, 2, 3), (0, 1, 4), (5, 6, 0), determinant 1.
template <class T>
mat<T> worked_example() {
  return from_rows<T>({{1, 2, 3}, {0, 1, 4}, {5, 6, 0}});
}

template <class T>
class Vect3 : public ::testing::Test {};
template <class T>
class Mat3 : public ::testing::Test {};
template <class T>
class Mat3Array : public ::testing::Test {};
template <class T>
class AgainstEigen : public ::testing::Test {};
template <class T>
class OnDevice : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Vect3, Precisions);
TYPED_TEST_SUITE(Mat3, Precisions);
TYPED_TEST_SUITE(Mat3Array, Precisions);
TYPED_TEST_SUITE(AgainstEigen, Precisions);
TYPED_TEST_SUITE(OnDevice, Precisions);

TYPED_TEST(Vect3, DefaultIsPositiveZero) {
  using T = TypeParam;
  expect_bits(vec<T>(), T(0), T(0), T(0));
}

TYPED_TEST(Vect3, OutOfRangeIndexSelectsX) {
  using T = TypeParam;
  struct Case {
    int index;
    T expected;
  };
  const Case cases[] = {{0, 1},  {1, 2}, {2, 3},       {3, 1},
                        {-1, 1}, {7, 1}, {INT_MIN, 1}, {INT_MAX, 1}};
  vec<T> v(1, 2, 3);
  const vec<T>& cv = v;
  for (const Case& c : cases) {
    EXPECT_EQ(v[c.index], c.expected) << "index " << c.index;
    EXPECT_EQ(&cv[c.index], &v[c.index]) << "index " << c.index;
  }
  v[5] = 9;
  expect_bits(v, T(9), T(2), T(3));
}

TYPED_TEST(Vect3, OperatorsComponentwise) {
  using T = TypeParam;
  const vec<T> a(1, 0, 1);
  const vec<T> b(0, 1, -1);
  expect_bits(a + b, T(1), T(1), T(0));
  expect_bits(a - b, T(1), T(-1), T(2));
  expect_bits(a * T(-2), T(-2), T(-0.0), T(-2));
  expect_bits((a + b) / T(2), T(0.5), T(0.5), T(0));
  expect_bits(-vec<T>(0, 1, -2), T(-0.0), T(-1), T(2));
  expect_bits(a, T(1), T(0), T(1));  // operands untouched

  const T inf = infinity_of<T>();
  expect_bits(vec<T>(1, 2, 3) / T(0), inf, inf, inf);
  const vec<T> q = vec<T>(0, 2, 3) / T(0);
  EXPECT_TRUE(std::isnan(q.x));
  EXPECT_EQ(q.y, inf);
}

TYPED_TEST(Vect3, DivisionIsNotByReciprocal) {
  using T = TypeParam;
  const T five = 5;
  const T three = 3;
  ASSERT_NE(five * (T(1) / three), five / three);  // the case tells the two apart
  const vec<T> q = vec<T>(five, -five, 1) / three;
  expect_bits(q, five / three, -five / three, T(1) / three);
}

TYPED_TEST(Vect3, CrossDotNorm) {
  using T = TypeParam;
  const vec<T> a(1, 0, 1);
  const vec<T> b(0, 1, -1);
  const vec<T> c = named::cross(a, b);
  expect_bits(c, T(-1), T(1), T(1));
  EXPECT_EQ(bits(named::dot(c, a)), bits(T(0)));
  EXPECT_EQ(bits(named::dot(c, b)), bits(T(0)));
  EXPECT_EQ(bits(named::norm(a)), bits(std::sqrt(T(2))));
  EXPECT_EQ(bits(named::norm(c)), bits(std::sqrt(T(3))));
}

// Cases whose result depends on the written order and on each product being rounded on its own.
TYPED_TEST(Vect3, WrittenOrderOfOperations) {
  using T = TypeParam;
  const T eps = std::numeric_limits<T>::epsilon();
  const T big = T(2) / eps;  // big + 1 rounds back to big
  // (1 + big) - big, summed left to right, is 0; any other grouping gives 1.
  EXPECT_EQ(bits(named::dot(vec<T>(1, big, -big), vec<T>(1, 1, 1))), bits(T(0)));
  // (1 + eps)(1 - eps) rounds to 1; a fused multiply-add would keep -eps^2.
  EXPECT_EQ(bits(named::dot(vec<T>(1 + eps, 1, 0), vec<T>(1 - eps, -1, 0))), bits(T(0)));
  const vec<T> c = named::cross(vec<T>(0, 1 + eps, 1), vec<T>(0, 1, 1 - eps));
  EXPECT_EQ(bits(c.x), bits(T(0)));
  // No rescaling: squares beyond the range overflow.
  const T huge = std::sqrt(std::numeric_limits<T>::max()) * 2;
  EXPECT_EQ(named::norm(vec<T>(huge, 0, 0)), infinity_of<T>());
}

TYPED_TEST(Vect3, NormalizeAndProject) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  struct Case {
    vec<T> v;
    vec<T> expected;
  };
  const Case cases[] = {
      {vec<T>(0, 0, 0), vec<T>(0, 0, 0)},
      {vec<T>(-0.0, -0.0, -0.0), vec<T>(0, 0, 0)},
      {vec<T>(0, 0, 2), vec<T>(0, 0, 1)},
      {vec<T>(3, 0, -4), vec<T>(T(3) / T(5), 0, T(-4) / T(5))},
      {vec<T>(nan, 1, 1), vec<T>(0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.v.x << ", " << c.v.y << ", " << c.v.z << ")");
    expect_bits(named::normalize(c.v), c.expected.x, c.expected.y, c.expected.z);
  }
  expect_bits(named::proj(vec<T>(1, 2, 3), vec<T>(0, 0, 5)), T(0), T(0), T(3));
  expect_bits(named::proj(vec<T>(1, 2, 3), vec<T>(0, 0, 0)), T(0), T(0), T(0));
  expect_bits(named::proj(vec<T>(1, 2, 3), vec<T>(0, nan, 0)), T(0), T(0), T(0));
}

TYPED_TEST(Mat3, ZeroDefaultAndColumnMajorStorage) {
  using T = TypeParam;
  mat<T> m;
  for (int k = 0; k < 9; ++k)
    EXPECT_EQ(bits(m[k]), bits(T(0))) << k;
  m(0, 1) = 2;
  for (int k = 0; k < 9; ++k)
    EXPECT_EQ(m[k], k == 3 ? T(2) : T(0)) << k;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(&m(i, j), &m[i + 3 * j]);
      EXPECT_EQ(&m.at(i, j), &m(i, j));
    }
  }
}

TYPED_TEST(Mat3, WorkedExample) {
  using T = TypeParam;
  const mat<T> m = worked_example<T>();
  expect_flat(m.data, {1, 0, 5, 2, 1, 6, 3, 4, 0});
  expect_bits(m * vec<T>(1, 0, 0), T(1), T(0), T(5));
  EXPECT_EQ(bits(m.det()), bits(T(1)));

  const mat<T> inv = m.inverse();
  expect_flat(inv.data, {-24, 20, -5, 18, -15, 4, 5, -4, 1});
  const T identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  expect_flat((m * inv).data, identity);
  expect_flat((inv * m).data, identity);

  // Odd positions are -(p - r) / d, so their zero cofactors come out as -0.
  expect_flat(from_rows<T>({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}).inverse().data,
              {1, -0.0, 0, -0.0, 1, -0.0, 0, -0.0, 1});

  expect_flat(m.transpose().data, {1, 2, 3, 0, 1, 4, 5, 6, 0});
  expect_flat(m.data, {1, 0, 5, 2, 1, 6, 3, 4, 0});  // neither call changed m
}

TYPED_TEST(Mat3, SingularInverseIsPositiveInfinity) {
  using T = TypeParam;
  const mat<T> singular[] = {mat<T>(), from_rows<T>({{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}),
                             -from_rows<T>({{1, 2, 3}, {2, 4, 6}, {0, 0, 1}})};
  for (const mat<T>& m : singular) {
    const mat<T> inv = m.inverse();
    for (int k = 0; k < 9; ++k)
      EXPECT_EQ(bits(inv[k]), bits(infinity_of<T>())) << k;
  }
  // A NaN determinant is not zero, so it is divided through.
  mat<T> m = worked_example<T>();
  m(2, 2) = std::numeric_limits<T>::quiet_NaN();
  const mat<T> inv = m.inverse();
  for (int k = 0; k < 9; ++k)
    EXPECT_TRUE(std::isnan(inv[k])) << k;
}

TYPED_TEST(Mat3, ElementwiseOperators) {
  using T = TypeParam;
  const mat<T> a = worked_example<T>();
  const mat<T> b = a.transpose() * T(0.25);
  const mat<T> sum = a + b;
  const mat<T> diff = a - b;
  const mat<T> scaled = a * T(-3);
  const mat<T> quotient = a / T(3);
  const mat<T> negated = -mat<T>();
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(bits(sum[k]), bits(T(a[k] + b[k])));
    EXPECT_EQ(bits(diff[k]), bits(T(a[k] - b[k])));
    EXPECT_EQ(bits(scaled[k]), bits(T(a[k] * T(-3))));
    EXPECT_EQ(bits(quotient[k]), bits(T(a[k] / T(3))));
    EXPECT_EQ(bits(negated[k]), bits(T(-0.0)));
  }
}

// Products start from zero and add each term on the left: a zero element of the result is +0
// even when all its products are -0.
TYPED_TEST(Mat3, ProductsAccumulateFromZero) {
  using T = TypeParam;
  const mat<T> id = from_rows<T>({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  const mat<T> minus_id = -id;  // its zeros are -0
  expect_flat((id * minus_id).data, {-1, 0, 0, 0, -1, 0, 0, 0, -1});
  expect_bits(id * -vec<T>(0, 0, 0), T(0), T(0), T(0));
  T out[9];
  named::mult(id.data, minus_id.data, out);
  expect_flat(out, {-1, 0, 0, 0, -1, 0, 0, 0, -1});
  expect_bits(named::mult(id.data, -vec<T>(0, 0, 0)), T(0), T(0), T(0));

  // k runs upwards: ((1 + big) + -big) is 0, the other way round it is 1.
  const T big = T(2) / std::numeric_limits<T>::epsilon();
  const mat<T> ones = from_rows<T>({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
  const mat<T> column = from_rows<T>({{1, 0, 0}, {big, 0, 0}, {-big, 0, 0}});
  EXPECT_EQ(bits((ones * vec<T>(1, big, -big)).x), bits(T(0)));
  EXPECT_EQ(bits(named::mult(ones.data, vec<T>(1, big, -big)).y), bits(T(0)));
  EXPECT_EQ(bits((ones * column)(2, 0)), bits(T(0)));
  named::mult(ones.data, column.data, out);
  EXPECT_EQ(bits(out[1]), bits(T(0)));
}

// Exact determinant 1, but in the written order (((big + 1) + 0) - 0) - big - 0 it is 0.
TYPED_TEST(Mat3, DeterminantInSarrusOrder) {
  using T = TypeParam;
  const T big = T(2) / std::numeric_limits<T>::epsilon();
  mat<T> m;
  const T flat[9] = {big, big, 1, 1, 1, 0, 0, 1, 1};
  for (int k = 0; k < 9; ++k)
    m[k] = flat[k];
  EXPECT_EQ(bits(m.det()), bits(T(0)));
  EXPECT_EQ(bits(named::det(m.data)), bits(T(0)));

  // Each term alone, its factors a, b, c at the flat positions in the written order: the term
  // is (a·b)·c, which here differs from the other two groupings.
  const T a = T(2.9), b = T(3.1), c = T(3.3);
  ASSERT_NE(a * b * c, a * (b * c));
  ASSERT_NE(a * b * c, a * c * b);
  struct Case {
    int flat[3];
    bool subtracted;
  };
  const Case cases[] = {{{0, 4, 8}, false}, {{3, 7, 2}, false}, {{6, 1, 5}, false},
                        {{0, 7, 5}, true},  {{3, 1, 8}, true},  {{4, 6, 2}, true}};
  for (const Case& t : cases) {
    mat<T> single;
    single[t.flat[0]] = a;
    single[t.flat[1]] = b;
    single[t.flat[2]] = c;
    const T term = a * b * c;
    SCOPED_TRACE(::testing::Message() << t.flat[0] << ", " << t.flat[1] << ", " << t.flat[2]);
    EXPECT_EQ(bits(single.det()), bits(t.subtracted ? -term : term));
    EXPECT_EQ(bits(named::det(single.data)), bits(t.subtracted ? -term : term));
  }
}

TYPED_TEST(Mat3Array, TransposeAndCopy) {
  using T = TypeParam;
  T m[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  named::transpose(m);
  expect_flat(m, {0, 3, 6, 1, 4, 7, 2, 5, 8});

  const T src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  T dst[9] = {};
  named::copy(dst, nullptr);
  expect_flat(dst, {0, 0, 0, 0, 0, 0, 0, 0, 0});
  named::copy(nullptr, src);
  expect_flat(src, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  named::copy(dst, src);
  expect_flat(dst, {1, 2, 3, 4, 5, 6, 7, 8, 9});
}

TYPED_TEST(Mat3Array, DeterminantAndInverse) {
  using T = TypeParam;
  T m[9] = {1, 0, 5, 2, 1, 6, 3, 4, 0};
  EXPECT_EQ(bits(named::det(m)), bits(T(1)));
  named::inverse(m);
  expect_flat(m, {-24, 20, -5, 18, -15, 4, 5, -4, 1});
  T id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  named::inverse(id);
  expect_flat(id, {1, -0.0, 0, -0.0, 1, -0.0, 0, -0.0, 1});

  // No determinant test here: every cofactor of the zero matrix is 0, and 0/0 is NaN.
  T zero[9] = {};
  named::inverse(zero);
  for (int k = 0; k < 9; ++k)
    EXPECT_TRUE(std::isnan(zero[k])) << k;
}

// The array routines and the cumat3 members are the same computation, to the bit.
TYPED_TEST(Mat3Array, AgreesWithMatrixMembers) {
  using T = TypeParam;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-2, 2);
  for (int n = 0; n < 200; ++n) {
    mat<T> a;
    mat<T> b;
    for (int k = 0; k < 9; ++k) {
      a[k] = static_cast<T>(u(rng));
      b[k] = static_cast<T>(u(rng));
    }
    const vec<T> v(static_cast<T>(u(rng)), static_cast<T>(u(rng)), static_cast<T>(u(rng)));
    SCOPED_TRACE(n);
    EXPECT_EQ(bits(named::det(a.data)), bits(a.det()));
    mat<T> inv = a;
    named::inverse(inv.data);
    expect_flat(inv.data, a.inverse().data);
    mat<T> t = a;
    named::transpose(t.data);
    expect_flat(t.data, a.transpose().data);
    const vec<T> av = a * v;
    expect_bits(named::mult(a.data, v), av.x, av.y, av.z);
    T ab[9];
    named::mult(a.data, b.data, ab);
    expect_flat(ab, (a * b).data);
    // The output may be either operand.
    mat<T> into_a = a;
    named::mult(into_a.data, b.data, into_a.data);
    expect_flat(into_a.data, ab);
    mat<T> into_b = b;
    named::mult(a.data, into_b.data, into_b.data);
    expect_flat(into_b.data, ab);
  }
}

TYPED_TEST(Mat3Array, HodgeDual) {
  using T = TypeParam;
  const vec<T> v(1.5, -2, 3);
  T h[9];
  named::hodgedual(v, h);
  expect_flat(h, {0, -3, -2, 3, 0, -1.5, 2, 1.5, 0});

  T h0[9];
  named::hodgedual(vec<T>(0, 0, 0), h0);
  expect_flat(h0, {0, -0.0, 0, 0, 0, -0.0, -0.0, 0, 0});

  vec<T> back(7, 7, 7);
  named::hodgedual(h, back);
  expect_bits(back, T(1.5), T(-2), T(3));

  // H·w = w × v, in the column-major product.
  const vec<T> w(4, -1, 0.5);
  const vec<T> hw = named::mult(h, w);
  const vec<T> wv = named::cross(w, v);
  EXPECT_EQ(hw.x, wv.x);
  EXPECT_EQ(hw.y, wv.y);
  EXPECT_EQ(hw.z, wv.z);

  // A symmetric part does not change the dual.
  const T symmetric[9] = {5, 1, -2, 1, 3, 4, -2, 4, 8};
  T m[9];
  for (int k = 0; k < 9; ++k)
    m[k] = h[k] + symmetric[k];
  named::hodgedual(m, back);
  expect_bits(back, T(1.5), T(-2), T(3));
}

TYPED_TEST(Mat3Array, RotationSenseAndSpecialAxes) {
  using T = TypeParam;
  // The nearest value to pi/2 (the shared pi is one ulp above the nearest double).
  const T half_pi = static_cast<T>(1.57079632679489661923);
  T r[9];
  named::rot(vec<T>(0, 0, 1), half_pi, r);
  // |cos(half_pi)| is at most |half_pi − π/2| ≤ u; every other step is exact here.
  const T tol = unit_roundoff<T>;
  const T expected[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  for (int k = 0; k < 9; ++k)
    EXPECT_NEAR(r[k], expected[k], tol) << k;
  const vec<T> turned = named::mult(r, vec<T>(1, 0, 0));
  EXPECT_NEAR(turned.x, 0, tol);
  EXPECT_NEAR(turned.y, -1, tol);
  EXPECT_NEAR(turned.z, 0, tol);

  T r2[9];
  named::rot(vec<T>(0, 0, 2), half_pi, r2);
  expect_flat(r2, r);

  const T angles[] = {0, 1, -2.5, static_cast<T>(pi), 100};
  for (const T angle : angles) {
    named::rot(vec<T>(0, 0, 0), angle, r);
    SCOPED_TRACE(angle);
    expect_flat(r, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  }

  // Angle 0 leaves (I + H²) − H², which may round: the squares are below 1, so within 2u.
  const vec<T> axes[] = {vec<T>(1, 0, 0), vec<T>(1, 1, 1), vec<T>(T(-0.3), 2, T(0.7))};
  for (const vec<T>& axis : axes) {
    named::rot(axis, T(0), r);
    for (int k = 0; k < 9; ++k)
      EXPECT_NEAR(r[k], (k % 4 == 0) ? T(1) : T(0), 2 * unit_roundoff<T>) << k;
  }
}

template <class T>
using eigen_mat = Eigen::Matrix<T, 3, 3>;
template <class T>
using eigen_vec = Eigen::Matrix<T, 3, 1>;

template <class T>
Eigen::Map<const eigen_mat<T>> as_eigen(const mat<T>& m) {
  return Eigen::Map<const eigen_mat<T>>(m.data);  // both column-major
}

// Diagonally dominant (each diagonal at least 3, each row's other entries at most 2 in sum),
// so the condition number stays below 7, scaled by a power of two that keeps them so.
template <class T>
mat<T> well_conditioned(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_int_distribution<int> e(-6, 6);
  const double scale = std::ldexp(1.0, e(rng));
  mat<T> m;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double x = u(rng);
      m(i, j) = static_cast<T>(scale * (i == j ? (x < 0 ? x - 3 : x + 3) : x));
    }
  }
  return m;
}

// Both sides' products: |x − y| ≤ 2 γ_3 Σ_k |a_ik| |b_kj| for the one- and the other-order sums.
template <class T>
void expect_product_close(const mat<T>& a, const mat<T>& b, const mat<T>& ours,
                          const eigen_mat<T>& ref) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double abs_sum = 0;
      for (int k = 0; k < 3; ++k)
        abs_sum += std::fabs(double(a(i, k))) * std::fabs(double(b(k, j)));
      EXPECT_LE(std::fabs(double(ours(i, j)) - double(ref(i, j))), 2 * gamma_k<T>(3) * abs_sum)
          << "(" << i << ", " << j << ")";
    }
  }
}

// Sum of |products| of the determinant's six terms.
template <class T>
double abs_permanent(const mat<T>& m) {
  auto a = [&](int i, int j) { return std::fabs(double(m(i, j))); };
  return a(0, 0) * a(1, 1) * a(2, 2) + a(0, 1) * a(1, 2) * a(2, 0) + a(0, 2) * a(1, 0) * a(2, 1) +
         a(0, 0) * a(1, 2) * a(2, 1) + a(0, 1) * a(1, 0) * a(2, 2) + a(0, 2) * a(1, 1) * a(2, 0);
}

// Sarrus errs by at most γ_7 |perm|, a cofactor expansion by γ_5 |perm|.
template <class T>
double det_allowance(const mat<T>& m) {
  return (gamma_k<T>(7) + gamma_k<T>(5)) * abs_permanent(m);
}

// Element (i, j) of an inverse is a cofactor C_ji over d: a two-product difference off by
// γ_2 (|p| + |r|), over a determinant off by γ_7 |perm| (γ_5 for Eigen), plus the division or a
// multiplication by 1/d. First order in u, for both computations together.
template <class T>
double inverse_allowance(const mat<T>& m, int i, int j, double q) {
  int r[2];
  int c[2];
  for (int k = 0, n = 0; k < 3; ++k)
    if (k != j) r[n++] = k;
  for (int k = 0, n = 0; k < 3; ++k)
    if (k != i) c[n++] = k;
  const double pr = std::fabs(double(m(r[0], c[0])) * double(m(r[1], c[1]))) +
                    std::fabs(double(m(r[0], c[1])) * double(m(r[1], c[0])));
  const double d = std::fabs(double(m.det()));
  return (2 * gamma_k<T>(2) * pr + std::fabs(q) * det_allowance(m)) / d +
         3 * unit_roundoff<T> * std::fabs(q);
}

// Our rotation and Eigen's: each entry comes from a unit axis normalised within ~3u per
// component, sine and cosine within an ulp (2u), and at most four roundings of values below 3;
// summing those steps for both computations gives under 40u. Allow 64u, absolute.
template <class T>
constexpr double rotation_allowance = 64 * double(unit_roundoff<T>);

// Our matrix, read column-major, turns by −angle: it is the transpose of Eigen's rotation by
// +angle and equals Eigen's rotation by −angle.
template <class T>
void expect_rotation_matches_eigen(vec<T> axis, T angle) {
  mat<T> ours;
  named::rot(axis, angle, ours.data);
  const eigen_vec<T> n = eigen_vec<T>(axis.x, axis.y, axis.z).normalized();
  const eigen_mat<T> plus = Eigen::AngleAxis<T>(angle, n).toRotationMatrix();
  const eigen_mat<T> minus = Eigen::AngleAxis<T>(-angle, n).toRotationMatrix();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(ours(i, j), plus(j, i), rotation_allowance<T>) << "(" << i << ", " << j << ")";
      EXPECT_NEAR(ours(i, j), minus(i, j), rotation_allowance<T>) << "(" << i << ", " << j << ")";
    }
  }
}

TYPED_TEST(AgainstEigen, RandomWellConditionedMatrices) {
  using T = TypeParam;
  std::mt19937_64 rng(20240601);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int n = 0; n < 300; ++n) {
    const mat<T> a = well_conditioned<T>(rng);
    const mat<T> b = well_conditioned<T>(rng);
    const vec<T> v(static_cast<T>(u(rng)), static_cast<T>(u(rng)), static_cast<T>(u(rng)));
    const eigen_mat<T> ea = as_eigen(a);
    SCOPED_TRACE(::testing::Message() << "matrix " << n << "\n" << ea);

    EXPECT_LE(std::fabs(double(a.det()) - double(ea.determinant())), det_allowance(a));

    const mat<T> inv = a.inverse();
    const eigen_mat<T> einv = ea.inverse();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_LE(std::fabs(double(inv(i, j)) - double(einv(i, j))),
                  inverse_allowance(a, i, j, double(einv(i, j))))
            << "(" << i << ", " << j << ")";

    expect_product_close(a, b, a * b, (ea * as_eigen(b)).eval());
    const vec<T> av = a * v;
    const eigen_vec<T> eav = ea * eigen_vec<T>(v.x, v.y, v.z);
    for (int i = 0; i < 3; ++i) {
      double abs_sum = 0;
      for (int k = 0; k < 3; ++k)
        abs_sum += std::fabs(double(a(i, k))) * std::fabs(double(v[k]));
      EXPECT_LE(std::fabs(double(av[i]) - double(eav(i))), 2 * gamma_k<T>(3) * abs_sum) << i;
    }
  }
}

TYPED_TEST(AgainstEigen, RandomRotations) {
  using T = TypeParam;
  std::mt19937_64 rng(99);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> angle(-2 * pi, 2 * pi);
  for (int n = 0; n < 300; ++n) {
    const vec<T> axis(static_cast<T>(g(rng)), static_cast<T>(g(rng)), static_cast<T>(g(rng)));
    const T a = static_cast<T>(angle(rng));
    SCOPED_TRACE(::testing::Message()
                 << "axis (" << axis.x << ", " << axis.y << ", " << axis.z << "), angle " << a);
    expect_rotation_matches_eigen(axis, a);
  }
}

TYPED_TEST(AgainstEigen, AxisAngleTable) {
  using T = TypeParam;
  struct Case {
    vec<T> axis;
    double angle;
  };
  const Case cases[] = {
      {vec<T>(1, 0, 0), pi / 2},  {vec<T>(0, 1, 0), pi / 2},     {vec<T>(0, 0, 1), pi / 2},
      {vec<T>(0, 0, 2), -pi / 3}, {vec<T>(1, 1, 1), 2 * pi / 3}, {vec<T>(-2, 0.5, 3), 0.25},
      {vec<T>(0, -1, 0), pi},     {vec<T>(3, -4, 12), 7.0},      {vec<T>(1, T(1e-3), 0), -1e-4},
  };
  for (const Case& c : cases) {
    const T angle = static_cast<T>(c.angle);
    SCOPED_TRACE(::testing::Message() << "axis (" << c.axis.x << ", " << c.axis.y << ", "
                                      << c.axis.z << "), angle " << angle);
    expect_rotation_matches_eigen(c.axis, angle);

    // The sense, on a vector at right angles to the axis: our matrix turns it the other way
    // from Eigen's +angle rotation, so the cross product of input and image points along −n.
    const eigen_vec<T> n = eigen_vec<T>(c.axis.x, c.axis.y, c.axis.z).normalized();
    const eigen_vec<T> w = n.unitOrthogonal();
    mat<T> ours;
    named::rot(c.axis, angle, ours.data);
    const vec<T> image = ours * vec<T>(w(0), w(1), w(2));
    const eigen_vec<T> turned(image.x, image.y, image.z);
    const T sine_along_axis = w.cross(turned).dot(n);
    EXPECT_NEAR(sine_along_axis, -std::sin(angle), 4 * rotation_allowance<T>);
  }
}

// One case of the device batch: every vector and matrix operation on the same operands.
template <class T>
struct device_case {
  vec<T> a, b;
  mat<T> m, n;
  T s;
  T angle;
};

template <class T>
struct device_result {
  // No multiply feeds an addition: the device must agree to the bit.
  vec<T> sum, diff, scaled, quotient, negated, dual_back;
  mat<T> msum, mdiff, mscaled, mquotient, mnegated, transposed, array_transposed, dual;
  // The device may fuse these.
  T dot, norm, det, array_det;
  vec<T> cross, normalized, projected, mv, array_mv, rotated;
  mat<T> product, array_product, inverse, array_inverse, rotation;
};

template <class T>
__host__ __device__ device_result<T> evaluate(const device_case<T>& c) {
  device_result<T> r;
  r.sum = c.a + c.b;
  r.diff = c.a - c.b;
  r.scaled = c.a * c.s;
  r.quotient = c.a / c.s;
  r.negated = -c.a;
  r.msum = c.m + c.n;
  r.mdiff = c.m - c.n;
  r.mscaled = c.m * c.s;
  r.mquotient = c.m / c.s;
  r.mnegated = -c.m;
  r.transposed = c.m.transpose();
  r.array_transposed = c.m;
  named::transpose(r.array_transposed.data);
  named::hodgedual(c.a, r.dual.data);
  named::hodgedual(c.m.data, r.dual_back);

  r.dot = named::dot(c.a, c.b);
  r.norm = named::norm(c.a);
  r.det = c.m.det();
  r.array_det = named::det(c.m.data);
  r.cross = named::cross(c.a, c.b);
  r.normalized = named::normalize(c.a);
  r.projected = named::proj(c.a, c.b);
  r.mv = c.m * c.a;
  r.array_mv = named::mult(c.m.data, c.a);
  r.product = c.m * c.n;
  named::mult(c.m.data, c.n.data, r.array_product.data);
  r.inverse = c.m.inverse();
  r.array_inverse = c.m;
  named::inverse(r.array_inverse.data);
  named::rot(c.b, c.angle, r.rotation.data);
  r.rotated = named::mult(r.rotation.data, c.a);
  return r;
}

template <class T>
__global__ void evaluate_kf(const device_case<T>* cases, device_result<T>* results, int n) {
  const int stride = static_cast<int>(gridDim.x * blockDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride)
    results[i] = evaluate(cases[i]);
}

template <class T>
std::vector<device_case<T>> device_cases() {
  const T inf = infinity_of<T>();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  std::vector<device_case<T>> cases;
  device_case<T> c{};
  c.s = 0;  // zero vector, zero matrix, division by zero
  cases.push_back(c);
  c.a = vec<T>(0, inf, nan);
  c.b = vec<T>(-0.0, 1, -inf);
  c.m = from_rows<T>({{1, 2, 3}, {2, 4, 6}, {0, 0, 1}});  // singular, exactly so with fusing
  c.n = worked_example<T>();
  c.s = -0.0;
  c.angle = 1;
  cases.push_back(c);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-4, 4);
  auto draw = [&] { return static_cast<T>(u(rng)); };
  for (int k = 0; k < 254; ++k) {
    c.a = vec<T>(draw(), draw(), draw());
    c.b = vec<T>(draw(), draw(), draw());
    c.m = well_conditioned<T>(rng);
    c.n = well_conditioned<T>(rng);
    c.s = draw();
    c.angle = draw();
    cases.push_back(c);
  }
  return cases;
}

// Within tol, or the same special value: a fused multiply-add does not change which results are
// infinite or NaN for these operands.
template <class T>
bool close(T host, T dev, double tol) {
  if (std::isnan(host)) return std::isnan(dev);
  if (std::isinf(host)) return host == dev;
  return std::fabs(double(host) - double(dev)) <= tol;
}

template <class T>
double abs_dot(vec<T> a, vec<T> b) {
  return std::fabs(double(a.x) * b.x) + std::fabs(double(a.y) * b.y) + std::fabs(double(a.z) * b.z);
}

template <class T>
void expect_device_matches(const device_case<T>& c, const device_result<T>& h,
                           const device_result<T>& d) {
  auto exact = [](const char* what, const T* hv, const T* dv, int n) {
    for (int k = 0; k < n; ++k)
      EXPECT_TRUE(test::same_on_device(dv[k], hv[k])) << what << "[" << k << "]";
  };
  exact("sum", &h.sum.x, &d.sum.x, 3);
  exact("diff", &h.diff.x, &d.diff.x, 3);
  exact("scaled", &h.scaled.x, &d.scaled.x, 3);
  exact("quotient", &h.quotient.x, &d.quotient.x, 3);
  exact("negated", &h.negated.x, &d.negated.x, 3);
  exact("dual_back", &h.dual_back.x, &d.dual_back.x, 3);
  exact("msum", h.msum.data, d.msum.data, 9);
  exact("mdiff", h.mdiff.data, d.mdiff.data, 9);
  exact("mscaled", h.mscaled.data, d.mscaled.data, 9);
  exact("mquotient", h.mquotient.data, d.mquotient.data, 9);
  exact("mnegated", h.mnegated.data, d.mnegated.data, 9);
  exact("transposed", h.transposed.data, d.transposed.data, 9);
  exact("array_transposed", h.array_transposed.data, d.array_transposed.data, 9);
  exact("dual", h.dual.data, d.dual.data, 9);

  // Fusing removes at most one rounding per multiply-add, so each bound is twice the host's own
  // error bound: 2 γ_n times the sum of the magnitudes that were rounded.
  auto within = [](const char* what, T hv, T dv, double tol) {
    EXPECT_TRUE(close(hv, dv, tol)) << what << ": " << hv << " vs " << dv << ", allowed " << tol;
  };
  const double na = std::sqrt(abs_dot(c.a, c.a));
  within("dot", h.dot, d.dot, 2 * gamma_k<T>(3) * abs_dot(c.a, c.b));
  within("norm", h.norm, d.norm, 2 * gamma_k<T>(3) * na);
  within("det", h.det, d.det, 2 * gamma_k<T>(7) * abs_permanent(c.m));
  within("array_det", h.array_det, d.array_det, 2 * gamma_k<T>(7) * abs_permanent(c.m));
  const vec<T> ca = c.a;
  const vec<T> cb = c.b;
  within("cross.x", h.cross.x, d.cross.x,
         2 * gamma_k<T>(2) * (std::fabs(double(ca.y) * cb.z) + std::fabs(double(ca.z) * cb.y)));
  within("cross.y", h.cross.y, d.cross.y,
         2 * gamma_k<T>(2) * (std::fabs(double(ca.z) * cb.x) + std::fabs(double(ca.x) * cb.z)));
  within("cross.z", h.cross.z, d.cross.z,
         2 * gamma_k<T>(2) * (std::fabs(double(ca.x) * cb.y) + std::fabs(double(ca.y) * cb.x)));
  for (int k = 0; k < 3; ++k) {
    within("normalized", h.normalized[k], d.normalized[k], 2 * gamma_k<T>(4));
    within("projected", h.projected[k], d.projected[k], 2 * gamma_k<T>(8) * na);
    double row = 0;
    for (int j = 0; j < 3; ++j)
      row += std::fabs(double(c.m(k, j)) * ca[j]);
    within("mv", h.mv[k], d.mv[k], 2 * gamma_k<T>(3) * row);
    within("array_mv", h.array_mv[k], d.array_mv[k], 2 * gamma_k<T>(3) * row);
    // The rotation's entries are below 1 + 64u apart; then one more 3-term product.
    within("rotated", h.rotated[k], d.rotated[k],
           (rotation_allowance<T> + 2 * gamma_k<T>(3)) *
               (std::fabs(ca.x) + std::fabs(ca.y) + std::fabs(ca.z)));
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double abs_sum = 0;
      for (int k = 0; k < 3; ++k)
        abs_sum += std::fabs(double(c.m(i, k)) * c.n(k, j));
      const int f = i + 3 * j;
      within("product", h.product[f], d.product[f], 2 * gamma_k<T>(3) * abs_sum);
      within("array_product", h.array_product[f], d.array_product[f], 2 * gamma_k<T>(3) * abs_sum);
      const double inv_tol =
          c.m.det() == T(0) ? 0.0 : 2 * inverse_allowance(c.m, i, j, double(h.inverse[f]));
      within("inverse", h.inverse[f], d.inverse[f], inv_tol);
      within("array_inverse", h.array_inverse[f], d.array_inverse[f], inv_tol);
      // Device sine and cosine are within 2 ulp, the host's within 1: 6u more on each entry.
      within("rotation", h.rotation[f], d.rotation[f],
             rotation_allowance<T> + 6 * double(unit_roundoff<T>));
    }
  }
}

TYPED_TEST(OnDevice, BatchMatchesHost) {
  RAVUZAV_REQUIRE_DEVICE();
  using T = TypeParam;
  const std::vector<device_case<T>> cases = device_cases<T>();
  const int n = static_cast<int>(cases.size());
  device_case<T>* dcases = nullptr;
  device_result<T>* dresults = nullptr;
  ASSERT_EQ(cudaMalloc(&dcases, n * sizeof(device_case<T>)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dresults, n * sizeof(device_result<T>)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dcases, cases.data(), n * sizeof(device_case<T>), cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_TRUE(test::launched(evaluate_kf<T>, test::blocks_for(n, test::batch_threads),
                             test::batch_threads, dcases, dresults, n));
  std::vector<device_result<T>> results(cases.size());
  ASSERT_EQ(
      cudaMemcpy(results.data(), dresults, n * sizeof(device_result<T>), cudaMemcpyDeviceToHost),
      cudaSuccess);
  cudaFree(dcases);
  cudaFree(dresults);
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(::testing::Message() << "case " << k);
    expect_device_matches(cases[k], evaluate(cases[k]), results[k]);
  }
}

// The self-tests' matrix comes from rand() in the process's current sequence; the tests predict
// it by seeding first and drawing the same nine numbers with the same formulas.
double unit_double(int r) {
  return r / 2147483647.0;
}
float unit_float(int r) {
  return static_cast<float>(r) * 0x1p-31f;
}

std::string format(const char* f, int i, int j, double x) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, i, j, x);
  return buf;
}

template <class T>
std::vector<std::string> expected_logic1(unsigned seed, T (*unit)(int)) {
  std::srand(seed);
  T ma[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      ma[i + 3 * j] = unit(std::rand());
  T mb[9];
  named::copy(mb, ma);
  named::inverse(mb);
  T mc[9];
  named::mult(ma, mb, mc);

  std::vector<std::string> out = {"3 dim vector and matrix functional tests on host side"};
  const char* formats[] = {"ma[%d,%d] = %1.3f", "mb[%d,%d] = %1.3f", "mc[%d,%d] = %1.3f"};
  const T* matrices[] = {ma, mb, mc};
  for (int n = 0; n < 3; ++n)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        out.push_back(format(formats[n], i, j, double(matrices[n][i + 3 * j])));
  const vec<T> b = named::mult(mb, named::mult(ma, vec<T>(1, 1, 1)));
  for (int i = 0; i < 3; ++i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "a[%d] = 1.000, b[%d] = %1.3f", i, i, double(b[i]));
    out.push_back(buf);
  }
  const char* const fixed[] = {
      "a[0] = 1.000, b[0] = 0.000, c[0] = 1.000",
      "a[1] = 0.000, b[1] = 1.000, c[1] = 1.000",
      "a[2] = 1.000, b[2] = -1.000, c[2] = 0.000",
      "a[0] = 1.000, b[0] = 0.000, c[0] = 0.500",
      "a[1] = 0.000, b[1] = 1.000, c[1] = 0.500",
      "a[2] = 1.000, b[2] = -1.000, c[2] = 0.000",
      "a[0] = 1.000, b[0] = 0.000, c[0] = -1.000",
      "a[1] = 0.000, b[1] = 1.000, c[1] = 1.000",
      "a[2] = 1.000, b[2] = -1.000, c[2] = 1.000",
      "c dot a = 0.000, c dot b = 0.000",
      "norm(a)=1.414, norm(b)=1.414, norm(c)=1.732",
      "a[0] = 0.707, b[0] = 0.000, c[0] = -0.577",
      "a[1] = 0.000, b[1] = 0.707, c[1] = 0.577",
      "a[2] = 0.707, b[2] = -0.707, c[2] = 0.577",
      "c dot a = 0.000, c dot b = 0.000",
      "norm(a)=1.000, norm(b)=1.000, norm(c)=1.000",
  };
  out.insert(out.end(), std::begin(fixed), std::end(fixed));
  return out;
}

template <class T>
void check_logic1(void (*routine)(), T (*unit)(int)) {
  // Seed 1 is the sequence of a process that never seeds.
  for (const unsigned seed : {1u, 2024u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const std::vector<std::string> expected = expected_logic1<T>(seed, unit);
    const int next_draw = std::rand();

    std::srand(seed);
    const std::vector<std::string> got = test::lines(test::capture_stdout(routine));
    EXPECT_EQ(std::rand(), next_draw) << "the routine must draw nine numbers and not reseed";
    ASSERT_EQ(got.size(), 47u);
    for (std::size_t k = 0; k < got.size(); ++k)
      EXPECT_EQ(got[k], expected[k]) << "line " << k;

    // Independent of the routines above: ma · ma⁻¹ prints as the identity, step 6 as ones.
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const std::string& line = got[19 + 3 * i + j];
        const std::string value = line.substr(line.find("= ") + 2);
        if (i == j)
          EXPECT_EQ(value, "1.000") << line;
        else
          EXPECT_TRUE(value == "0.000" || value == "-0.000") << line;
      }
      EXPECT_EQ(got[28 + i].substr(got[28 + i].size() - 5), "1.000") << got[28 + i];
    }
  }
}

TEST(SelfTest, DoublePrints47Lines) {
  check_logic1<double>(test_cudavect_logic1, unit_double);
}
TEST(SelfTest, FloatPrints47Lines) {
  check_logic1<float>(test_cudavectf_logic1, unit_float);
}

}  // namespace
}  // namespace ravuzav
