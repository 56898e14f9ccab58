// cucomp128 and cucomp64 are one template, so every behaviour is tested once over both widths;
// the cases that depend on the width (overflow thresholds, self-test lines) are spelled per type.

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ravuzav/kelcu_comp128.hpp"
#include "ravuzav/kelcu_comp64.hpp"
#include "support/support.hpp"

namespace {

using ravuzav::cmp::cucomp128;
using ravuzav::cmp::cucomp64;

using ravuzav::test::bits;

// Bit-equal, except that any NaN matches any NaN: no result here depends on a NaN payload or sign.
template <class T>
bool same(T a, T b) {
  return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

template <class T>
std::string show(T re, T im) {
  std::ostringstream s;
  s.precision(std::numeric_limits<T>::max_digits10);
  s << "(" << re << ", " << im << ")";
  return s.str();
}
template <class T>
std::string show(ravuzav::cmp::cucomp<T> z) {
  return show(z.re, z.im);
}

template <class C>
C make(double re, double im);
template <>
cucomp128 make<cucomp128>(double re, double im) {
  return ravuzav::cmp::dtocomp(re, im);
}
template <>
cucomp64 make<cucomp64>(double re, double im) {
  return ravuzav::cmp::dtocomp64(static_cast<float>(re), static_cast<float>(im));
}

template <class C>
struct complex_test : ::testing::Test {
  using T = decltype(C::re);
  static constexpr T eps = std::numeric_limits<T>::epsilon();
  static constexpr T inf = std::numeric_limits<T>::infinity();
  static constexpr T nan = std::numeric_limits<T>::quiet_NaN();
  // Parts whose squares overflow, and nonzero parts whose squares underflow to 0.
  static T huge() { return 2 * std::sqrt(std::numeric_limits<T>::max()); }
  static T tiny() { return std::sqrt(std::numeric_limits<T>::denorm_min()) / 2; }

  static C z(double re, double im) { return make<C>(re, im); }
  static C zt(T re, T im) { return make<C>(re, im); }

  // Shared edge values, reused by the operation tests below.
  static std::vector<C> edge_values() {
    return {zt(0, 0),      zt(-0.0, 0),        zt(0, -0.0),         zt(1, 1),    zt(1, -1),
            zt(-2.5, 0.5), zt(3, -4),          zt(inf, 0),          zt(0, -inf), zt(nan, 1),
            zt(1, nan),    zt(huge(), huge()), zt(tiny(), -tiny()), zt(-7, 0)};
  }

  static void expect_parts(C got, T re, T im, const std::string& what) {
    EXPECT_TRUE(same(got.re, re) && same(got.im, im))
        << what << " = " << show(got) << ", expected " << show(re, im);
  }
};

struct type_names {
  template <class C>
  static std::string GetName(int) {
    return sizeof(C) == 16 ? "cucomp128" : "cucomp64";
  }
};
using complex_types = ::testing::Types<cucomp128, cucomp64>;
TYPED_TEST_SUITE(complex_test, complex_types, type_names);

TYPED_TEST(complex_test, ConstructionAndAssignmentFromScalarsZeroTheImaginaryPart) {
  using C = TypeParam;
  using T = typename TestFixture::T;
  const C d;
  TestFixture::expect_parts(d, T(0), T(0), "default");
  const C x(T(-2.5));
  TestFixture::expect_parts(x, T(-2.5), T(0), "from -2.5");
  const C copy(x);
  TestFixture::expect_parts(copy, T(-2.5), T(0), "copy");

  C target = TestFixture::z(7, -0.0);
  C& r1 = (target = T(3));
  EXPECT_EQ(&r1, &target);
  TestFixture::expect_parts(target, T(3), T(0), "assigned 3");
  C& r2 = (target = TestFixture::z(1, -2));
  EXPECT_EQ(&r2, &target);
  TestFixture::expect_parts(target, T(1), T(-2), "assigned (1, -2)");
}

TYPED_TEST(complex_test, IndexZeroIsTheRealPartAndEveryOtherIndexTheImaginary) {
  using C = TypeParam;
  using T = typename TestFixture::T;
  const int indices[] = {1, 2, -1, 7, INT_MAX, INT_MIN};
  for (const int i : indices) {
    C z = TestFixture::z(1, 2);
    const C& cz = z;
    EXPECT_EQ(&cz[i], &z.im) << "index " << i;
    z[i] = T(5);
    TestFixture::expect_parts(z, T(1), T(5), "after z[" + std::to_string(i) + "] = 5");
  }
  C z = TestFixture::z(1, 2);
  const C& cz = z;
  const int zero = 0;
  EXPECT_EQ(&cz[zero], &z.re);
  z[zero] = T(-3);
  TestFixture::expect_parts(z, T(-3), T(2), "after z[0] = -3");
}

TYPED_TEST(complex_test, ArithmeticFollowsTheWrittenFormulas) {
  using T = typename TestFixture::T;
  const auto a = TestFixture::z(1, 1), b = TestFixture::z(1, -1);
  TestFixture::expect_parts(a + b, T(2), T(0), "a + b");
  TestFixture::expect_parts(a - b, T(0), T(2), "a - b");
  TestFixture::expect_parts(a * b, T(2), T(0), "a * b");
  TestFixture::expect_parts(a / b, T(0), T(1), "a / b");

  const auto w = TestFixture::z(3, -4);
  TestFixture::expect_parts(w / TestFixture::z(0, 2), T(-2), T(-1.5), "(3, -4) / (0, 2)");
  TestFixture::expect_parts(w + T(0.5), T(3.5), T(-4), "w + 0.5");
  TestFixture::expect_parts(w - T(0.5), T(2.5), T(-4), "w - 0.5");
  TestFixture::expect_parts(w * T(-2), T(-6), T(8), "w * -2");
  TestFixture::expect_parts(w / T(-2), T(-1.5), T(2), "w / -2");
  TestFixture::expect_parts(w * T(0), T(0), T(-0.0), "w * 0");

  TestFixture::expect_parts(-TestFixture::z(0, 0), T(-0.0), T(-0.0), "-(0, 0)");
  TestFixture::expect_parts(-w, T(-3), T(4), "-(3, -4)");
  // Neither operand changes.
  TestFixture::expect_parts(a, T(1), T(1), "a afterwards");
  TestFixture::expect_parts(b, T(1), T(-1), "b afterwards");
}

TYPED_TEST(complex_test, SumsAndProductsMatchStdComplexBitForBit) {
  // std::complex forms the textbook product too; it only departs from it to recover
  // infinities from a NaN result, so those pairs are left out.
  using T = typename TestFixture::T;
  for (const auto& z : TestFixture::edge_values()) {
    for (const auto& w : TestFixture::edge_values()) {
      const std::complex<T> sz(z.re, z.im), sw(w.re, w.im);
      const std::string pair = show(z) + " and " + show(w);
      TestFixture::expect_parts(z + w, (sz + sw).real(), (sz + sw).imag(), pair + ": sum");
      TestFixture::expect_parts(z - w, (sz - sw).real(), (sz - sw).imag(), pair + ": difference");
      const auto p = z * w;
      if (!p.isnan())
        TestFixture::expect_parts(p, (sz * sw).real(), (sz * sw).imag(), pair + ": product");
    }
  }
}

TYPED_TEST(complex_test, DivisionByAZeroOrNaNSquaredMagnitudeGivesInfinityInBothParts) {
  using T = typename TestFixture::T;
  const T inf = TestFixture::inf, nan = TestFixture::nan;
  for (const auto& z : TestFixture::edge_values()) {
    const std::string s = show(z);
    TestFixture::expect_parts(z / TestFixture::zt(0, 0), inf, inf, s + " / (0, 0)");
    TestFixture::expect_parts(z / TestFixture::zt(-0.0, -0.0), inf, inf, s + " / (-0, -0)");
    TestFixture::expect_parts(z / T(0), inf, inf, s + " / 0");
    TestFixture::expect_parts(z / T(-0.0), inf, inf, s + " / -0");
    TestFixture::expect_parts(z / TestFixture::zt(nan, 1), inf, inf, s + " / (NaN, 1)");
    // The squared magnitude of a tiny divisor underflows to 0.
    const auto tiny = TestFixture::zt(TestFixture::tiny(), 0);
    TestFixture::expect_parts(z / tiny, inf, inf, s + " / tiny");
    TestFixture::expect_parts(z / nan, nan, nan, s + " / NaN");
  }
}

TYPED_TEST(complex_test, UnscaledDivisionAndMagnitudeOverflowForHugeParts) {
  using T = typename TestFixture::T;
  const T huge = TestFixture::huge();
  const auto big = TestFixture::zt(huge, huge);
  // std::complex scales: it gives (1, 0) and huge * sqrt(2) here.
  TestFixture::expect_parts(big / big, TestFixture::nan, TestFixture::nan, "big / big");
  TestFixture::expect_parts(TestFixture::z(1, 1) / TestFixture::zt(huge, 0), T(0), T(0),
                            "(1, 1) / (huge, 0)");
  EXPECT_EQ(bits(big.mag()), bits(TestFixture::inf));
  EXPECT_TRUE(std::isfinite(std::abs(std::complex<T>(huge, huge))));
}

TYPED_TEST(complex_test, ComparisonsAreExactAndLexicographic) {
  using T = typename TestFixture::T;
  const T nan = TestFixture::nan;
  struct Case {
    double zr, zi, wr, wi;
    bool eq, gt, lt;
  };
  const Case cases[] = {
      {1, 2, 1, 3, false, false, true},        {2, 0, 1, 100, false, true, false},
      {1, 3, 1, 3, true, false, false},        {0, -0.0, 0, 0, true, false, false},
      {-0.0, 0, 0, 0, true, false, false},     {1, nan, 1, nan, false, false, false},
      {nan, 0, 1, 0, false, false, false},     {1, nan, 2, 0, false, false, true},
      {1, 1 + 1e-6, 1, 1, false, true, false}, {-1, 5, 1, -5, false, false, true},
  };
  for (const Case& c : cases) {
    const auto z = TestFixture::z(c.zr, c.zi), w = TestFixture::z(c.wr, c.wi);
    const std::string s = show(z) + " vs " + show(w);
    EXPECT_EQ(z == w, c.eq) << s << ": ==";
    EXPECT_EQ(z != w, !c.eq) << s << ": !=";
    EXPECT_EQ(z > w, c.gt) << s << ": >";
    EXPECT_EQ(z < w, c.lt) << s << ": <";
    EXPECT_EQ(z >= w, c.eq || c.gt) << s << ": >=";
    EXPECT_EQ(z <= w, c.eq || c.lt) << s << ": <=";
  }
}

TYPED_TEST(complex_test, PredicatesAreExact) {
  using T = typename TestFixture::T;
  const T inf = TestFixture::inf, nan = TestFixture::nan, top = std::numeric_limits<T>::max();
  struct Case {
    T re, im;
    bool isnan, isinf, isreal, isimag, iszero;
  };
  const Case cases[] = {
      {0, T(-0.0), false, false, true, true, true},
      {T(-0.0), 0, false, false, true, true, true},
      {1, 0, false, false, true, false, false},
      {0, 1, false, false, false, true, false},
      {inf, nan, true, true, false, false, false},
      {nan, 0, true, false, true, false, false},
      {top, -top, false, false, false, false, false},
      {-inf, 0, false, true, true, false, false},
      {0, -inf, false, true, false, true, false},
      {1, 1e-30f, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    const auto z = TestFixture::zt(c.re, c.im);
    EXPECT_EQ(z.isnan(), c.isnan) << show(z) << ".isnan";
    EXPECT_EQ(z.isinf(), c.isinf) << show(z) << ".isinf";
    EXPECT_EQ(z.isreal(), c.isreal) << show(z) << ".isreal";
    EXPECT_EQ(z.isimag(), c.isimag) << show(z) << ".isimag";
    EXPECT_EQ(z.iszero(), c.iszero) << show(z) << ".iszero";
  }
}

// |a - b| in units of the last place of b.
template <class T>
T ulps(T a, T b) {
  const T m = std::fabs(b);
  return std::fabs(a - b) / (std::nextafter(m, std::numeric_limits<T>::infinity()) - m);
}

TYPED_TEST(complex_test, MagnitudeArgumentConjugateAndTheFreeFunctions) {
  using T = typename TestFixture::T;
  const auto a = TestFixture::z(1, 1);
  EXPECT_EQ(bits(ravuzav::cmp::abs(a)), bits(std::sqrt(T(2))));
  EXPECT_EQ(bits(TestFixture::z(3, -4).mag()), bits(T(5)));
  EXPECT_EQ(bits(ravuzav::cmp::real(TestFixture::z(3, -4))), bits(T(3)));
  EXPECT_EQ(bits(ravuzav::cmp::imag(TestFixture::z(3, -4))), bits(T(-4)));
  TestFixture::expect_parts(ravuzav::cmp::conj(TestFixture::z(1, 2)), T(1), T(-2), "conj(1, 2)");
  TestFixture::expect_parts(TestFixture::z(1, 0).conj(), T(1), T(-0.0), "conj(1, 0)");

  // The argument comes from the double angle function, rounded to the part type.
  struct Case {
    double re, im;
    double angle;
    T max_ulps;  // 0: exact
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      {-1, 0, ravuzav::pi, 0},
      {1, 1, M_PI / 4, 2},
      {1, -1, 7 * M_PI / 4, 2},  // not -pi/4
      {0, -1, 3 * M_PI / 2, 2},
  };
  for (const Case& c : cases) {
    const auto z = TestFixture::z(c.re, c.im);
    const T expected = static_cast<T>(c.angle);
    if (c.max_ulps == 0) {
      EXPECT_EQ(bits(ravuzav::cmp::arg(z)), bits(expected)) << show(z);
      EXPECT_EQ(bits(z.arg()), bits(expected)) << show(z);
    } else {
      EXPECT_LE(ulps(ravuzav::cmp::arg(z), expected), c.max_ulps) << show(z);
    }
  }
}

enum class fn { exp, log, pow, sin, cos, tan, sinh, cosh, tanh };
const char* const fn_names[] = {"exp", "log", "pow", "sin", "cos", "tan", "sinh", "cosh", "tanh"};
constexpr int fn_count = 9;

// w is only read by pow.
template <class C>
__host__ __device__ C apply(fn f, C z, C w) {
  namespace cmp = ravuzav::cmp;
  switch (f) {
    case fn::exp:
      return cmp::exp(z);
    case fn::log:
      return cmp::log(z);
    case fn::pow:
      return cmp::pow(z, w);
    case fn::sin:
      return cmp::sin(z);
    case fn::cos:
      return cmp::cos(z);
    case fn::tan:
      return cmp::tan(z);
    case fn::sinh:
      return cmp::sinh(z);
    case fn::cosh:
      return cmp::cosh(z);
    case fn::tanh:
      return cmp::tanh(z);
  }
  return C();
}

template <class T>
std::complex<T> apply_std(fn f, std::complex<T> z, std::complex<T> w) {
  switch (f) {
    case fn::exp:
      return std::exp(z);
    case fn::log:
      return std::log(z);
    case fn::pow:
      return std::pow(z, w);
    case fn::sin:
      return std::sin(z);
    case fn::cos:
      return std::cos(z);
    case fn::tan:
      return std::tan(z);
    case fn::sinh:
      return std::sinh(z);
    case fn::cosh:
      return std::cosh(z);
    case fn::tanh:
      return std::tanh(z);
  }
  return {};
}

std::string call(fn f, const std::string& z, const std::string& w) {
  return std::string(fn_names[static_cast<int>(f)]) + z + (f == fn::pow ? ", " + w : "");
}

TYPED_TEST(complex_test, ElementaryFunctionsAtTheirExactValues) {
  using T = typename TestFixture::T;
  const T inf = TestFixture::inf, nan = TestFixture::nan;
  const T pi = static_cast<T>(ravuzav::pi), two_pi = static_cast<T>(2 * ravuzav::pi);
  struct Case {
    fn f;
    T zr, zi, wr, wi;
    T re, im;
    T max_ulps;  // 0: bit for bit
  };
  const Case cases[] = {
      {fn::exp, 0, 0, 0, 0, 1, 0, 0},
      {fn::exp, 1, 0, 0, 0, std::exp(T(1)), 0, 0},
      {fn::log, -1, 0, 0, 0, 0, pi, 0},  // the library's pi, rounded to the part type
      {fn::log, 0, -1, 0, 0, 0, static_cast<T>(3 * M_PI / 2), 2},  // not -pi/2
      {fn::log, 1, -TestFixture::tiny(), 0, 0, 0, two_pi, 0},      // just below the cut: 2pi
      {fn::log, 0, 0, 0, 0, -inf, 0, 0},
      {fn::pow, 0, 0, 0, 0, 0, 0, 0},
      {fn::pow, 0, 0, 1, 1, 0, 0, 0},
      {fn::pow, T(-0.0), 0, nan, nan, 0, 0, 0},
      {fn::pow, nan, 1, 1, 0, 0, 0, 0},  // a NaN magnitude is not above 0
      {fn::pow, 1, nan, 2, 0, 0, 0, 0},
      {fn::pow, 2, 0, 2, 0, 4, 0, 0},
      {fn::pow, 0, 1, 0, 1, static_cast<T>(std::exp(-M_PI / 2)), 0, 2},  // i^i, imag exactly 0
      {fn::sin, 0, 0, 0, 0, 0, 0, 0},
      {fn::tan, 0, 0, 0, 0, 0, 0, 0},
      {fn::sinh, 0, 0, 0, 0, 0, 0, 0},
      {fn::tanh, 0, 0, 0, 0, 0, 0, 0},
      {fn::cos, 0, 0, 0, 0, 1, 0, 0},
      {fn::cosh, 0, 0, 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    const auto got = apply(c.f, TestFixture::zt(c.zr, c.zi), TestFixture::zt(c.wr, c.wi));
    const std::string what = call(c.f, show(c.zr, c.zi), show(c.wr, c.wi));
    if (c.max_ulps == 0) {
      TestFixture::expect_parts(got, c.re, c.im, what);
    } else {
      // Approximate parts are nonzero; the zero part stays exact.
      EXPECT_LE(ulps(c.re == 0 ? got.im : got.re, c.re == 0 ? c.im : c.re), c.max_ulps)
          << what << " = " << show(got);
      EXPECT_EQ(bits(c.re == 0 ? got.re : got.im), bits(T(0))) << what << " = " << show(got);
    }
  }

  // e^(i pi) keeps the rounding of the library's pi in a tiny imaginary part.
  const auto e = ravuzav::cmp::exp(TestFixture::zt(0, pi));
  EXPECT_LE(ulps(e.re, T(-1)), T(1)) << show(e);
  EXPECT_NE(e.im, T(0)) << show(e);
  EXPECT_LT(std::fabs(e.im), 4 * TestFixture::eps) << show(e);
}

// A real in either place of pow is the value the constructor from a real makes of it, signed
// zero, infinity and NaN included; literals of other types convert to the part type first.
TYPED_TEST(complex_test, PowTakesARealInEitherPlace) {
  using C = TypeParam;
  using T = typename TestFixture::T;
  const T reals[] = {2, T(0.5), -1, 0, T(-0.0), TestFixture::inf, TestFixture::nan};
  for (const C& z : TestFixture::edge_values()) {
    for (const T x : reals) {
      const C as_complex(x);
      const C right = ravuzav::cmp::pow(z, x), left = ravuzav::cmp::pow(x, z);
      const C want_right = ravuzav::cmp::pow(z, as_complex);
      const C want_left = ravuzav::cmp::pow(as_complex, z);
      const std::string operands = show(z) + ", " + show(x, T(0));
      TestFixture::expect_parts(right, want_right.re, want_right.im, "pow(" + operands + ")");
      TestFixture::expect_parts(left, want_left.re, want_left.im, "pow of the swapped " + operands);
    }
  }
  const C two = TestFixture::zt(2, 0);
  TestFixture::expect_parts(ravuzav::cmp::pow(two, 2.0), 4, 0, "pow((2, 0), 2.0)");
  TestFixture::expect_parts(ravuzav::cmp::pow(two, 2), 4, 0, "pow((2, 0), 2)");
  TestFixture::expect_parts(ravuzav::cmp::pow(2.0, two), 4, 0, "pow(2.0, (2, 0))");
  TestFixture::expect_parts(ravuzav::cmp::pow(0, two), 0, 0, "pow(0, (2, 0))");
}

// Overflow thresholds of each part type. A square overflows once e^x / 2 exceeds
// sqrt(largest), i.e. for x > ln 2 + ln(largest) / 2 (355.6 in double, 45.05 in float); e^x
// itself overflows for x > ln(largest) (709.8 and 88.7).
template <class T>
struct thresholds;
template <>
struct thresholds<double> {
  static constexpr double below_square = 355, above_square = 356, below_exp = 709, above_exp = 710,
                          cosh_square = 400, exp_over = 800;
};
template <>
struct thresholds<float> {
  static constexpr float below_square = 45, above_square = 46, below_exp = 88, above_exp = 89,
                         cosh_square = 50, exp_over = 100;
};

TYPED_TEST(complex_test, LargeArgumentsBreakDownExactlyWhereTheUnscaledFormulasOverflow) {
  using T = typename TestFixture::T;
  using L = thresholds<T>;
  const T inf = TestFixture::inf, nan = TestFixture::nan;
  struct Case {
    fn f;
    T zr, zi;
    T re, im;
    bool differs_from_std;
  };
  const Case cases[] = {
      {fn::exp, L::exp_over, 0, inf, nan, true},  // e^x overflows and meets sin 0 = 0
      {fn::sin, 0, L::exp_over, nan, nan, true},
      {fn::tan, 0, 20, 0, 1, false},
      {fn::tan, 0, L::cosh_square, 0, nan, true},  // |cos z|^2 overflows in the division
      {fn::tanh, 20, 0, 1, 0, false},
      {fn::tanh, L::below_square, 0, 1, 0, false},
      {fn::tanh, L::above_square, 0, nan, 0, true},
      {fn::tanh, L::below_exp, 0, nan, 0, true},
      {fn::tanh, L::above_exp, 0, inf, inf, true},  // NaN sinh / NaN cosh
  };
  for (const Case& c : cases) {
    const auto z = TestFixture::zt(c.zr, c.zi);
    const auto got = apply(c.f, z, z);
    const std::string what = call(c.f, show(z), "");
    TestFixture::expect_parts(got, c.re, c.im, what);
    const std::complex<T> ref = apply_std(c.f, std::complex<T>(c.zr, c.zi), {});
    EXPECT_EQ(!(same(got.re, ref.real()) && same(got.im, ref.imag())), c.differs_from_std)
        << what << ": std::complex gives " << show(ref.real(), ref.imag());
  }
}

// Error bound for comparing two evaluations of f(z), derived from where the roundings happen:
// every step is within a few ulps of the magnitude of what it rounds, so the bound scales with
// the largest intermediate. exp, log: the result itself (log: at least 1, as its parts are
// absolute errors in ln|z| and in an angle up to 2pi). sin, cos, sinh, cosh subtract or add
// exponentials of size up to e^(|x|+|y|). tan and tanh divide such values by cos or cosh, which
// multiplies the error by (1 + |result|) / |divisor|. pow multiplies the error of log z by |w|
// before the exponential.
double error_scale(fn f, std::complex<double> z, std::complex<double> w) {
  const double m = std::exp(std::fabs(z.real()) + std::fabs(z.imag()));
  switch (f) {
    case fn::exp:
      return std::abs(std::exp(z));
    case fn::log:
      return std::max(1.0, std::abs(std::log(z)));
    case fn::pow:
      return std::abs(std::pow(z, w)) * (1 + std::abs(w)) * std::max(1.0, std::abs(std::log(z)));
    case fn::sin:
    case fn::cos:
    case fn::sinh:
    case fn::cosh:
      return m;
    case fn::tan:
      return m * (1 + std::abs(std::tan(z))) / std::abs(std::cos(z));
    case fn::tanh:
      return m * (1 + std::abs(std::tanh(z))) / std::abs(std::cosh(z));
  }
  return 0;
}

// Each evaluation (ours, std::complex, or the device's) is within about 6 ulps of scale: two
// or three rounded math-library calls of at most 2 ulps and a few rounded products and sums.
// 16 ulps covers the difference of two such evaluations.
constexpr double ulp_budget = 16;

// Moderate arguments, away from the real poles of tan and tanh; (1, 1) included.
std::vector<std::complex<double>> moderate_grid() {
  std::vector<std::complex<double>> g;
  for (const double x : {-1.75, -1.0, -0.25, 0.5, 1.0, 1.25, 2.0})
    for (const double y : {-1.5, -0.5, 0.75, 1.0, 1.25})
      g.push_back({x, y});
  return g;
}

const std::complex<double> exponents[] = {{0.5, 0.25}, {2, 0}, {-1, 0.5}};

TYPED_TEST(complex_test, ModerateArgumentsAgreeWithStdComplex) {
  // The reference is std::complex<double> for both widths: the grid is exact in float.
  double worst = 0;
  for (const auto& zd : moderate_grid()) {
    for (int k = 0; k < fn_count; ++k) {
      const fn f = static_cast<fn>(k);
      for (const auto& wd : exponents) {
        // Both branch conventions agree on arg in the upper half plane; elsewhere std's
        // angle is in (-pi, pi] and ours in [0, 2pi), which pow would carry into the result.
        if (f == fn::pow && zd.imag() < 0) continue;
        const auto z = TestFixture::z(zd.real(), zd.imag()),
                   w = TestFixture::z(wd.real(), wd.imag());
        const auto got = apply(f, z, w);
        std::complex<double> ref = apply_std(f, zd, wd);
        if (f == fn::log && ref.imag() < 0) ref += std::complex<double>(0, 2 * M_PI);
        const double err = std::max(std::fabs(got.re - ref.real()), std::fabs(got.im - ref.imag()));
        const double bound = ulp_budget * TestFixture::eps * error_scale(f, zd, wd);
        worst = std::max(worst, err / bound);
        EXPECT_LE(err, bound) << call(f, show(z), show(w)) << " = " << show(got)
                              << ", std::complex " << show(ref.real(), ref.imag());
        if (f != fn::pow) break;
      }
    }
  }
  this->RecordProperty("largest_error_over_bound", std::to_string(worst));
}

template <class C>
__global__ void elementary_batch_kf(const C* z, C w, C* out, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    for (int k = 0; k < fn_count; ++k)
      out[i * fn_count + k] = apply(static_cast<fn>(k), z[i], w);
}

TYPED_TEST(complex_test, DeviceAgreesWithHost) {
  RAVUZAV_REQUIRE_DEVICE();
  using C = TypeParam;
  std::vector<C> zs;
  for (const auto& zd : moderate_grid())
    zs.push_back(TestFixture::z(zd.real(), zd.imag()));
  const int n = static_cast<int>(zs.size());
  const std::complex<double> wd = exponents[0];
  const C w = TestFixture::z(wd.real(), wd.imag());

  C* dz = nullptr;
  C* dout = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dz), n * sizeof(C)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dout), n * fn_count * sizeof(C)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dz, zs.data(), n * sizeof(C), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(ravuzav::test::launched(elementary_batch_kf<C>, 1, ravuzav::test::kernel_threads, dz,
                                      w, dout, n));
  std::vector<C> dev(static_cast<std::size_t>(n) * fn_count);
  ASSERT_EQ(cudaMemcpy(dev.data(), dout, dev.size() * sizeof(C), cudaMemcpyDeviceToHost),
            cudaSuccess);
  cudaFree(dz);
  cudaFree(dout);

  // On the host backend the kernel is this very code on the CPU and agrees bit for bit. On a
  // GPU, fused multiply-adds (one rounding fewer per product-sum) and the device math library
  // (within 2 ulps per call) make it a second evaluation of the same composition, bounded as
  // in the comparison with std::complex.
  for (int i = 0; i < n; ++i) {
    const std::complex<double> zd(zs[i].re, zs[i].im);
    for (int k = 0; k < fn_count; ++k) {
      const fn f = static_cast<fn>(k);
      const C host = apply(f, zs[i], w);
      const C d = dev[static_cast<std::size_t>(i) * fn_count + k];
      const double bound = ulp_budget * TestFixture::eps * error_scale(f, zd, wd);
      EXPECT_LE(std::fabs(double(d.re) - host.re), bound) << call(f, show(zs[i]), show(w));
      EXPECT_LE(std::fabs(double(d.im) - host.im), bound) << call(f, show(zs[i]), show(w));
    }
  }
}

const std::vector<std::string> arithmetic_lines = {
    "a=1.0000 + 1.0000i",
    "b=1.0000 + -1.0000i",
    "c=a+b: c=2.0000 + 0.0000i",
    "c=a-b: c=0.0000 + 2.0000i",
    "c=a*b: c=2.0000 + 0.0000i",
    "c=a/b: c=0.0000 + 1.0000i",
    "abs(a)=1.4142",
};

TEST(Cucomp128, SelftestPrintsWidthsAndTheArithmeticOfTwoValues) {
  std::vector<std::string> expected = {"sizeof double=64", "sizeof double=64", "sizeof complex=128",
                                       "sizeof cucomp128=128"};
  expected.insert(expected.end(), arithmetic_lines.begin(), arithmetic_lines.end());
  const std::string out = ravuzav::test::capture_stdout(ravuzav::cmp::test_cucomp128_1);
  EXPECT_EQ(ravuzav::test::lines(out), expected);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
}

TEST(Cucomp64, SelftestPrintsWidthsAndTheArithmeticOfTwoValues) {
  std::vector<std::string> expected = {"sizeof double=64", "sizeof complex=64"};
  expected.insert(expected.end(), arithmetic_lines.begin(), arithmetic_lines.end());
  const std::string out = ravuzav::test::capture_stdout(ravuzav::cmp::test_cucomp64_1);
  EXPECT_EQ(ravuzav::test::lines(out), expected);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
