#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ravuzav/cuvect2.hpp"
#include "ravuzav/cuvect2f.hpp"
#include "support/support.hpp"

namespace ravuzav {
namespace {

// The named functions of each precision, so one typed test covers both sets of names.
template <class T>
struct api;

template <>
struct api<double> {
  using vec = cuvect2;
  using mat = cumat2;
  using reference = long double;  // ample headroom over double for the Eigen checks
  __host__ __device__ static double dot(vec a, vec b) { return cuvect2_dot(a, b); }
  __host__ __device__ static double cross(vec a, vec b) { return cuvect2_cross(a, b); }
  __host__ __device__ static double norm(vec v) { return cuvect2_norm(v); }
  __host__ __device__ static vec normalize(vec v) { return cuvect2_normalize(v); }
  __host__ __device__ static vec proj(vec a, vec b) { return cuvect2_proj(a, b); }
  __host__ __device__ static void copy(double* d, const double* s) { mat2_copy(d, s); }
  __host__ __device__ static void transpose(double* m) { mat2_transpose(m); }
  __host__ __device__ static void inverse(double* m) { mat2_inverse(m); }
  __host__ __device__ static void rot(double t, double* m) { mat2_rot_from_angle(t, m); }
  __host__ __device__ static void mult(const double* a, const double* b, double* out) {
    mat2_mult(a, b, out);
  }
  __host__ __device__ static vec mult(const double* m, vec v) { return mat2_mult(m, v); }
  static void selftest() { test_cuvect2_1(); }
};

template <>
struct api<float> {
  using vec = cuvect2f;
  using mat = cumat2f;
  using reference = double;
  __host__ __device__ static float dot(vec a, vec b) { return cuvect2f_dot(a, b); }
  __host__ __device__ static float cross(vec a, vec b) { return cuvect2f_cross(a, b); }
  __host__ __device__ static float norm(vec v) { return cuvect2f_norm(v); }
  __host__ __device__ static vec normalize(vec v) { return cuvect2f_normalize(v); }
  __host__ __device__ static vec proj(vec a, vec b) { return cuvect2f_proj(a, b); }
  __host__ __device__ static void copy(float* d, const float* s) { mat2f_copy(d, s); }
  __host__ __device__ static void transpose(float* m) { mat2f_transpose(m); }
  __host__ __device__ static void inverse(float* m) { mat2f_inverse(m); }
  __host__ __device__ static void rot(float t, float* m) { mat2f_rot_from_angle(t, m); }
  __host__ __device__ static void mult(const float* a, const float* b, float* out) {
    mat2f_mult(a, b, out);
  }
  __host__ __device__ static vec mult(const float* m, vec v) { return mat2f_mult(m, v); }
  static void selftest() { test_cuvect2f_1(); }
};

using ravuzav::test::bits;
using ravuzav::test::gamma_k;

using ravuzav::test::same;
using ravuzav::test::same_on_device;

template <class T>
typename api<T>::mat mat_of(const double (&d)[4]) {
  typename api<T>::mat m;
  for (int k = 0; k < 4; ++k)
    m[k] = static_cast<T>(d[k]);
  return m;
}

template <class T>
class Vect2 : public ::testing::Test {};
template <class T>
class Mat2 : public ::testing::Test {};
template <class T>
class Mat2Array : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(Vect2, Precisions);
TYPED_TEST_SUITE(Mat2, Precisions);
TYPED_TEST_SUITE(Mat2Array, Precisions);

TYPED_TEST(Vect2, DefaultIsZeroAndStrayIndicesSelectX) {
  using T = TypeParam;
  using vec = typename api<T>::vec;
  const vec zero;
  EXPECT_TRUE(same(zero.x, T(0)));
  EXPECT_TRUE(same(zero.y, T(0)));

  vec v(1, 2);
  const vec& cv = v;
  const int indices[] = {0, 1, 2, -1, 3, 1000};
  const T want[] = {1, 2, 1, 1, 1, 1};
  for (int n = 0; n < 6; ++n) {
    EXPECT_EQ(v[indices[n]], want[n]) << "index " << indices[n];
    EXPECT_EQ(&cv[indices[n]], &v[indices[n]]) << "index " << indices[n];
  }
  v[3] = 9;
  EXPECT_EQ(v.x, T(9));
  EXPECT_EQ(v.y, T(2));
}

TYPED_TEST(Vect2, ArithmeticIsPerComponent) {
  using T = TypeParam;
  using vec = typename api<T>::vec;
  const vec a(1, -3), b(0.5, 2);
  const vec sum = a + b, diff = a - b, scaled = a * T(3), halved = a / T(2);
  EXPECT_EQ(sum.x, T(1.5));
  EXPECT_EQ(sum.y, T(-1));
  EXPECT_EQ(diff.x, T(0.5));
  EXPECT_EQ(diff.y, T(-5));
  EXPECT_EQ(scaled.x, T(3));
  EXPECT_EQ(scaled.y, T(-9));
  EXPECT_EQ(halved.x, T(0.5));
  EXPECT_EQ(halved.y, T(-1.5));
  // 5/3 and 7/3 differ from 5·(1/3) and 7·(1/3) in both precisions: true divisions.
  const vec thirds = vec(5, 7) / T(3);
  EXPECT_TRUE(same(thirds.x, T(5) / T(3)));
  EXPECT_TRUE(same(thirds.y, T(7) / T(3)));
  // The operands stay as they were.
  EXPECT_EQ(a.x, T(1));
  EXPECT_EQ(b.y, T(2));

  const vec neg = -vec(0, 1);
  EXPECT_TRUE(same(neg.x, T(-0.0)));
  EXPECT_TRUE(same(neg.y, T(-1)));

  const vec by_zero = vec(1, -2) / T(0), nan_x = vec(0, 2) / T(0);
  EXPECT_TRUE(same(by_zero.x, std::numeric_limits<T>::infinity()));
  EXPECT_TRUE(same(by_zero.y, -std::numeric_limits<T>::infinity()));
  EXPECT_TRUE(std::isnan(nan_x.x));
  EXPECT_TRUE(same(nan_x.y, std::numeric_limits<T>::infinity()));
}

TYPED_TEST(Vect2, DotCrossAndNorm) {
  using T = TypeParam;
  using A = api<T>;
  using vec = typename A::vec;
  EXPECT_EQ(A::dot(vec(3, 4), vec(1, 2)), T(11));
  EXPECT_EQ(A::cross(vec(3, 4), vec(1, 2)), T(2));
  EXPECT_EQ(A::cross(vec(1, 0), vec(0, 1)), T(1));
  EXPECT_EQ(A::cross(vec(0, 1), vec(1, 0)), T(-1));  // clockwise of a is negative
  EXPECT_TRUE(same(A::cross(vec(T(0.3), T(-7)), vec(T(0.3), T(-7))), T(0)));
  EXPECT_EQ(A::norm(vec(3, 4)), T(5));
  EXPECT_TRUE(same(A::norm(vec(1, 1)), std::sqrt(T(2))));

  // The squares are summed unscaled, so a length above the square root of the largest value
  // overflows where a hypotenuse routine would not.
  const T big = std::sqrt(std::numeric_limits<T>::max()) * 2;
  EXPECT_TRUE(same(A::norm(vec(big, 0)), std::numeric_limits<T>::infinity()));
}

TYPED_TEST(Vect2, NormalizeAndProjectGiveZeroForZeroOrNanLength) {
  using T = TypeParam;
  using A = api<T>;
  using vec = typename A::vec;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  struct Case {
    vec v;
    vec want;
  };
  const Case cases[] = {
      {vec(3, 4), vec(T(3) / T(5), T(4) / T(5))},
      {vec(0, -2), vec(0, -1)},
      {vec(0, 0), vec(0, 0)},
      {vec(nan, 1), vec(0, 0)},
      {vec(-0.0, -0.0), vec(0, 0)},
  };
  for (const Case& c : cases) {
    const vec got = A::normalize(c.v);
    EXPECT_TRUE(same(got.x, c.want.x)) << "normalize (" << c.v.x << ", " << c.v.y << ")";
    EXPECT_TRUE(same(got.y, c.want.y)) << "normalize (" << c.v.x << ", " << c.v.y << ")";
  }

  const vec onto_x = A::proj(vec(3, 4), vec(1, 0));
  EXPECT_EQ(onto_x.x, T(3));
  EXPECT_EQ(onto_x.y, T(0));
  const vec onto_y = A::proj(vec(3, 4), vec(0, -5));
  EXPECT_EQ(onto_y.x, T(0));
  EXPECT_EQ(onto_y.y, T(4));
  const vec onto_zero = A::proj(vec(3, 4), vec(0, 0));
  EXPECT_TRUE(same(onto_zero.x, T(0)));
  EXPECT_TRUE(same(onto_zero.y, T(0)));
}

TYPED_TEST(Mat2, StorageIsColumnMajor) {
  using T = TypeParam;
  using mat = typename api<T>::mat;
  const mat zero;
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(same(zero[k], T(0)));

  mat m;
  m(0, 1) = 2;
  EXPECT_EQ(m[2], T(2));
  m.at(1, 0) = 3;
  EXPECT_EQ(m[1], T(3));
  EXPECT_EQ(&m(1, 1), &m[3]);
  EXPECT_EQ(&m.at(1, 1), &m[3]);
  const mat& cm = m;
  EXPECT_EQ(&cm(0, 1), &m[2]);
  EXPECT_EQ(&cm.at(1, 0), &m[1]);
  EXPECT_EQ(m[0], T(0));
  EXPECT_EQ(m[3], T(0));
}

TYPED_TEST(Mat2, WorkedExample) {
  using T = TypeParam;
  using vec = typename api<T>::vec;
  using mat = typename api<T>::mat;
  const mat m = mat_of<T>({1, 2, 3, 4}), n = mat_of<T>({5, 6, 7, 8});
  EXPECT_EQ(m.det(), T(-2));

  const mat t = m.transpose();
  const T transposed[] = {1, 3, 2, 4};
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(t[k], transposed[k]) << k;
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(m[k], T(k + 1)) << "the operand changed at " << k;

  const vec mv = m * vec(5, 6);
  EXPECT_EQ(mv.x, T(23));
  EXPECT_EQ(mv.y, T(34));
  const mat mn = m * n;
  const T product[] = {23, 34, 31, 46};
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(mn[k], product[k]) << k;

  const mat sum = m + n, diff = m - n, scaled = m * T(2), halved = m / T(2), neg = -m;
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(sum[k], m[k] + n[k]) << k;
    EXPECT_EQ(diff[k], T(-4)) << k;
    EXPECT_EQ(scaled[k], T(2 * (k + 1))) << k;
    EXPECT_EQ(halved[k], T(k + 1) / T(2)) << k;
    EXPECT_EQ(neg[k], T(-(k + 1))) << k;
  }
  const mat neg_zero = -mat();
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(same(neg_zero[k], T(-0.0))) << k;
}

// Both products start their sums at +0, so terms that are all −0 give +0.
TYPED_TEST(Mat2, ProductsOfNegativeZerosArePositiveZero) {
  using T = TypeParam;
  using vec = typename api<T>::vec;
  using mat = typename api<T>::mat;
  const mat minus_one = mat_of<T>({-1, -1, -1, -1});
  const vec mv = minus_one * vec(0, 0);
  EXPECT_TRUE(same(mv.x, T(0)));
  EXPECT_TRUE(same(mv.y, T(0)));
  const mat mn = minus_one * mat();
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(same(mn[k], T(0))) << k;
}

TYPED_TEST(Mat2, InverseIsInfiniteOnlyForAZeroDeterminant) {
  using T = TypeParam;
  using mat = typename api<T>::mat;
  const double pinf = inf, qnan = nan;
  struct Case {
    double data[4];
    double want[4];
  };
  const Case cases[] = {
      {{2, 3, 5, 7}, {-7, 3, 5, -2}},
      {{4, 0, 0, 2}, {0.25, -0.0, -0.0, 0.5}},
      {{1, 2, 2, 4}, {pinf, pinf, pinf, pinf}},   // det +0
      {{-1, 0, 1, 0}, {pinf, pinf, pinf, pinf}},  // det −0 also compares equal to zero
      {{0, 0, 0, 0}, {pinf, pinf, pinf, pinf}},
      {{qnan, 0, 0, 1}, {qnan, qnan, qnan, qnan}},  // a NaN determinant is divided through
  };
  // Four true divisions: −5/3 differs from −5·(1/3) in both precisions.
  EXPECT_TRUE(same(mat_of<T>({3, 0, 5, 1}).inverse()(0, 1), T(-5) / T(3)));
  for (const Case& c : cases) {
    const mat m = mat_of<T>(c.data);
    const mat r = m.inverse();
    for (int k = 0; k < 4; ++k) {
      EXPECT_TRUE(same(r[k], static_cast<T>(c.want[k])))
          << "element " << k << " of the inverse of [" << c.data[0] << ", " << c.data[1] << ", "
          << c.data[2] << ", " << c.data[3] << "]";
      EXPECT_TRUE(same(m[k], static_cast<T>(c.data[k]))) << "the operand changed";
    }
  }
}

TYPED_TEST(Mat2Array, InverseInPlaceWithoutSingularCase) {
  using T = TypeParam;
  using A = api<T>;
  const double pinf = inf, qnan = nan;
  struct Case {
    double data[4];
    double want[4];
  };
  const Case cases[] = {
      {{2, 3, 5, 7}, {-7, 3, 5, -2}},
      {{4, 0, 0, 2}, {0.25, -0.0, -0.0, 0.5}},  // −0/d keeps the sign
      {{1, 2, 2, 4}, {pinf, -pinf, -pinf, pinf}},
      {{0, 0, 0, 0}, {qnan, qnan, qnan, qnan}},
  };
  T thirds[4] = {3, 5, 0, 1};
  A::inverse(thirds);
  EXPECT_TRUE(same(thirds[1], T(-5) / T(3))) << "a division, not a reciprocal multiplication";
  for (const Case& c : cases) {
    T m[4];
    for (int k = 0; k < 4; ++k)
      m[k] = static_cast<T>(c.data[k]);
    A::inverse(m);
    for (int k = 0; k < 4; ++k)
      EXPECT_TRUE(same(m[k], static_cast<T>(c.want[k])))
          << "element " << k << " of [" << c.data[0] << ", " << c.data[1] << ", " << c.data[2]
          << ", " << c.data[3] << "]";
  }
}

TYPED_TEST(Mat2Array, CopyAndTranspose) {
  using T = TypeParam;
  using A = api<T>;
  const T src[4] = {1, -0.0, 3, 4};
  T dst[4] = {9, 9, 9, 9};
  A::copy(dst, src);
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(same(dst[k], src[k])) << k;

  T m[4] = {1, 2, 3, 4};
  A::transpose(m);
  const T want[] = {1, 3, 2, 4};
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(m[k], want[k]) << k;
}

TYPED_TEST(Mat2Array, ProductReadsRowMajorAndToleratesAliasing) {
  using T = TypeParam;
  using A = api<T>;
  const T a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  const T ab[4] = {19, 22, 43, 50}, aa[4] = {7, 10, 15, 22};

  T out[4];
  A::mult(a, b, out);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(out[k], ab[k]) << k;

  T x[4], y[4];
  A::copy(x, a);
  A::mult(x, b, x);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(x[k], ab[k]) << "out is a, element " << k;
  A::copy(y, b);
  A::mult(a, y, y);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(y[k], ab[k]) << "out is b, element " << k;
  A::copy(x, a);
  A::mult(x, x, x);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(x[k], aa[k]) << "out is a and b, element " << k;

  T untouched[4] = {-1, -1, -1, -1};
  A::mult(nullptr, b, untouched);
  A::mult(a, nullptr, untouched);
  A::mult(a, b, nullptr);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(untouched[k], T(-1)) << k;

  const typename A::vec mv = A::mult(a, typename A::vec(5, 6));
  EXPECT_EQ(mv.x, T(17));
  EXPECT_EQ(mv.y, T(39));
}

// The bare arrays are the transposes of the matrices with the same data.
TYPED_TEST(Mat2Array, ProductsAreTheMatrixProductsReversed) {
  using T = TypeParam;
  using A = api<T>;
  using mat = typename A::mat;
  std::mt19937 gen(7);
  std::uniform_real_distribution<T> dist(-2, 2);
  for (int n = 0; n < 50; ++n) {
    mat a, b;
    for (int k = 0; k < 4; ++k) {
      a[k] = dist(gen);
      b[k] = dist(gen);
    }
    mat out;
    A::mult(a.data, b.data, out.data);
    const mat ba = b * a;
    for (int k = 0; k < 4; ++k)
      EXPECT_TRUE(same(out[k], ba[k])) << "case " << n << ", " << k;

    const typename A::vec v(dist(gen), dist(gen));
    const typename A::vec mv = A::mult(a.data, v), mtv = a.transpose() * v;
    EXPECT_TRUE(same(mv.x, mtv.x)) << "case " << n;
    EXPECT_TRUE(same(mv.y, mtv.y)) << "case " << n;

    // Same adjugate in both readings: the in-place inverse is the matrix inverse, bit for bit.
    mat inv = a;
    A::inverse(inv.data);
    const mat want = a.inverse();
    for (int k = 0; k < 4; ++k)
      EXPECT_TRUE(same(inv[k], want[k])) << "case " << n << ", " << k;
  }
}

TYPED_TEST(Mat2Array, RotationSenses) {
  using T = TypeParam;
  using A = api<T>;
  using vec = typename A::vec;
  using mat = typename A::mat;
  mat r;
  A::rot(0, r.data);
  const T identity[] = {1, 0, -0.0, 1};
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(same(r[k], identity[k])) << k;

  const T quarter = static_cast<T>(3.14159265358979323846 / 2);
  A::rot(quarter, r.data);
  // Through mat2_mult, clockwise: (1, 0) goes to (cos(pi/2), -1), the cosine as rounded.
  const vec cw = A::mult(r.data, vec(1, 0));
  EXPECT_TRUE(same(cw.x, std::cos(quarter)));
  EXPECT_GT(std::fabs(cw.x), T(0));
  EXPECT_LT(std::fabs(cw.x), std::numeric_limits<T>::epsilon());
  EXPECT_EQ(cw.y, T(-1));
  // Read as a matrix, counter-clockwise.
  const vec ccw = r * vec(1, 0);
  EXPECT_TRUE(same(ccw.x, std::cos(quarter)));
  EXPECT_EQ(ccw.y, T(1));

  // Against Eigen's rotation for a spread of angles. Both sides take the host's sine and
  // cosine of the same argument; each is within one ulp of the truth, so 2 eps (values <= 1).
  using R = typename A::reference;
  const T tol = 2 * std::numeric_limits<T>::epsilon();
  const double angles[] = {0.1, 0.7, 1.5, 2.5, 3.1, -0.4, -2.0, 5.0};
  for (double angle : angles) {
    const T theta = static_cast<T>(angle);
    A::rot(theta, r.data);
    const Eigen::Matrix<T, 2, 2> ref = Eigen::Rotation2D<T>(theta).toRotationMatrix();
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        EXPECT_NEAR(r(i, j), ref(i, j), tol) << "angle " << angle << " at " << i << "," << j;
    const vec v(T(0.6), T(-0.8));
    const vec turned = A::mult(r.data, v);
    const Eigen::Matrix<R, 2, 1> back =
        Eigen::Rotation2D<R>(-static_cast<R>(theta)).toRotationMatrix() *
        Eigen::Matrix<R, 2, 1>(v.x, v.y);
    EXPECT_NEAR(turned.x, static_cast<T>(back(0)), 2 * tol) << "angle " << angle;
    EXPECT_NEAR(turned.y, static_cast<T>(back(1)), 2 * tol) << "angle " << angle;
  }
}

TYPED_TEST(Mat2Array, SelfTestPrintsNothing) {
  const std::string out = test::capture_stdout([] { api<TypeParam>::selftest(); });
  EXPECT_EQ(out, "");
}

// Random matrices whose determinant suffers little cancellation.
template <class T>
std::vector<typename api<T>::mat> well_conditioned(int count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> dist(-1, 1);
  std::uniform_int_distribution<int> exponent(-8, 8);
  std::vector<typename api<T>::mat> out;
  while (static_cast<int>(out.size()) < count) {
    typename api<T>::mat m;
    const T scale = std::ldexp(T(1), exponent(gen));
    for (int k = 0; k < 4; ++k)
      m[k] = dist(gen) * scale;
    const double spread = std::fabs(double(m[0]) * m[3]) + std::fabs(double(m[1]) * m[2]);
    if (spread < 8 * std::fabs(double(m[0]) * m[3] - double(m[1]) * m[2])) out.push_back(m);
  }
  return out;
}

// Forward-error budgets of the 2x2 formulas, in the precision T, for a matrix m:
// a two-term sum of products is within gamma(2)·(|p| + |q|) of the exact value, and an
// inverse element ±m/d within (u + e)/(1 − e) relative, e = gamma(2)·(|ad| + |bc|)/|d|.
template <class T>
double two_term_budget(double p, double q) {
  return gamma_k<T>(2) * (std::fabs(p) + std::fabs(q));
}
template <class T>
double inverse_relative_budget(const typename api<T>::mat& m) {
  const double spread = std::fabs(double(m[0]) * m[3]) + std::fabs(double(m[1]) * m[2]);
  const double e = gamma_k<T>(2) * spread / std::fabs(double(m[0]) * m[3] - double(m[1]) * m[2]);
  return (gamma_k<T>(1) + e) / (1 - e);
}

// Eigen evaluates in a wider type, whose own error is below 1/2000 of these budgets.
TYPED_TEST(Mat2, AgreesWithEigenOnRandomMatrices) {
  using T = TypeParam;
  using A = api<T>;
  using R = typename A::reference;
  using mat = typename A::mat;
  using emat = Eigen::Matrix<R, 2, 2>;
  const std::vector<mat> ms = well_conditioned<T>(300, 11);
  for (std::size_t n = 0; n + 1 < ms.size(); ++n) {
    const mat& m = ms[n];
    const mat& o = ms[n + 1];
    emat em, eo;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        em(i, j) = m(i, j);
        eo(i, j) = o(i, j);
      }
    const double slack = 1.001;

    EXPECT_NEAR(m.det(), double(em.determinant()),
                slack * two_term_budget<T>(double(m[0]) * m[3], double(m[1]) * m[2]))
        << "case " << n;

    const mat inv = m.inverse();
    const emat einv = em.inverse();
    const double rel = slack * inverse_relative_budget<T>(m);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        EXPECT_NEAR(inv(i, j), double(einv(i, j)), rel * std::fabs(double(einv(i, j))))
            << "case " << n << ", inverse at " << i << "," << j;

    const mat mo = m * o;
    const emat emo = em * eo;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        EXPECT_NEAR(
            mo(i, j), double(emo(i, j)),
            slack * two_term_budget<T>(double(m(i, 0)) * o(0, j), double(m(i, 1)) * o(1, j)))
            << "case " << n << ", product at " << i << "," << j;

    const typename A::vec v(o[0], o[1]);
    const typename A::vec mv = m * v;
    const Eigen::Matrix<R, 2, 1> emv = em * Eigen::Matrix<R, 2, 1>(v.x, v.y);
    for (int i = 0; i < 2; ++i)
      EXPECT_NEAR(mv[i], double(emv(i)),
                  slack * two_term_budget<T>(double(m(i, 0)) * v.x, double(m(i, 1)) * v.y))
          << "case " << n << ", M·v at " << i;
  }
}

