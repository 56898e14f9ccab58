#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "ravuzav/cuvect4.hpp"
#include "ravuzav/cuvect4f.hpp"
#include "support/support.hpp"

namespace ravuzav {
namespace {

// The named functions of each precision, so one typed test covers both sets of names.
template <class T>
struct api;

template <>
struct api<double> {
  using vec = cuvect4;
  using mat = cumat4;
  using reference = long double;  // ample headroom over double for the Eigen checks
  __host__ __device__ static double dot(vec a, vec b) { return cuvect4_dot(a, b); }
  __host__ __device__ static double norm(vec v) { return cuvect4_norm(v); }
  __host__ __device__ static vec normalize(vec v) { return cuvect4_normalize(v); }
  __host__ __device__ static vec proj(vec a, vec b) { return cuvect4_proj(a, b); }
  __host__ __device__ static mat invert(mat m) { return minverse(m); }
};

template <>
struct api<float> {
  using vec = cuvect4f;
  using mat = cumat4f;
  using reference = double;
  __host__ __device__ static float dot(vec a, vec b) { return cuvect4f_dot(a, b); }
  __host__ __device__ static float norm(vec v) { return cuvect4f_norm(v); }
  __host__ __device__ static vec normalize(vec v) { return cuvect4f_normalize(v); }
  __host__ __device__ static vec proj(vec a, vec b) { return cuvect4f_proj(a, b); }
  __host__ __device__ static mat invert(mat m) { return minverse(m); }
};

using ravuzav::test::bits;
using ravuzav::test::gamma_k;

using ravuzav::test::same;
using ravuzav::test::same_on_device;

template <class T>
::testing::AssertionResult is_positive_zero_matrix(const typename api<T>::mat& m) {
  for (int k = 0; k < 16; ++k)
    if (bits(m[k]) != bits(T(0)))
      return ::testing::AssertionFailure() << "element " << k << " is " << m[k];
  return ::testing::AssertionSuccess();
}

// Row-major literal, as a matrix is written on paper.
template <class T>
typename api<T>::mat mat_of_rows(const double (&rows)[4][4]) {
  typename api<T>::mat m;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      m(i, j) = static_cast<T>(rows[i][j]);
  return m;
}

template <class T>
typename api<T>::mat scaled_identity(T s) {
  typename api<T>::mat m;
  for (int i = 0; i < 4; ++i)
    m(i, i) = s;
  return m;
}

template <class T>
class Vect4 : public ::testing::Test {};
template <class T>
class Mat4 : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(Vect4, Precisions);
TYPED_TEST_SUITE(Mat4, Precisions);

TYPED_TEST(Vect4, DefaultIsZeroAndStrayIndicesSelectX) {
  using T = TypeParam;
  using vec = typename api<T>::vec;
  const vec zero;
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(same(zero[i], T(0))) << i;

  vec v(1, 2, 3, 4);
  const vec& cv = v;
  const int indices[] = {0, 1, 2, 3, 4, -1, 100};
  const T want[] = {1, 2, 3, 4, 1, 1, 1};
  for (int n = 0; n < 7; ++n) {
    EXPECT_EQ(v[indices[n]], want[n]) << "index " << indices[n];
    EXPECT_EQ(&cv[indices[n]], &v[indices[n]]) << "index " << indices[n];
  }
  v[7] = 9;
  EXPECT_EQ(v.x, T(9));
  EXPECT_EQ(v.w, T(4));
}

TYPED_TEST(Vect4, ArithmeticIsPerComponent) {
  using T = TypeParam;
  using vec = typename api<T>::vec;
  const vec a(1, -3, 5, 7), b(0.5, 2, -1, 0.25);
  const vec sum = a + b, diff = a - b, scaled = a * T(-2);
  const T want_sum[] = {1.5, -1, 4, 7.25}, want_diff[] = {0.5, -5, 6, 6.75};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sum[i], want_sum[i]) << i;
    EXPECT_EQ(diff[i], want_diff[i]) << i;
    EXPECT_EQ(scaled[i], -2 * a[i]) << i;
  }
  // 5/3 and 7/3 differ from 5·(1/3) and 7·(1/3) in both precisions: true divisions.
  const vec thirds = a / T(3);
  EXPECT_TRUE(same(thirds.z, T(5) / T(3)));
  EXPECT_TRUE(same(thirds.w, T(7) / T(3)));

