#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ravuzav/kelcumath.hpp"
#include "support/support.hpp"

namespace {

using ravuzav::pi;

namespace test = ravuzav::test;
using test::bits;

double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

const double two_pi = from_bits(0x401921FB54442D19);
const double half_pi = from_bits(0x3FF921FB54442D19);
const double nearest_half_pi = from_bits(0x3FF921FB54442D18);  // acos(0)

template <class T>
struct floating : ::testing::Test {
  static T nan() { return std::numeric_limits<T>::quiet_NaN(); }
  static T inf() { return std::numeric_limits<T>::infinity(); }
};
using floating_types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(floating, floating_types);

// The library's absolute value of each precision: dabs for double, its own fabs for float.
double library_abs(double x) {
  return ravuzav::dabs(x);
}
float library_abs(float x) {
  return ravuzav::fabs(x);
}

TYPED_TEST(floating, AbsFlipsOnlyNegativeValuesAndKeepsMinusZeroAndNaN) {
  using T = TypeParam;
  const T negative_nan = -TestFixture::nan();
  struct Case {
    T x, expected;
  };
  const Case cases[] = {
      {T(-1.5), T(1.5)},
      {T(2), T(2)},
      {T(+0.0), T(+0.0)},
      {T(-0.0), T(-0.0)},  // -0 < 0 is false
      {-TestFixture::inf(), TestFixture::inf()},
      {TestFixture::nan(), TestFixture::nan()},
      {negative_nan, negative_nan},  // the sign bit of a NaN survives, unlike std::fabs
  };
  for (const Case& c : cases)
    EXPECT_EQ(bits(library_abs(c.x)), bits(c.expected)) << "x = " << c.x;
}

TYPED_TEST(floating, ModAddsTheDivisorOnceToANegativeRemainder) {
  using T = TypeParam;
  const T nan = TestFixture::nan(), inf = TestFixture::inf();
  struct Case {
    T x, n, expected;
  };
  const Case cases[] = {
      {T(-0.5), T(2), T(1.5)},  {T(7), T(3), T(1)},  {T(-1), T(3), T(2)},
      {T(-1), T(-3), T(-4)},    {T(1), T(-3), T(1)}, {T(5.5), T(2), T(1.5)},
      {T(-3), T(3), T(-0.0)},  // fmod keeps the sign of x, and -0 is not below 0
      {T(-0.0), T(3), T(-0.0)}, {T(1), T(0), nan},   {inf, T(3), nan},
      {T(5), inf, T(5)},        {T(-5), inf, inf},   {T(-5), -inf, -inf},
      {nan, T(2), nan},
  };
  for (const Case& c : cases) {
    const T r = ravuzav::mod(c.x, c.n);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(r)) << "mod(" << c.x << ", " << c.n << ") = " << r;
    else
      EXPECT_EQ(bits(r), bits(c.expected)) << "mod(" << c.x << ", " << c.n << ") = " << r;
  }
}

TYPED_TEST(floating, MinAndMaxIgnoreOneNaNAndBreakTiesByPosition) {
  using T = TypeParam;
  const T nan = TestFixture::nan(), inf = TestFixture::inf();
  struct Case {
    T a, b, min, max;
  };
  const Case cases[] = {
      {nan, T(2), T(2), T(2)},
      {T(2), nan, T(2), T(2)},
      {T(+0.0), T(-0.0), T(+0.0), T(-0.0)},
      {T(-0.0), T(+0.0), T(-0.0), T(+0.0)},
      {T(1), T(1), T(1), T(1)},
      {T(3), T(-2), T(-2), T(3)},
      {-inf, inf, -inf, inf},
      {nan, nan, nan, nan},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(ravuzav::min(c.a, c.b)), bits(c.min)) << "min(" << c.a << ", " << c.b << ")";
    EXPECT_EQ(bits(ravuzav::max(c.a, c.b)), bits(c.max)) << "max(" << c.a << ", " << c.b << ")";
  }
}

template <class T>
struct integer : ::testing::Test {
  static constexpr T lowest = std::numeric_limits<T>::min();
  static constexpr T highest = std::numeric_limits<T>::max();
};
using integer_types = ::testing::Types<std::int32_t, std::int64_t>;
TYPED_TEST_SUITE(integer, integer_types);