template <class T>
struct Operands {
  typename api<T>::vec a, b;
  typename api<T>::mat m, n;
  T s;
  T theta;
};

// Everything the device test compares; the first group involves no multiply-add.
template <class T>
struct Results {
  using vec = typename api<T>::vec;
  using mat = typename api<T>::mat;
  vec sum, diff, scaled, divided, negated;
  T stray_index;
  mat msum, mdiff, mscaled, mdivided, mnegated, mtransposed, array_transposed;
  T dot, cross, norm;
  vec normalized, projected, mv, array_mv;
  T det;
  mat mn, inverse, array_inverse, array_product, rotation;
};

template <class T>
__host__ __device__ Results<T> evaluate(const Operands<T>& in) {
  using A = api<T>;
  Results<T> r;
  r.sum = in.a + in.b;
  r.diff = in.a - in.b;
  r.scaled = in.a * in.s;
  r.divided = in.a / in.s;
  r.negated = -in.a;
  r.stray_index = in.b[-3];
  r.msum = in.m + in.n;
  r.mdiff = in.m - in.n;
  r.mscaled = in.m * in.s;
  r.mdivided = in.m / in.s;
  r.mnegated = -in.m;
  r.mtransposed = in.m.transpose();
  A::copy(r.array_transposed.data, in.m.data);
  A::transpose(r.array_transposed.data);
  r.dot = A::dot(in.a, in.b);
  r.cross = A::cross(in.a, in.b);
  r.norm = A::norm(in.a);
  r.normalized = A::normalize(in.a);
  r.projected = A::proj(in.a, in.b);
  r.mv = in.m * in.a;
  r.array_mv = A::mult(in.m.data, in.a);
  r.det = in.m.det();
  r.mn = in.m * in.n;
  r.inverse = in.m.inverse();
  A::copy(r.array_inverse.data, in.m.data);
  A::inverse(r.array_inverse.data);
  A::mult(in.m.data, in.n.data, r.array_product.data);
  A::rot(in.theta, r.rotation.data);
  return r;
}