  const vec neg = -vec(0, 1, -2, -0.0);
  EXPECT_TRUE(same(neg.x, T(-0.0)));
  EXPECT_TRUE(same(neg.y, T(-1)));
  EXPECT_TRUE(same(neg.z, T(2)));
  EXPECT_TRUE(same(neg.w, T(0)));

  const vec by_zero = vec(0, 2, -3, 4) / T(0);
  EXPECT_TRUE(std::isnan(by_zero.x));
  EXPECT_TRUE(same(by_zero.y, std::numeric_limits<T>::infinity()));
  EXPECT_TRUE(same(by_zero.z, -std::numeric_limits<T>::infinity()));
}

TYPED_TEST(Vect4, DotNormNormalizeProject) {
  using T = TypeParam;
  using A = api<T>;
  using vec = typename A::vec;
  const vec v(1, 2, 3, 4);
  EXPECT_EQ(A::dot(v, v), T(30));
  EXPECT_TRUE(same(A::norm(v), std::sqrt(T(30))));
  // Summed in order ((x + y) + z) + w: 1 + 2^-p + 2^-p - 1 is 2^(1-p) only that way round.
  const T half_ulp = std::numeric_limits<T>::epsilon() / 2;
  EXPECT_TRUE(same(A::dot(vec(1, half_ulp, half_ulp, -1), vec(1, 1, 1, 1)), T(0)));
  EXPECT_TRUE(same(A::dot(vec(half_ulp, half_ulp, 1, -1), vec(1, 1, 1, 1)), 2 * half_ulp));

  const T big = std::sqrt(std::numeric_limits<T>::max());
  EXPECT_TRUE(same(A::norm(vec(0, 0, big, big)), std::numeric_limits<T>::infinity()));

  const T nan = std::numeric_limits<T>::quiet_NaN();
  struct Case {
    vec v;
    vec want;
  };
  const Case cases[] = {
      {vec(0, 0, 0, 2), vec(0, 0, 0, 1)},
      {vec(0, 0, 0, 0), vec(0, 0, 0, 0)},
      {vec(1, nan, 0, 0), vec(0, 0, 0, 0)},
      {vec(2, 2, 2, 2), vec(0.5, 0.5, 0.5, 0.5)},
  };
  for (const Case& c : cases) {
    const vec got = A::normalize(c.v);
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(same(got[i], c.want[i])) << "normalize (" << c.v.x << ", " << c.v.y << ", "
                                           << c.v.z << ", " << c.v.w << ") at " << i;
  }

  const vec onto_w = A::proj(v, vec(0, 0, 0, 2));
  const vec onto_zero = A::proj(v, vec());
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(same(onto_w[i], T(i == 3 ? 4 : 0))) << i;
    EXPECT_TRUE(same(onto_zero[i], T(0))) << i;
  }
}

TYPED_TEST(Mat4, StorageIsColumnMajor) {
  using T = TypeParam;
  using mat = typename api<T>::mat;
  EXPECT_TRUE(is_positive_zero_matrix<T>(mat()));
  mat m;
  m(0, 3) = 1;
  EXPECT_EQ(m[12], T(1));
  m.at(3, 0) = 2;
  EXPECT_EQ(m[3], T(2));
  EXPECT_EQ(&m(2, 1), &m[6]);
  EXPECT_EQ(&m.at(1, 2), &m[9]);
  const mat& cm = m;
  EXPECT_EQ(&cm(3, 3), &m[15]);
  EXPECT_EQ(&cm.at(0, 3), &m[12]);
}