TYPED_TEST(integer, ModAddsTheDivisorOnceToANegativeRemainder) {
  using T = TypeParam;
  const T lo = TestFixture::lowest, hi = TestFixture::highest;
  struct Case {
    T x, n, expected;
  };
  const Case cases[] = {
      {-1, 3, 2},
      {-3, 3, 0},
      {7, 3, 1},
      {-1, -3, -4},
      {1, -3, 1},
      {0, -3, 0},
      // Outside the usual domain, with the results chosen for them: x itself for n = 0 (so
      // truediv(x, 0) * 0 + mod(x, 0) == x), 0 for n = -1 ...
      {5, 0, 5},
      {-5, 0, -5},
      {lo, 0, lo},
      {lo, -1, 0},
      {hi, -1, 0},
      // ... and r + n wrapping when a negative remainder meets a negative divisor near the end.
      {lo + 1, lo, 1},
      {-1, lo, hi},
      {lo, lo, 0},
      {lo, 2, 0},
      {hi, lo, hi},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ravuzav::mod(c.x, c.n), c.expected) << "mod(" << c.x << ", " << c.n << ")";
}

TYPED_TEST(integer, TruedivRoundsDownAndGoesOneBelowForExactOppositeSignQuotients) {
  using T = TypeParam;
  const T lo = TestFixture::lowest, hi = TestFixture::highest;
  struct Case {
    T a, b, expected;
  };
  const Case cases[] = {
      {7, 2, 3},
      {-7, 2, -4},
      {-7, 3, -3},
      {-6, 3, -3},
      {-1, 3, -1},
      {6, -3, -3},
      {0, -3, -1},
      {-6, -3, 2},
      {-7, -2, 3},
      {7, -2, -4},
      {0, 3, 0},
      {5, 0, 0},
      {lo, 0, 0},
      // Magnitudes are divided unsigned, so the most negative value is an ordinary operand;
      // only the two quotients that do not fit wrap: -(2^(w-1)) - 1 and +2^(w-1).
      {lo, 2, lo / 2 - 1},
      {lo, lo, 1},
      {hi, lo, -1},
      {0, lo, -1},
      {lo, hi, -2},
      {lo, 1, hi},
      {lo, -1, lo},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ravuzav::truediv(c.a, c.b), c.expected) << "truediv(" << c.a << ", " << c.b << ")";
}

TEST(Truediv, SixtyFourBitFormKeepsTheFullQuotient) {
  EXPECT_EQ(ravuzav::truediv(std::int64_t{10000000000}, std::int64_t{1}), 10000000000);
  EXPECT_EQ(ravuzav::truediv(std::int64_t{-10000000000}, std::int64_t{3}), -3333333334);
}

// Distance in units of the last place between two finite doubles of the same sign.
std::int64_t ulps(double a, double b) {
  const auto ia = static_cast<std::int64_t>(bits(a)), ib = static_cast<std::int64_t>(bits(b));
  return ia > ib ? ia - ib : ib - ia;
}

TEST(Arg, SectorsBoundariesAndDegenerateInputs) {
  struct Case {
    double x, y;
    double expected;
    int max_ulps;  // 0: exact bit pattern
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1, 0, 0, 0},
      {0, 0, 0, 0},
      {nan, 1, 0, 0},
      {1e-200, 1e-200, 0, 0},      // the sum of squares underflows
      {-1, 0, pi, 0},              // left sector: pi - asin(0)
      {-1, -0.0, pi, 0},           // pi - asin(-0)
      {1, -0.0, -0.0, 0},          // asin(-0) = -0 is not below 0, so nothing is added
      {0, 1, nearest_half_pi, 0},  // upper sector, acos(0): one unit below half of pi
      {1, -1e-300, two_pi, 0},     // just below the x axis: -1e-300 + 2pi rounds to 2pi
      {5, 0, 0, 0},
      {std::numeric_limits<double>::infinity(), 0, 0, 0},
      // Boundaries take the first sector whose test holds.
      {1, 1, M_PI / 4, 2},        // x >= y, y >= -x: right
      {-1, 1, 3 * M_PI / 4, 2},   // upper
      {-1, -1, 5 * M_PI / 4, 2},  // left
      {1, -1, 7 * M_PI / 4, 2},   // right, then 2pi added
      {0, -1, 3 * M_PI / 2, 2},   // lower
      {3, -4, 2 * M_PI - std::acos(0.6), 2},
      {-3, 4, M_PI - std::atan(4.0 / 3.0), 2},
  };
  for (const Case& c : cases) {
    const double a = ravuzav::arg(c.x, c.y);
    if (c.max_ulps == 0)
      EXPECT_EQ(bits(a), bits(c.expected)) << "arg(" << c.x << ", " << c.y << ") = " << a;
    else
      EXPECT_LE(ulps(a, c.expected), c.max_ulps) << "arg(" << c.x << ", " << c.y << ") = " << a;
  }
}

