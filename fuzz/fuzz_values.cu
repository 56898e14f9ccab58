// The value routines with arbitrary bit patterns: no undefined behaviour, and every result
// equal, bit for bit (any NaN matching any NaN), to the written formulas evaluated here once
// more, step by step and in the same order.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "fuzz_support.hpp"
#include "ravuzav/cuvect3.hpp"
#include "ravuzav/cuvect3f.hpp"
#include "ravuzav/kelcu_comp128.hpp"
#include "ravuzav/kelcu_comp64.hpp"
#include "ravuzav/kelcu_random.hpp"
#include "ravuzav/kelcumath.hpp"

namespace rv = ravuzav;
using fuzz::same;

namespace {

// Scalar helpers, as written.

template <class T>
T ref_fmod(T x, T n);
template <>
double ref_fmod(double x, double n) {
  return ::fmod(x, n);
}
template <>
float ref_fmod(float x, float n) {
  return ::fmodf(x, n);
}

template <class T>
T ref_mod_real(T x, T n) {
  T r = ref_fmod(x, n);
  if (r < 0) r = r + n;
  return r;
}

template <class T>
void check_integer_helpers(T a, T b) {
  using U = std::make_unsigned_t<T>;
  constexpr T lowest = std::numeric_limits<T>::min();
  // mod: remainder with the sign of x, then n once if negative (that sum wraps).
  if (b != 0 && !(a == lowest && b == -1)) {
    T r = a % b;
    if (r < 0) r = static_cast<T>(static_cast<U>(r) + static_cast<U>(b));
    FUZZ_CHECK(rv::mod(a, b) == r);
  }
  // truediv, row by row of its table; the most negative dividend has no negation.
  if (a != lowest && b != lowest) {
    T q;
    if (b == 0)
      q = 0;
    else if (a >= 0 && b > 0)
      q = a / b;
    else if (a < 0 && b > 0)
      q = -((-a) / b) - 1;
    else if (a >= 0 && b < 0)
      q = -(a / (-b)) - 1;
    else
      q = (-a) / (-b);
    FUZZ_CHECK(rv::truediv(a, b) == q);
  }
}

template <class T>
void check_min_max(T a, T b) {
  T lo, hi;
  if (a != a)
    lo = b;
  else if (b != b)
    lo = a;
  else
    lo = a > b ? b : a;
  if (a != a)
    hi = b;
  else if (b != b)
    hi = a;
  else
    hi = a > b ? a : b;
  FUZZ_CHECK(same(rv::min(a, b), lo));
  FUZZ_CHECK(same(rv::max(a, b), hi));
}

const double ref_pi = 3.1415926535897936;

double ref_arg(double x, double y) {
  const double r = std::sqrt(x * x + y * y);
  if (!(r > 0)) return 0;
  double a;
  if (x >= y && y >= -x)
    a = std::asin(y / r);
  else if (x <= y && y >= -x)
    return std::acos(x / r);
  else if (x <= y && y <= -x)
    a = ref_pi - std::asin(y / r);
  else
    a = 2 * ref_pi - std::acos(x / r);
  if (a < 0) a = a + 2 * ref_pi;
  return a;
}

void check_azel(double x, double y, double z) {
  double az = -1, el = -1;
  rv::get_azel(x, y, z, &az, &el);
  const double h2 = x * x + y * y;
  const double r = std::sqrt(z * z + h2);
  double want_az, want_el;
  if (!(r > 0)) {
    want_az = 0;
    want_el = 0;
  } else if (std::sqrt(h2) > 0) {
    want_az = ref_arg(x, y);
    want_el = std::atan(z / std::sqrt(h2));
  } else {
    want_az = 0;
    want_el = z > 0 ? 1.5707963267948968 : -1.5707963267948968;
  }
  FUZZ_CHECK(same(az, want_az));
  FUZZ_CHECK(same(el, want_el));
}

// Generators: the 32-bit step keeps the low 29 bits of the wrapped product.

int ref_step32(int s) {
  return static_cast<int>((static_cast<std::uint32_t>(s) * 25137u + 1u) & 0x1FFFFFFFu);
}

long long ref_step64(long long s) {
  const long long p = static_cast<long long>(static_cast<std::uint64_t>(s) * 1201633ull + 1ull);
  long long r = p % 4294967295LL;
  if (r < 0) r += 4294967295LL;
  return r;
}

void check_generators(int s32, long long s64) {
  int s = s32;
  rv::dpr32_nextseed(&s);
  FUZZ_CHECK(s == ref_step32(s32));
  s = s32;
  const float u = rv::dpr32_randf(&s);
  FUZZ_CHECK(s == ref_step32(s32) && same(u, static_cast<float>(ref_step32(s32)) * 0x1p-29f));
  s = s32;
  const float g = rv::dpr32_randnf(&s);
  const int first = ref_step32(s32), second = ref_step32(first);
  const float u1 = static_cast<float>(first) * 0x1p-29f;
  const float u2 = static_cast<float>(second) * 0x1p-29f;
  const float t = ::logf(u1) * -2.0f;
  FUZZ_CHECK(s == second && same(g, ::cosf(u2 * 6.2831855f) * ::sqrtf(t)));

  long long l = s64;
  rv::dpr64_nextseed(&l);
  FUZZ_CHECK(l == ref_step64(s64));
  l = s64;
  const double d = rv::dpr64_randd(&l);
  FUZZ_CHECK(l == ref_step64(s64) && same(d, static_cast<double>(ref_step64(s64)) / 4294967294.0));
  l = s64;
  const float f = rv::dpr64_randf(&l);
  FUZZ_CHECK(l == ref_step64(s64) && same(f, static_cast<float>(ref_step64(s64)) * 0x1p-32f));
}

float ref_hash1(float x) {
  const float m = 10000.0f;
  float a = (x > 0 ? x : 0.0f * x) + (x < 0 ? -x : (-x) * 0.0f);
  a = ::fmodf(a, m);
  const float b = ::fmodf((3678.453f + a) * a + 7890.453f, m);
  const float c = ::fmodf((8927.214f + b) * b, m);
  const float d = ::fmodf((3656.234f + c) * c, m);
  return d / m;
}

void check_hashes(float x, float y, float z, float w) {
  FUZZ_CHECK(same(rv::fhash1d_su(x), ref_hash1(x)));
  float h = ref_hash1(z);
  h = ref_hash1((1000.0f * h) * h + y);
  FUZZ_CHECK(same(rv::fhash3d_su(x, y, z), ref_hash1((1000.0f * h) * h + x)));
  h = ref_hash1(w);
  h = ref_hash1((1000.0f * h) * h + z);
  h = ref_hash1((1000.0f * h) * h + y);
  FUZZ_CHECK(same(rv::fhash4d_su(x, y, z, w), ref_hash1((1000.0f * h) * h + x)));
}

// Complex numbers: a bare pair and the operations of their written definitions.

template <class T>
struct pair {
  T re, im;
};

template <class T>
struct real_math;
template <>
struct real_math<double> {
  static double sqrt(double x) { return ::sqrt(x); }
  static double exp(double x) { return ::exp(x); }
  static double log(double x) { return ::log(x); }
  static void sincos(double x, double* s, double* c) { ::sincos(x, s, c); }
  static double largest() { return DBL_MAX; }
};
template <>
struct real_math<float> {
  static float sqrt(float x) { return ::sqrtf(x); }
  static float exp(float x) { return ::expf(x); }
  static float log(float x) { return ::logf(x); }
  static void sincos(float x, float* s, float* c) { ::sincosf(x, s, c); }
  static float largest() { return FLT_MAX; }
};

template <class T>
pair<T> add(pair<T> z, pair<T> w) {
  return {z.re + w.re, z.im + w.im};
}
template <class T>
pair<T> sub(pair<T> z, pair<T> w) {
  return {z.re - w.re, z.im - w.im};
}
template <class T>
pair<T> mul(pair<T> z, pair<T> w) {
  return {z.re * w.re - z.im * w.im, z.im * w.re + w.im * z.re};
}
template <class T>
pair<T> div(pair<T> z, pair<T> w) {
  const T d = w.re * w.re + w.im * w.im;
  if (d > 0) return {(w.re * z.re + w.im * z.im) / d, (z.im * w.re - w.im * z.re) / d};
  return {T(INFINITY), T(INFINITY)};
}
template <class T>
pair<T> neg(pair<T> z) {
  return {-z.re, -z.im};
}
template <class T>
T mag(pair<T> z) {
  return real_math<T>::sqrt(z.re * z.re + z.im * z.im);
}
template <class T>
T angle(pair<T> z) {
  return static_cast<T>(ref_arg(static_cast<double>(z.re), static_cast<double>(z.im)));
}
template <class T>
pair<T> cexp(pair<T> z) {
  const T e = real_math<T>::exp(z.re);
  T s, c;
  real_math<T>::sincos(z.im, &s, &c);
  return {e * c, e * s};
}
template <class T>
pair<T> clog(pair<T> z) {
  return {real_math<T>::log(mag(z)), angle(z)};
}
template <class T>
pair<T> csin(pair<T> z) {
  const pair<T> i{0, 1};
  const pair<T> b = cexp(mul(neg(i), z)), d = cexp(mul(i, z));
  return div(sub(d, b), pair<T>{0, 2});
}
template <class T>
pair<T> ccos(pair<T> z) {
  const pair<T> i{0, 1};
  const pair<T> b = cexp(mul(neg(i), z)), d = cexp(mul(i, z));
  return div(add(d, b), pair<T>{2, 0});
}
template <class T>
pair<T> csinh(pair<T> z) {
  const pair<T> b = cexp(neg(z)), a = cexp(z);
  return div(sub(a, b), pair<T>{2, 0});
}
template <class T>
pair<T> ccosh(pair<T> z) {
  const pair<T> b = cexp(neg(z)), a = cexp(z);
  return div(add(a, b), pair<T>{2, 0});
}

template <class T>
void expect(rv::cmp::cucomp<T> got, pair<T> want) {
  FUZZ_CHECK(same(got.re, want.re) && same(got.im, want.im));
}

template <class T>
void check_complex(pair<T> z, pair<T> w, T x, int index) {
  using C = rv::cmp::cucomp<T>;
  C a, b;
  a.re = z.re;
  a.im = z.im;
  b.re = w.re;
  b.im = w.im;
  expect(a + b, add(z, w));
  expect(a - b, sub(z, w));
  expect(a * b, mul(z, w));
  expect(a / b, div(z, w));
  expect(a + x, pair<T>{z.re + x, z.im});
  expect(a - x, pair<T>{z.re - x, z.im});
  expect(a * x, pair<T>{z.re * x, z.im * x});
  expect(a / x, x == 0 ? pair<T>{T(INFINITY), T(INFINITY)} : pair<T>{z.re / x, z.im / x});
  expect(-a, neg(z));
  expect(rv::cmp::conj(a), pair<T>{z.re, -z.im});
  const C from_real(x);
  expect(from_real, pair<T>{x, 0});
  FUZZ_CHECK(same(a[index], index == 0 ? z.re : z.im));

  const bool eq = z.re == w.re && z.im == w.im;
  const bool gt = z.re > w.re || (z.re == w.re && z.im > w.im);
  const bool lt = z.re < w.re || (z.re == w.re && z.im < w.im);
  FUZZ_CHECK((a == b) == eq && (a != b) == !eq && (a > b) == gt && (a < b) == lt);
  FUZZ_CHECK((a >= b) == (eq || gt) && (a <= b) == (eq || lt));
  FUZZ_CHECK(a.isnan() == (z.re != z.re || z.im != z.im));
  FUZZ_CHECK(a.isinf() == (std::fabs(z.re) > real_math<T>::largest() ||
                           std::fabs(z.im) > real_math<T>::largest()));
  FUZZ_CHECK(a.isreal() == (z.im == 0) && a.isimag() == (z.re == 0) &&
             a.iszero() == (z.re == 0 && z.im == 0));
  FUZZ_CHECK(same(rv::cmp::abs(a), mag(z)) && same(rv::cmp::arg(a), angle(z)));

  expect(rv::cmp::exp(a), cexp(z));
  expect(rv::cmp::log(a), clog(z));
  expect(rv::cmp::pow(a, b), mag(z) > 0 ? cexp(mul(w, clog(z))) : pair<T>{0, 0});
  expect(rv::cmp::sin(a), csin(z));
  expect(rv::cmp::cos(a), ccos(z));
  expect(rv::cmp::tan(a), div(csin(z), ccos(z)));
  expect(rv::cmp::sinh(a), csinh(z));
  expect(rv::cmp::cosh(a), ccosh(z));
  expect(rv::cmp::tanh(a), div(csinh(z), ccosh(z)));
}

// 3-D vectors: the component formulas in their written order.

template <class V, class T>
void expect3(V got, T x, T y, T z) {
  FUZZ_CHECK(same(got.x, x) && same(got.y, y) && same(got.z, z));
}

template <class V, class T, class Dot, class Cross, class Norm, class Normalize, class Proj>
void check_vectors(V a, V b, T s, Dot dot, Cross cross, Norm norm, Normalize normalize, Proj proj) {
  expect3(a + b, a.x + b.x, a.y + b.y, a.z + b.z);
  expect3(a - b, a.x - b.x, a.y - b.y, a.z - b.z);
  expect3(a * s, a.x * s, a.y * s, a.z * s);
  expect3(a / s, a.x / s, a.y / s, a.z / s);
  expect3(-a, -a.x, -a.y, -a.z);
  const T d = (a.x * b.x + a.y * b.y) + a.z * b.z;
  FUZZ_CHECK(same(dot(a, b), d));
  expect3(cross(a, b), a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
  const T n = real_math<T>::sqrt((b.x * b.x + b.y * b.y) + b.z * b.z);
  FUZZ_CHECK(same(norm(b), n));
  const V u = n > 0 ? V(b.x / n, b.y / n, b.z / n) : V(0, 0, 0);
  expect3(normalize(b), u.x, u.y, u.z);
  const T du = (a.x * u.x + a.y * u.y) + a.z * u.z;
  expect3(proj(a, b), u.x * du, u.y * du, u.z * du);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input in{data, size};
  while (!in.empty()) {
    switch (in.take<std::uint8_t>() % 9) {
      case 0: {
        const double x = in.take<double>(), n = in.take<double>();
        FUZZ_CHECK(same(rv::mod(x, n), ref_mod_real(x, n)));
        const float xf = in.take<float>(), nf = in.take<float>();
        FUZZ_CHECK(same(rv::mod(xf, nf), ref_mod_real(xf, nf)));
        check_min_max(x, n);
        check_min_max(xf, nf);
        break;
      }
      case 1: {
        check_integer_helpers(in.take<std::int32_t>(), in.take<std::int32_t>());
        check_integer_helpers(in.take<std::int64_t>(), in.take<std::int64_t>());
        break;
      }
      case 2: {
        const double x = in.take<double>(), y = in.take<double>(), z = in.take<double>();
        FUZZ_CHECK(same(rv::arg(x, y), ref_arg(x, y)));
        check_azel(x, y, z);
        break;
      }
      case 3:
        check_generators(in.take<std::int32_t>(), in.take<std::int64_t>());
        break;
      case 4: {
        const float x = in.take<float>(), y = in.take<float>(), z = in.take<float>(),
                    w = in.take<float>();
        check_hashes(x, y, z, w);
        break;
      }
      case 5: {
        const pair<double> z{in.take<double>(), in.take<double>()};
        const pair<double> w{in.take<double>(), in.take<double>()};
        check_complex(z, w, in.take<double>(), in.take<std::int8_t>());
        break;
      }
      case 7: {
        const rv::cuvect3 a(in.take<double>(), in.take<double>(), in.take<double>());
        const rv::cuvect3 b(in.take<double>(), in.take<double>(), in.take<double>());
        check_vectors(a, b, in.take<double>(), rv::cuvect3_dot, rv::cuvect3_cross, rv::cuvect3_norm,
                      rv::cuvect3_normalize, rv::cuvect3_proj);
        break;
      }
      case 8: {
        const rv::cuvect3f a(in.take<float>(), in.take<float>(), in.take<float>());
        const rv::cuvect3f b(in.take<float>(), in.take<float>(), in.take<float>());
        check_vectors(a, b, in.take<float>(), rv::cuvect3f_dot, rv::cuvect3f_cross,
                      rv::cuvect3f_norm, rv::cuvect3f_normalize, rv::cuvect3f_proj);
        break;
      }
      default: {
        const pair<float> z{in.take<float>(), in.take<float>()};
        const pair<float> w{in.take<float>(), in.take<float>()};
        check_complex(z, w, in.take<float>(), in.take<std::int8_t>());
        break;
      }
    }
  }
  return 0;
}