TYPED_TEST(Mat4, WorkedExample) {
  using T = TypeParam;
  using vec = typename api<T>::vec;
  using mat = typename api<T>::mat;
  const mat identity = scaled_identity<T>(1);
  EXPECT_EQ(identity.det(), T(1));

  const mat m = mat_of_rows<T>({{2, 0, 0, 1}, {0, 4, 0, 0}, {0, 0, 5, 0}, {0, 0, 0, 8}});
  EXPECT_EQ(m.det(), T(320));
  const vec mv = m * vec(1, 1, 1, 1);
  EXPECT_EQ(mv.x, T(3));
  EXPECT_EQ(mv.y, T(4));
  EXPECT_EQ(mv.z, T(5));
  EXPECT_EQ(mv.w, T(8));

  const mat t = m.transpose();
  EXPECT_EQ(t[3], T(1));
  EXPECT_EQ(t[12], T(0));
  EXPECT_EQ(m[12], T(1)) << "transpose changed its operand";

  const mat inv = m.inverse();
  const T want[16] = {T(1) / 2, 0, 0,        0, 0,          T(1) / 4, 0, 0,
                      0,        0, T(1) / 5, 0, T(-1) / 16, 0,        0, T(1) / 8};
  for (int k = 0; k < 16; ++k)
    EXPECT_EQ(inv[k], want[k]) << k;
  const mat back = inv * m;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(back(i, j), T(i == j ? 1 : 0)) << i << "," << j;
  EXPECT_EQ(m(0, 3), T(1)) << "inverse changed its operand";

  const mat n = m * T(3);
  const mat sum = m + n, diff = m - n, thirds = n / T(3), neg = -m;
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(sum[k], 4 * m[k]) << k;
    EXPECT_EQ(diff[k], -2 * m[k]) << k;
    EXPECT_EQ(thirds[k], m[k]) << k;
    EXPECT_TRUE(same(neg[k], -m[k])) << k;
  }
  EXPECT_TRUE(same(neg[1], T(-0.0)));

  // Products start their sums at +0, so terms that are all −0 give +0.
  mat minus_one;
  for (int k = 0; k < 16; ++k)
    minus_one[k] = -1;
  EXPECT_TRUE(is_positive_zero_matrix<T>(minus_one * mat()));
  const vec mz = minus_one * vec();
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(same(mz[i], T(0))) << i;
}

// The determinant replays the listed 24-term order bit for bit; the signs here come from the
// permutations' parities, not from a copy of the formula.
TYPED_TEST(Mat4, DeterminantSumsTheTermsInTheListedOrder) {
  using T = TypeParam;
  using mat = typename api<T>::mat;
  const char* const order[24] = {"3210", "2310", "3120", "1320", "2130", "1230", "3201", "2301",
                                 "3021", "0321", "2031", "0231", "3102", "1302", "3012", "0312",
                                 "1032", "0132", "2103", "1203", "2013", "0213", "1023", "0123"};
  std::mt19937 gen(3);
  std::uniform_real_distribution<T> dist(-3, 3);
  for (int n = 0; n < 200; ++n) {
    mat m;
    for (int k = 0; k < 16; ++k)
      m[k] = dist(gen);
    T want = 0;
    for (int t = 0; t < 24; ++t) {
      int c[4], inversions = 0;
      for (int r = 0; r < 4; ++r)
        c[r] = order[t][r] - '0';
      for (int r = 0; r < 4; ++r)
        for (int q = r + 1; q < 4; ++q)
          inversions += c[r] > c[q];
      const T term = m(0, c[0]) * m(1, c[1]) * m(2, c[2]) * m(3, c[3]);
      if (t == 0)
        want = term;
      else
        want = inversions % 2 == 0 ? want + term : want - term;
    }
    EXPECT_TRUE(same(m.det(), want)) << "case " << n;
  }

  // The order made visible: the only nonzero terms are 3210 = 1 (first), 1320 = big (fourth)
  // and 1023 = −big (23rd). The exact determinant is 1, but 1 + big rounds to big first.
  const double big = std::ldexp(1.0, std::numeric_limits<T>::digits + 1);
  const mat cancel = mat_of_rows<T>({{0, big, 0, 1}, {1, 0, 1, 1}, {0, 1, 1, 0}, {1, 0, 0, 1}});
  EXPECT_TRUE(same(cancel.det(), T(0)));
}

TYPED_TEST(Mat4, MinverseToleranceIsAbsolute) {
  using T = TypeParam;
  using A = api<T>;
  using mat = typename A::mat;
  struct Case {
    double s;  // rounded to T
    bool inverted;
  };
  // In double 1e-15 squared is exactly the double nearest 1e-30, which is not greater. In
  // float, 1e-15 rounds up and its square widened to double lands above 1e-30; 9.9e-16 does not.
  const Case double_cases[] = {{1.1e-15, true}, {1e-15, false}, {9e-16, false}, {1e-3, true}};
  const Case float_cases[] = {{1.1e-15, true}, {1e-15, true}, {9.9e-16, false}, {1e-3, true}};
  const bool is_float = std::is_same<T, float>::value;
  const Case* cases = is_float ? float_cases : double_cases;
  for (int n = 0; n < 4; ++n) {
    const Case& c = cases[n];
    const T s = static_cast<T>(c.s);
    mat m = scaled_identity<T>(1);
    m(0, 0) = s;
    const mat r = A::invert(m);
    if (!c.inverted) {
      EXPECT_TRUE(is_positive_zero_matrix<T>(r)) << "s = " << c.s;
      continue;
    }
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_TRUE(same(r(i, j), i != j   ? T(0)
                                  : i == 0 ? T(1) / s
                                           : T(1)))
            << "s = " << c.s << " at " << i << "," << j;
  }

  // 1e-3·I: D = 1e-12 is inverted to about 1000·I; 1e-4·I (D = 1e-16) counts as singular.
  const mat thousand = A::invert(scaled_identity<T>(T(1e-3)));
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(thousand(i, i), 1000, 1000 * gamma_k<T>(8)) << i;
  EXPECT_TRUE(is_positive_zero_matrix<T>(A::invert(scaled_identity<T>(T(1e-4)))));
}