TEST(Arg, StaysInsideTheTurnAllAroundTheCircle) {
  for (int k = 0; k < 3600; ++k) {
    const double t = k * (2 * M_PI / 3600);
    const double a = ravuzav::arg(std::cos(t), std::sin(t));
    ASSERT_GE(a, 0.0) << "k = " << k;
    ASSERT_LT(a, two_pi) << "k = " << k;
    // Near t = 0 and t = 2pi both ends are correct angles for the same point.
    const double d = std::fabs(a - t);
    ASSERT_LT(std::fmin(d, 2 * M_PI - d), 1e-14) << "k = " << k;
  }
}

TEST(GetAzel, AxisOriginAndGeneralPoints) {
  struct Case {
    double x, y, z;
    double az, el;
    bool exact;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0, 0, 0, 0, 0, true},
      {nan, 1, 1, 0, 0, true},
      {0, 0, 5, 0, half_pi, true},
      {0, 0, -5, 0, -half_pi, true},
      {0, 0, std::numeric_limits<double>::infinity(), 0, half_pi, true},
      {1, 0, 0, 0, 0, true},
      {-1, 0, 0, pi, 0, true},
      {1, 1, std::sqrt(2.0), M_PI / 4, M_PI / 4, false},
      {0, -2, -2, 3 * M_PI / 2, -M_PI / 4, false},
  };
  for (const Case& c : cases) {
    double az = -7, el = -7;
    ravuzav::get_azel(c.x, c.y, c.z, &az, &el);
    if (c.exact) {
      EXPECT_EQ(bits(az), bits(c.az)) << c.x << ", " << c.y << ", " << c.z;
      EXPECT_EQ(bits(el), bits(c.el)) << c.x << ", " << c.y << ", " << c.z;
    } else {
      EXPECT_LE(ulps(az, c.az), 2) << c.x << ", " << c.y << ", " << c.z << ": az " << az;
      EXPECT_LE(ulps(el, c.el), 2) << c.x << ", " << c.y << ", " << c.z << ": el " << el;
    }
  }
}

TEST(GetAzel, WritesAzimuthBeforeElevation) {
  // With both results at one address, the elevation is what remains.
  double v = 0;
  ravuzav::get_azel(0, 1, 1, &v, &v);
  EXPECT_DOUBLE_EQ(v, M_PI / 4);
  ravuzav::get_azel(0, 0, 5, &v, &v);
  EXPECT_EQ(bits(v), bits(half_pi));
}

TEST(Kelcumath, SelftestPrintsPi) {
  const std::string out = ravuzav::test::capture_stdout(ravuzav::test_kelcumath1);
  ASSERT_EQ(ravuzav::test::lines(out), std::vector<std::string>{"pi = 3.1415926535897936"});
  EXPECT_EQ(out.back(), '\n');
}

struct point {
  double x, y, z;
};
struct scalar_results {
  double arg, az, el, mod, min, max;
  float fmod, fabs;
  std::int32_t mod32, div32;
  std::int64_t mod64, div64;
};