template <class T>
__global__ void evaluate_kf(const Operands<T>* in, Results<T>* out, int count) {
  const int stride = gridDim.x * blockDim.x;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < count; i += stride)
    out[i] = evaluate(in[i]);
}

template <class T>
void expect_exact(const typename api<T>::vec& dev, const typename api<T>::vec& host,
                  const char* what, int n) {
  EXPECT_TRUE(same_on_device(dev.x, host.x)) << what << ".x, case " << n;
  EXPECT_TRUE(same_on_device(dev.y, host.y)) << what << ".y, case " << n;
}
template <class T>
void expect_exact(const typename api<T>::mat& dev, const typename api<T>::mat& host,
                  const char* what, int n) {
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(same_on_device(dev[k], host[k])) << what << "[" << k << "], case " << n;
}

// Device results against the host's. Where the device may fuse a product into the following
// addition, each side is within the forward-error budget of the exact value, so the two differ
// by at most twice that budget. The device sine and cosine are within 2 ulp (CUDA's documented
// bound), the host's within 1: 3 ulp of the true value, up to 6 ulp of the host's value.
TYPED_TEST(Mat2, DeviceAgreesWithHost) {
  RAVUZAV_REQUIRE_DEVICE();
  using T = TypeParam;
  using A = api<T>;
  using vec = typename A::vec;
  const int count = 500;
  const std::vector<typename A::mat> ms = well_conditioned<T>(2 * count, 23);
  std::mt19937 gen(5);
  std::uniform_real_distribution<T> dist(-4, 4);
  std::vector<Operands<T>> in(count);
  for (int n = 0; n < count; ++n) {
    in[n].a = vec(dist(gen), dist(gen));
    in[n].b = vec(dist(gen), dist(gen));
    in[n].m = ms[2 * n];
    in[n].n = ms[2 * n + 1];
    in[n].s = dist(gen);
    in[n].theta = dist(gen);
  }

  Operands<T>* din = nullptr;
  Results<T>* dout = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&din), count * sizeof(Operands<T>)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dout), count * sizeof(Results<T>)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(din, in.data(), count * sizeof(Operands<T>), cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_TRUE(test::launched(evaluate_kf<T>, 1, test::kernel_threads, din, dout, count));
  std::vector<Results<T>> dev(count);
  ASSERT_EQ(cudaMemcpy(dev.data(), dout, count * sizeof(Results<T>), cudaMemcpyDeviceToHost),
            cudaSuccess);
  cudaFree(din);
  cudaFree(dout);

  const double u = std::numeric_limits<T>::epsilon() / 2;
  for (int n = 0; n < count; ++n) {
    const Operands<T>& o = in[n];
    const Results<T> h = evaluate(o);
    const Results<T>& d = dev[n];
    expect_exact<T>(d.sum, h.sum, "sum", n);
    expect_exact<T>(d.diff, h.diff, "diff", n);
    expect_exact<T>(d.scaled, h.scaled, "scaled", n);
    expect_exact<T>(d.divided, h.divided, "divided", n);
    expect_exact<T>(d.negated, h.negated, "negated", n);
    EXPECT_TRUE(same_on_device(d.stray_index, o.b.x)) << "case " << n;
    expect_exact<T>(d.msum, h.msum, "msum", n);
    expect_exact<T>(d.mdiff, h.mdiff, "mdiff", n);
    expect_exact<T>(d.mscaled, h.mscaled, "mscaled", n);
    expect_exact<T>(d.mdivided, h.mdivided, "mdivided", n);
    expect_exact<T>(d.mnegated, h.mnegated, "mnegated", n);
    expect_exact<T>(d.mtransposed, h.mtransposed, "mtransposed", n);
    expect_exact<T>(d.array_transposed, h.array_transposed, "array_transposed", n);

    const vec a = o.a, b = o.b;
    EXPECT_NEAR(d.dot, h.dot, 2 * two_term_budget<T>(double(a.x) * b.x, double(a.y) * b.y))
        << "case " << n;
    EXPECT_NEAR(d.cross, h.cross, 2 * two_term_budget<T>(double(a.x) * b.y, double(a.y) * b.x))
        << "case " << n;
    // The sum of squares is within gamma(2); the square root halves that and adds u.
    EXPECT_NEAR(d.norm, h.norm, 2 * gamma_k<T>(3) * h.norm) << "case " << n;
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(d.normalized[i], h.normalized[i], 2 * gamma_k<T>(4) * std::fabs(h.normalized[i]))
          << "case " << n;
      // u = normalize(b) is within gamma(4) per component, dot(a, u) adds gamma(2) of
      // sum |a_k u_k| and the final product u: gamma(8) of |u_i| · sum |a_k u_k| covers it.
      const vec un = A::normalize(b);
      const double spread = std::fabs(double(a.x) * un.x) + std::fabs(double(a.y) * un.y);
      EXPECT_NEAR(d.projected[i], h.projected[i], 2 * gamma_k<T>(8) * std::fabs(un[i]) * spread)
          << "case " << n;
      EXPECT_NEAR(d.mv[i], h.mv[i],
                  2 * two_term_budget<T>(double(o.m(i, 0)) * a.x, double(o.m(i, 1)) * a.y))
          << "case " << n;
      EXPECT_NEAR(d.array_mv[i], h.array_mv[i],
                  2 * two_term_budget<T>(double(o.m[2 * i]) * a.x, double(o.m[2 * i + 1]) * a.y))
          << "case " << n;
    }
    EXPECT_NEAR(d.det, h.det,
                2 * two_term_budget<T>(double(o.m[0]) * o.m[3], double(o.m[1]) * o.m[2]))
        << "case " << n;
    const double rel = 2 * inverse_relative_budget<T>(o.m);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        const int k = i + 2 * j;
        EXPECT_NEAR(
            d.mn(i, j), h.mn(i, j),
            2 * two_term_budget<T>(double(o.m(i, 0)) * o.n(0, j), double(o.m(i, 1)) * o.n(1, j)))
            << "case " << n;
        EXPECT_NEAR(d.array_product[k], h.array_product[k],
                    2 * two_term_budget<T>(double(o.m[2 * j]) * o.n[i],
                                           double(o.m[2 * j + 1]) * o.n[2 + i]))
            << "case " << n;
        EXPECT_NEAR(d.inverse[k], h.inverse[k], rel * std::fabs(h.inverse[k])) << "case " << n;
        EXPECT_NEAR(d.array_inverse[k], h.array_inverse[k], rel * std::fabs(h.array_inverse[k]))
            << "case " << n;
        EXPECT_NEAR(d.rotation[k], h.rotation[k], 6 * 2 * u * std::fabs(h.rotation[k]))
            << "case " << n;
      }
  }
}

}  // namespace

// Every member compiled for host and device, whether or not a test above calls it.
template struct basic_cuvect2<double>;
template struct basic_cumat2<double>;
template struct basic_cuvect2<float>;
template struct basic_cumat2<float>;

}  // namespace ravuzav