TYPED_TEST(Mat4, MinverseGivesTheZeroMatrixForSingularInput) {
  using T = TypeParam;
  using A = api<T>;
  using mat = typename A::mat;
  const double qnan = nan;
  const mat cases[] = {
      mat(),
      mat_of_rows<T>({{1, 2, 3, 4}, {5, 6, 7, 8}, {1, 2, 3, 4}, {0, 1, 0, 1}}),
      mat_of_rows<T>({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, qnan, 0}, {0, 0, 0, 1}}),
  };
  for (const mat& m : cases) {
    const mat before = m;
    EXPECT_TRUE(is_positive_zero_matrix<T>(A::invert(m)));
    EXPECT_TRUE(is_positive_zero_matrix<T>(m.inverse()));
    for (int k = 0; k < 16; ++k)
      EXPECT_TRUE(same(m[k], before[k])) << "operand changed at " << k;
  }

  // D overflows: every cofactor divided by +inf is zero although the matrix is regular. In
  // float the cofactors must stay finite, hence 1e12 there.
  const T huge = std::is_same<T, float>::value ? T(1e12) : T(1e100);
  const mat r = A::invert(scaled_identity<T>(huge));
  for (int k = 0; k < 16; ++k)
    EXPECT_EQ(r[k], T(0)) << k;
}

TYPED_TEST(Mat4, InverseOfAnIntegerMatrixWithPowerOfTwoDeterminantIsExact) {
  using T = TypeParam;
  using A = api<T>;
  using mat = typename A::mat;
  mat m = mat_of_rows<T>({{3, 3, 2, 2}, {1, -1, 1, -1}, {-2, 3, -3, 3}, {1, -1, -3, 3}});
  EXPECT_EQ(m.det(), T(16));
  const mat want = mat_of_rows<T>({{0, 3, 1, 0},
                                   {0, 9.0 / 4, 1, -1.0 / 4},
                                   {1.0 / 4, -61.0 / 16, -3.0 / 2, 1.0 / 16},
                                   {1.0 / 4, -65.0 / 16, -3.0 / 2, 5.0 / 16}});
  const mat via_method = m.inverse();
  // Sixteen true divisions: −5/3 differs from −5·(1/3) in both precisions.
  const mat thirds =
      A::invert(mat_of_rows<T>({{3, 5, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}));
  EXPECT_TRUE(same(thirds(0, 1), T(-5) / T(3)));
  m = A::invert(m);  // by value, so the result may replace its operand
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(m[k], want[k]) << k;
    EXPECT_TRUE(same(via_method[k], m[k])) << k;
  }
}