__global__ void kelcumath_batch_kf(const point* p, scalar_results* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    const point q = p[i];
    scalar_results r;
    r.arg = ravuzav::arg(q.x, q.y);
    ravuzav::get_azel(q.x, q.y, q.z, &r.az, &r.el);
    r.mod = ravuzav::mod(q.x, q.z);
    r.min = ravuzav::min(q.x, q.y);
    r.max = ravuzav::max(q.x, q.y);
    r.fmod = ravuzav::mod(static_cast<float>(q.x), static_cast<float>(q.z));
    r.fabs = ravuzav::fabs(static_cast<float>(q.y));
    const auto ix = static_cast<std::int32_t>(q.x * 1000), iz = static_cast<std::int32_t>(q.z * 10);
    r.mod32 = ravuzav::mod(ix, iz);
    r.div32 = ravuzav::truediv(ix, iz);
    r.mod64 = ravuzav::mod(std::int64_t{ix} * 100000, std::int64_t{iz});
    r.div64 = ravuzav::truediv(std::int64_t{ix} * 100000, std::int64_t{iz});
    out[i] = r;
  }
}

TEST(Kelcumath, DeviceAgreesWithHost) {
  RAVUZAV_REQUIRE_DEVICE();
  std::vector<point> pts;
  for (int i = -12; i <= 12; ++i)
    for (int j = -12; j <= 12; ++j)
      pts.push_back({i * 0.37, j * 0.29, (i + j) * 0.21 - 0.5});
  pts.push_back({0, 0, 0});
  pts.push_back({0, 0, 2});
  const int n = static_cast<int>(pts.size());

  point* dp = nullptr;
  scalar_results* dr = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dp), n * sizeof(point)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dr), n * sizeof(scalar_results)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dp, pts.data(), n * sizeof(point), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(test::launched(kelcumath_batch_kf, 1, test::kernel_threads, dp, dr, n));
  std::vector<scalar_results> dev(n);
  ASSERT_EQ(cudaMemcpy(dev.data(), dr, n * sizeof(scalar_results), cudaMemcpyDeviceToHost),
            cudaSuccess);
  cudaFree(dp);
  cudaFree(dr);

  for (int i = 0; i < n; ++i) {
    const point q = pts[i];
    double az, el;
    ravuzav::get_azel(q.x, q.y, q.z, &az, &el);
    // On the host backend the kernel runs this very code, so the results agree bit for bit;
    // the tolerance is for a GPU. A fused x*x + y*y is within one rounding of the host's sum, so r
    // moves by at most about one ulp; asin/acos see ratios |u| <= 1/sqrt(2) (slope <= sqrt(2)) and
    // the device's asin, acos and atan add up to 2 ulps each: 4 ulps of 2pi covers the angles. The
    // integer routines, min, max, fabs and fmod are exact on both sides, up to NaN bits.
    const double angle_tol = 4 * DBL_EPSILON * two_pi;
    EXPECT_NEAR(dev[i].arg, ravuzav::arg(q.x, q.y), angle_tol) << i;
    EXPECT_NEAR(dev[i].az, az, angle_tol) << i;
    EXPECT_NEAR(dev[i].el, el, angle_tol) << i;
    EXPECT_TRUE(test::same_on_device(dev[i].mod, ravuzav::mod(q.x, q.z))) << i;
    EXPECT_TRUE(test::same_on_device(dev[i].min, ravuzav::min(q.x, q.y))) << i;
    EXPECT_TRUE(test::same_on_device(dev[i].max, ravuzav::max(q.x, q.y))) << i;
    EXPECT_TRUE(test::same_on_device(
        dev[i].fmod, ravuzav::mod(static_cast<float>(q.x), static_cast<float>(q.z))))
        << i;
    EXPECT_TRUE(test::same_on_device(dev[i].fabs, ravuzav::fabs(static_cast<float>(q.y)))) << i;
    const auto ix = static_cast<std::int32_t>(q.x * 1000), iz = static_cast<std::int32_t>(q.z * 10);
    EXPECT_EQ(dev[i].mod32, ravuzav::mod(ix, iz)) << i;
    EXPECT_EQ(dev[i].div32, ravuzav::truediv(ix, iz)) << i;
    EXPECT_EQ(dev[i].mod64, ravuzav::mod(std::int64_t{ix} * 100000, std::int64_t{iz})) << i;
    EXPECT_EQ(dev[i].div64, ravuzav::truediv(std::int64_t{ix} * 100000, std::int64_t{iz})) << i;
  }
}

}  // namespace