// The inverse as the documentation states it, written out plainly: the determinant over the
// listed column permutations, each product in row order and the terms summed left to right;
// the tolerance test; then each cofactor as the rule of Sarrus on the 3x3 matrix left without
// its row and column, whose first two rows trade places at an odd position for the sign.
template <class T>
typename api<T>::mat reference_minverse(const typename api<T>::mat& m, T* det) {
  static const char* const permutations[24] = {"3210", "2310", "3120", "1320", "2130", "1230",
                                               "3201", "2301", "3021", "0321", "2031", "0231",
                                               "3102", "1302", "3012", "0312", "1032", "0132",
                                               "2103", "1203", "2013", "0213", "1023", "0123"};
  T d = 0;
  for (int t = 0; t < 24; ++t) {
    int c[4], inversions = 0;
    for (int k = 0; k < 4; ++k)
      c[k] = permutations[t][k] - '0';
    for (int a = 0; a < 4; ++a)
      for (int b = a + 1; b < 4; ++b)
        inversions += c[a] > c[b];
    const T p = m(0, c[0]) * m(1, c[1]) * m(2, c[2]) * m(3, c[3]);
    const bool even = inversions % 2 == 0;
    d = t == 0 ? (even ? p : -p) : (even ? d + p : d - p);
  }
  *det = d;
  typename api<T>::mat r;
  if (!(static_cast<double>(d * d) > 1e-30)) return r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const int row = j, col = i;  // element (i, j) is the cofactor at (j, i) over D
      T b[3][3];
      for (int p = 0, q = 0; p < 4; ++p) {
        if (p == row) continue;
        for (int u = 0, v = 0; u < 4; ++u)
          if (u != col) b[q][v++] = m(p, u);
        ++q;
      }
      if ((row + col) % 2 != 0)
        for (int v = 0; v < 3; ++v)
          std::swap(b[0][v], b[1][v]);
      const T cofactor = b[0][0] * b[1][1] * b[2][2] + b[0][1] * b[1][2] * b[2][0] +
                         b[0][2] * b[1][0] * b[2][1] - b[0][0] * b[1][2] * b[2][1] -
                         b[0][1] * b[1][0] * b[2][2] - b[0][2] * b[1][1] * b[2][0];
      r(i, j) = cofactor / d;
    }
  return r;
}

// Random matrices of one family; the draw for each element may depend on its position.
template <class T>
std::vector<typename api<T>::mat> matrix_family(int family, int count, unsigned seed) {
  using L = std::numeric_limits<T>;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> unit(-1, 1);
  std::uniform_int_distribution<int> small(-4, 4);
  std::uniform_int_distribution<int> wide(-L::max_exponent / 8, L::max_exponent / 8);
  std::uniform_int_distribution<int> decade(-20, -1);
  std::bernoulli_distribution coin(0.5), sparse(0.6), special(0.08);
  const T specials[] = {L::quiet_NaN(), L::infinity(), -L::infinity(),  L::max(),
                        -L::max(),      L::min(),      L::denorm_min(), -L::denorm_min(),
                        T(0),           -T(0),         L::max() / 16,   T(1)};
  std::uniform_int_distribution<int> pick(0, sizeof(specials) / sizeof(specials[0]) - 1);
  std::vector<typename api<T>::mat> out(count);
  for (auto& m : out) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        T& e = m(i, j);
        switch (family) {
          case 0:
            e = unit(gen);
            break;
          case 1:
            e = T(small(gen));
            break;
          case 2:
            e = std::ldexp(unit(gen), wide(gen));
            break;
          case 3:
            e = sparse(gen) ? (coin(gen) ? T(0) : -T(0)) : 2 * unit(gen);
            break;
          case 5:
            e = i == j ? (coin(gen) ? 1 : -1) * (5 + 3 * unit(gen)) : unit(gen) / 8;
            break;
          case 6:
            e = special(gen) ? specials[pick(gen)] : unit(gen);
            break;
          default:
            e = unit(gen);
            break;
        }
      }
    if (family == 4) {
      // Quarters keep every product and sum exact, so row 3 = row 0 − row 1 is exactly singular;
      // a gap added to it spans the tolerance and beyond.
      const T gap = static_cast<T>(std::pow(10.0, decade(gen)));
      const bool exact = coin(gen);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
          m(i, j) = T(small(gen)) / 4;
      for (int j = 0; j < 4; ++j)
        m(3, j) = m(0, j) - m(1, j) + (exact ? T(0) : gap * unit(gen));
    }
  }
  return out;
}

// NaN bits are left out: which NaN operand an addition passes on is the compiler's choice.
template <class T>
bool same_bits_or_nan(T a, T b) {
  return std::isnan(a) ? std::isnan(b) : bits(a) == bits(b);
}

TYPED_TEST(Mat4, MinverseMatchesTheWrittenFormulaBitForBit) {
  using T = TypeParam;
  using A = api<T>;
  using mat = typename A::mat;
  // Each family must reach both sides of the tolerance test often enough to mean something.
  struct Family {
    const char* name;
    int min_regular, min_singular;
  };
  const Family families[] = {
      {"uniform", 300, 0},
      {"small integers", 300, 3},
      {"wide exponents", 300, 0},
      {"sparse ±0", 60, 150},
      {"near-singular", 40, 150},
      {"diagonal-heavy", 300, 0},
      {"NaN, inf, huge, subnormal", 150, 50},
  };
  const int count = 400;
  for (int f = 0; f < 7; ++f) {
    SCOPED_TRACE(families[f].name);
    int regular = 0;
    bool reported = false;  // the first mismatch of a family tells enough
    for (const mat& m : matrix_family<T>(f, count, 100 + f)) {
      T want_det;
      const mat want = reference_minverse<T>(m, &want_det);
      const mat got = A::invert(m), via_method = m.inverse();
      regular += static_cast<double>(want_det * want_det) > 1e-30;
      bool equal = same_bits_or_nan(m.det(), want_det);
      for (int k = 0; k < 16; ++k)
        equal =
            equal && same_bits_or_nan(got[k], want[k]) && same_bits_or_nan(via_method[k], want[k]);
      if (equal || reported) continue;
      reported = true;
      ::testing::Message msg;
      msg << std::hexfloat << "matrix (row-major):";
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
          msg << (j == 0 ? "\n  " : " ") << m(i, j);
      msg << "\ndet " << m.det() << ", written formula " << want_det;
      for (int k = 0; k < 16; ++k)
        if (!same_bits_or_nan(got[k], want[k]) || !same_bits_or_nan(via_method[k], want[k]))
          msg << "\n  element " << k << ": " << got[k] << " (method " << via_method[k]
              << "), written formula " << want[k];
      ADD_FAILURE() << msg;
    }
    EXPECT_GE(regular, families[f].min_regular);
    EXPECT_GE(count - regular, families[f].min_singular);
  }
}

template <class R>
R permanent3(R a00, R a01, R a02, R a10, R a11, R a12, R a20, R a21, R a22) {
  return a00 * a11 * a22 + a01 * a12 * a20 + a02 * a10 * a21 + a00 * a12 * a21 + a01 * a10 * a22 +
         a02 * a11 * a20;
}

// Sum of |terms| of the 3x3 minor without row r and column c: the scale of the cofactor's
// rounding error.
template <class R>
R minor_permanent(const Eigen::Matrix<R, 4, 4>& a, int r, int c) {
  int rows[3], cols[3];
  for (int k = 0, n = 0; k < 4; ++k)
    if (k != r) rows[n++] = k;
  for (int k = 0, n = 0; k < 4; ++k)
    if (k != c) cols[n++] = k;
  const auto e = [&](int i, int j) { return std::fabs(a(rows[i], cols[j])); };
  return permanent3(e(0, 0), e(0, 1), e(0, 2), e(1, 0), e(1, 1), e(1, 2), e(2, 0), e(2, 1),
                    e(2, 2));
}

template <class R>
R permanent4(const Eigen::Matrix<R, 4, 4>& a) {
  R sum = 0;
  for (int c = 0; c < 4; ++c)
    sum += std::fabs(a(3, c)) * minor_permanent(a, 3, c);
  return sum;
}

// Forward-error budgets in the precision T. det: 24 products of four (3 roundings) summed
// recursively (23), within gamma(26)·perm|M|. A cofactor: six products of three summed,
// gamma(7)·perm|minor|. An element X = C/D: |dX| <= (u|C| + |dC|(1+u) + |X||dD|)/(|D| − |dD|).
template <class T, class R>
struct budget4 {
  const Eigen::Matrix<R, 4, 4>& m;
  Eigen::Matrix<R, 4, 4> inv;
  R det, det_error;

  explicit budget4(const Eigen::Matrix<R, 4, 4>& a) : m(a), inv(a.inverse()), det(a.determinant()) {
    det_error = gamma_k<T>(26) * permanent4(a);
  }
  double determinant() const { return double(det_error); }
  double inverse(int i, int j) const {
    const R u = std::numeric_limits<T>::epsilon() / 2;
    const R cofactor_error = gamma_k<T>(7) * minor_permanent(m, j, i);
    const R x = std::fabs(inv(i, j));
    return double((u * x * std::fabs(det) + cofactor_error * (1 + u) + x * det_error) /
                  (std::fabs(det) - det_error));
  }
};

template <class T>
std::vector<typename api<T>::mat> well_conditioned(int count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> dist(-1, 1);
  std::uniform_int_distribution<int> exponent(-3, 3);
  std::bernoulli_distribution flip(0.5);
  std::vector<typename api<T>::mat> out(count);
  for (auto& m : out) {
    const T scale = std::ldexp(T(1), exponent(gen));
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        m(i, j) = dist(gen) * scale;
    // A dominant diagonal of random sign keeps the condition modest.
    for (int i = 0; i < 4; ++i)
      m(i, i) = m(i, i) + (flip(gen) ? 4 : -4) * scale;
  }
  return out;
}

template <class T, class R>
Eigen::Matrix<R, 4, 4> to_eigen(const typename api<T>::mat& m) {
  Eigen::Matrix<R, 4, 4> e;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      e(i, j) = m(i, j);
  return e;
}

// Eigen evaluates in a wider type, whose own error is below 1/2000 of these budgets; the
// slack of 1.001 covers it.
TYPED_TEST(Mat4, AgreesWithEigenOnRandomMatrices) {
  using T = TypeParam;
  using A = api<T>;
  using R = typename A::reference;
  using mat = typename A::mat;
  const double slack = 1.001;
  const std::vector<mat> ms = well_conditioned<T>(301, 17);
  for (std::size_t n = 0; n + 1 < ms.size(); ++n) {
    const mat& m = ms[n];
    const mat& o = ms[n + 1];
    const Eigen::Matrix<R, 4, 4> em = to_eigen<T, R>(m), eo = to_eigen<T, R>(o);
    const budget4<T, R> b(em);
    EXPECT_NEAR(m.det(), double(b.det), slack * b.determinant()) << "case " << n;

    const mat inv = m.inverse();
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(inv(i, j), double(b.inv(i, j)), slack * b.inverse(i, j))
            << "case " << n << ", inverse at " << i << "," << j;

    const mat mo = m * o;
    const Eigen::Matrix<R, 4, 4> emo = em * eo;
    const Eigen::Matrix<R, 4, 4> abs_product = em.cwiseAbs() * eo.cwiseAbs();
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(mo(i, j), double(emo(i, j)), slack * gamma_k<T>(4) * double(abs_product(i, j)))
            << "case " << n << ", product at " << i << "," << j;

    const typename A::vec v(o[0], o[1], o[2], o[3]);
    const Eigen::Matrix<R, 4, 1> ev(v.x, v.y, v.z, v.w);
    const typename A::vec mv = m * v;
    const Eigen::Matrix<R, 4, 1> emv = em * ev, abs_mv = em.cwiseAbs() * ev.cwiseAbs();
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(mv[i], double(emv(i)), slack * gamma_k<T>(4) * double(abs_mv(i)))
          << "case " << n << ", M·v at " << i;
  }
}

template <class T>
struct Operands {
  typename api<T>::vec a, b;
  typename api<T>::mat m, n;
  T s;
};

// Everything the device test compares; the first group involves no multiply-add.
template <class T>
struct Results {
  using vec = typename api<T>::vec;
  using mat = typename api<T>::mat;
  vec sum, diff, scaled, divided, negated;
  T stray_index;
  mat msum, mdiff, mscaled, mdivided, mnegated, mtransposed;
  T dot, norm, det;
  vec normalized, projected, mv;
  mat mn, inverse;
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
  r.stray_index = in.b[4];
  r.msum = in.m + in.n;
  r.mdiff = in.m - in.n;
  r.mscaled = in.m * in.s;
  r.mdivided = in.m / in.s;
  r.mnegated = -in.m;
  r.mtransposed = in.m.transpose();
  r.dot = A::dot(in.a, in.b);
  r.norm = A::norm(in.a);
  r.det = in.m.det();
  r.normalized = A::normalize(in.a);
  r.projected = A::proj(in.a, in.b);
  r.mv = in.m * in.a;
  r.mn = in.m * in.n;
  r.inverse = in.m.inverse();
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
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(same_on_device(dev[i], host[i])) << what << "[" << i << "], case " << n;
}
template <class T>
void expect_exact(const typename api<T>::mat& dev, const typename api<T>::mat& host,
                  const char* what, int n) {
  for (int k = 0; k < 16; ++k)
    EXPECT_TRUE(same_on_device(dev[k], host[k])) << what << "[" << k << "], case " << n;
}

// Device results against the host's. Where the device may fuse a product into the following
// addition, each side is within the forward-error budget of the exact value, so the two differ
// by at most twice that budget. The first cases sit on the tolerance threshold, where every
// product involves a zero or a one and nothing can round: there the inverse must match exactly.
TYPED_TEST(Mat4, DeviceAgreesWithHost) {
  RAVUZAV_REQUIRE_DEVICE();
  using T = TypeParam;
  using A = api<T>;
  using R = typename A::reference;
  using vec = typename A::vec;
  using mat = typename A::mat;
  const int count = 400;
  const std::vector<mat> ms = well_conditioned<T>(2 * count, 29);
  std::mt19937 gen(5);
  std::uniform_real_distribution<T> dist(-4, 4);
  std::vector<Operands<T>> in(count);
  for (int n = 0; n < count; ++n) {
    in[n].a = vec(dist(gen), dist(gen), dist(gen), dist(gen));
    in[n].b = vec(dist(gen), dist(gen), dist(gen), dist(gen));
    in[n].m = ms[2 * n];
    in[n].n = ms[2 * n + 1];
    in[n].s = dist(gen);
  }
  const double thresholds[] = {1.1e-15, 1e-15, 9.9e-16, 9e-16, 0};
  const int nthreshold = 5;
  for (int n = 0; n < nthreshold; ++n) {
    in[n].m = scaled_identity<T>(1);
    in[n].m(0, 0) = static_cast<T>(thresholds[n]);
  }

  Operands<T>* din = nullptr;
  Results<T>* dout = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&din), count * sizeof(Operands<T>)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dout), count * sizeof(Results<T>)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(din, in.data(), count * sizeof(Operands<T>), cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_TRUE(test::launched(evaluate_kf<T>, test::blocks_for(count, test::batch_threads),
                             test::batch_threads, din, dout, count));
  std::vector<Results<T>> dev(count);
  ASSERT_EQ(cudaMemcpy(dev.data(), dout, count * sizeof(Results<T>), cudaMemcpyDeviceToHost),
            cudaSuccess);
  cudaFree(din);
  cudaFree(dout);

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

    double dot_spread = 0;
    for (int i = 0; i < 4; ++i)
      dot_spread += std::fabs(double(o.a[i]) * o.b[i]);
    EXPECT_NEAR(d.dot, h.dot, 2 * gamma_k<T>(4) * dot_spread) << "case " << n;
    // The sum of squares is within gamma(4); the square root halves that and adds u.
    EXPECT_NEAR(d.norm, h.norm, 2 * gamma_k<T>(3) * h.norm) << "case " << n;
    const vec un = A::normalize(o.b);
    double proj_spread = 0;
    for (int i = 0; i < 4; ++i)
      proj_spread += std::fabs(double(o.a[i]) * un[i]);
    const Eigen::Matrix<R, 4, 4> em = to_eigen<T, R>(o.m);
    const Eigen::Matrix<R, 4, 1> abs_mv =
        em.cwiseAbs() * Eigen::Matrix<R, 4, 1>(o.a.x, o.a.y, o.a.z, o.a.w).cwiseAbs();
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(d.normalized[i], h.normalized[i], 2 * gamma_k<T>(4) * std::fabs(h.normalized[i]))
          << "case " << n;
      // normalize(b) is within gamma(4) per component, the dot product with it adds gamma(4)
      // of sum |a_k u_k|, the final product u: gamma(10) of |u_i| · sum |a_k u_k| covers it.
      EXPECT_NEAR(d.projected[i], h.projected[i],
                  2 * gamma_k<T>(10) * std::fabs(un[i]) * proj_spread)
          << "case " << n;
      EXPECT_NEAR(d.mv[i], h.mv[i], 2 * gamma_k<T>(4) * double(abs_mv(i))) << "case " << n;
    }

    if (n < nthreshold) {
      EXPECT_TRUE(same_on_device(d.det, h.det)) << "threshold case " << n;
      expect_exact<T>(d.inverse, h.inverse, "inverse at the threshold", n);
      continue;
    }
    const budget4<T, R> b(em);
    EXPECT_NEAR(d.det, h.det, 2 * b.determinant()) << "case " << n;
    const Eigen::Matrix<R, 4, 4> abs_mn = em.cwiseAbs() * to_eigen<T, R>(o.n).cwiseAbs();
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        EXPECT_NEAR(d.mn(i, j), h.mn(i, j), 2 * gamma_k<T>(4) * double(abs_mn(i, j)))
            << "case " << n;
        EXPECT_NEAR(d.inverse(i, j), h.inverse(i, j), 2 * b.inverse(i, j)) << "case " << n;
      }
  }
}

}  // namespace

// Every member compiled for host and device, whether or not a test above calls it.
template struct basic_cuvect4<double>;
template struct basic_cumat4<double>;
template struct basic_cuvect4<float>;
template struct basic_cumat4<float>;

}  // namespace ravuzav
