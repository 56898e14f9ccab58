// The 2-D and 4-D vectors, the 2x2, 3x3 and 4x4 matrices and the bare-array routines with
// arbitrary bit patterns: no undefined behaviour, and every result equal, bit for bit (any NaN
// matching any NaN), to the written formulas evaluated here once more in their written order.
// The one order left open, inside each 4x4 cofactor, is checked against the mathematics within
// an error bound instead.

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "fuzz_support.hpp"
#include "ravuzav/cuvect2.hpp"
#include "ravuzav/cuvect2f.hpp"
#include "ravuzav/cuvect3.hpp"
#include "ravuzav/cuvect3f.hpp"
#include "ravuzav/cuvect4.hpp"
#include "ravuzav/cuvect4f.hpp"

namespace rv = ravuzav;
using fuzz::same;

namespace {

double root(double x) {
  return ::sqrt(x);
}
float root(float x) {
  return ::sqrtf(x);
}
void sine_cosine(double a, double* s, double* c) {
  ::sincos(a, s, c);
}
void sine_cosine(float a, float* s, float* c) {
  ::sincosf(a, s, c);
}
double cosine(double a) {
  return ::cos(a);
}
float cosine(float a) {
  return ::cosf(a);
}
double sine(double a) {
  return ::sin(a);
}
float sine(float a) {
  return ::sinf(a);
}

// Either any bit pattern, or a small integer times a power of two, so that determinants are
// often exact, often zero, and the 4x4 inverse lands in the range where its bound applies.
template <class T>
T take_value(fuzz::input& in, bool tame) {
  if (!tame) return in.take<T>();
  const int m = in.take<std::int8_t>();
  const int e = in.take<std::int8_t>() % 21;
  return std::ldexp(static_cast<T>(m), e);
}

template <class T, std::size_t N>
std::array<T, N> take_array(fuzz::input& in, bool tame) {
  std::array<T, N> a;
  for (T& v : a)
    v = take_value<T>(in, tame);
  return a;
}

// Mostly indices near the valid range, sometimes any int.
int take_index(fuzz::input& in) {
  const std::int32_t raw = in.take<std::int32_t>();
  return (raw & 0x40000000) ? raw : static_cast<std::int8_t>(raw) % 7;
}

template <class T>
std::array<T, 2> comps(rv::basic_cuvect2<T> v) {
  return {v.x, v.y};
}
template <class T>
std::array<T, 3> comps(rv::basic_cuvect3<T> v) {
  return {v.x, v.y, v.z};
}
template <class T>
std::array<T, 4> comps(rv::basic_cuvect4<T> v) {
  return {v.x, v.y, v.z, v.w};
}

template <class V, class T>
V make_vec(const std::array<T, 2>& e) {
  return V(e[0], e[1]);
}
template <class V, class T>
V make_vec(const std::array<T, 3>& e) {
  return V(e[0], e[1], e[2]);
}
template <class V, class T>
V make_vec(const std::array<T, 4>& e) {
  return V(e[0], e[1], e[2], e[3]);
}

template <class V, class T, std::size_t N>
void expect_vec(V got, const std::array<T, N>& want) {
  const std::array<T, N> g = comps(got);
  for (std::size_t k = 0; k < N; ++k)
    FUZZ_CHECK(same(g[k], want[k]));
}

template <class T, std::size_t N>
void expect_elems(const T* got, const std::array<T, N>& want) {
  for (std::size_t k = 0; k < N; ++k)
    FUZZ_CHECK(same(got[k], want[k]));
}

template <class T, std::size_t N>
T ref_dot(const std::array<T, N>& a, const std::array<T, N>& b) {
  T s = a[0] * b[0];
  for (std::size_t k = 1; k < N; ++k)
    s = s + a[k] * b[k];
  return s;
}

template <class T, std::size_t N>
std::array<T, N> ref_normalize(const std::array<T, N>& v) {
  const T n = root(ref_dot(v, v));
  std::array<T, N> u{};
  if (n > 0)
    for (std::size_t k = 0; k < N; ++k)
      u[k] = v[k] / n;
  return u;
}

// The index rule: 1 (2-D) or 1..3 (4-D) pick their component, every other index picks x,
// for reading, for the const overload and for writing through the reference.
template <class V, class T, std::size_t N>
void check_index(V v, int index, T s) {
  const std::size_t pick =
      (index >= 0 && static_cast<std::size_t>(index) < N) ? static_cast<std::size_t>(index) : 0;
  const std::array<T, N> before = comps(v);
  const V& cv = v;
  FUZZ_CHECK(same(v[index], before[pick]) && same(cv[index], before[pick]));
  v[index] = s;
  std::array<T, N> after = before;
  after[pick] = s;
  const std::array<T, N> got = comps(v);
  for (std::size_t k = 0; k < N; ++k)
    FUZZ_CHECK(fuzz::bits(got[k]) == fuzz::bits(after[k]));
}

template <class V, class T, std::size_t N, class Dot, class Norm, class Normalize, class Proj>
void check_vectors(const std::array<T, N>& ea, const std::array<T, N>& eb, T s, int index, Dot dot,
                   Norm norm, Normalize normalize, Proj proj) {
  const V a = make_vec<V>(ea), b = make_vec<V>(eb);
  std::array<T, N> sum, diff, scaled, divided, negated;
  for (std::size_t k = 0; k < N; ++k) {
    sum[k] = ea[k] + eb[k];
    diff[k] = ea[k] - eb[k];
    scaled[k] = ea[k] * s;
    divided[k] = ea[k] / s;
    negated[k] = -ea[k];
  }
  expect_vec(a + b, sum);
  expect_vec(a - b, diff);
  expect_vec(a * s, scaled);
  expect_vec(a / s, divided);
  expect_vec(-a, negated);
  FUZZ_CHECK(same(dot(a, b), ref_dot(ea, eb)));
  FUZZ_CHECK(same(norm(b), root(ref_dot(eb, eb))));
  const std::array<T, N> u = ref_normalize(eb);
  expect_vec(normalize(b), u);
  const T d = ref_dot(ea, u);
  std::array<T, N> p;
  for (std::size_t k = 0; k < N; ++k)
    p[k] = u[k] * d;
  expect_vec(proj(a, b), p);
  check_index<V, T, N>(a, index, s);
}

// Matrices: element (row i, column j) of an N x N array is e[i + N j] throughout.

template <class M, class T, std::size_t NN>
M make_matrix(const std::array<T, NN>& e) {
  M m;
  for (std::size_t k = 0; k < NN; ++k)
    m.data[k] = e[k];
  return m;
}

template <class T>
T ref_det(const std::array<T, 4>& e) {
  return e[0] * e[3] - e[1] * e[2];
}

template <class T>
T ref_det(const std::array<T, 9>& e) {
  const auto a = [&e](int i, int j) { return e[i + 3 * j]; };
  return a(0, 0) * a(1, 1) * a(2, 2) + a(0, 1) * a(1, 2) * a(2, 0) + a(0, 2) * a(1, 0) * a(2, 1) -
         a(0, 0) * a(1, 2) * a(2, 1) - a(0, 1) * a(1, 0) * a(2, 2) - a(0, 2) * a(1, 1) * a(2, 0);
}

// The 24 terms in their listed order; digit k is the column taken from row k.
const char* const det4_terms[24] = {"3210", "2310", "3120", "1320", "2130", "1230", "3201", "2301",
                                    "3021", "0321", "2031", "0231", "3102", "1302", "3012", "0312",
                                    "1032", "0132", "2103", "1203", "2013", "0213", "1023", "0123"};

template <class T>
T ref_det(const std::array<T, 16>& e) {
  T acc = 0;
  for (int t = 0; t < 24; ++t) {
    int col[4], inversions = 0;
    for (int k = 0; k < 4; ++k)
      col[k] = det4_terms[t][k] - '0';
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        inversions += col[i] > col[j];
    const T p = e[0 + 4 * col[0]] * e[1 + 4 * col[1]] * e[2 + 4 * col[2]] * e[3 + 4 * col[3]];
    if (t == 0)
      acc = inversions % 2 == 0 ? p : -p;
    else
      acc = inversions % 2 == 0 ? acc + p : acc - p;
  }
  return acc;
}

template <class T>
std::array<T, 4> ref_inverse(const std::array<T, 4>& e) {
  const T d = ref_det(e);
  if (d == 0) return {T(INFINITY), T(INFINITY), T(INFINITY), T(INFINITY)};
  // R(0,0) = M(1,1)/d, R(1,0) = -M(1,0)/d, R(0,1) = -M(0,1)/d, R(1,1) = M(0,0)/d.
  return {e[3] / d, -e[1] / d, -e[2] / d, e[0] / d};
}

template <class T>
std::array<T, 9> ref_inverse(const std::array<T, 9>& e) {
  const T d = ref_det(e);
  std::array<T, 9> r;
  if (d == 0) {
    r.fill(T(INFINITY));
    return r;
  }
  const auto a = [&e](int i, int j) { return e[i + 3 * j]; };
  T q[3][3];
  q[0][0] = (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) / d;
  q[0][1] = -(a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) / d;
  q[0][2] = (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0)) / d;
  q[1][0] = -(a(0, 1) * a(2, 2) - a(0, 2) * a(2, 1)) / d;
  q[1][1] = (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) / d;
  q[1][2] = -(a(0, 0) * a(2, 1) - a(0, 1) * a(2, 0)) / d;
  q[2][0] = (a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)) / d;
  q[2][1] = -(a(0, 0) * a(1, 2) - a(0, 2) * a(1, 0)) / d;
  q[2][2] = (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) / d;
  // The result is the transpose of q: its (i, j) is q(j, i).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[i + 3 * j] = q[j][i];
  return r;
}

// A wider type in which products of three elements neither overflow nor lose more than a few
// bits, for the 4x4 cofactors whose summation order is the library's choice.
template <class T>
using wide = std::conditional_t<std::is_same<T, double>::value, long double, double>;

// Cofactor (r, c) of a 4x4 matrix in the wide type, and the sum of the magnitudes of its six
// products, which bounds the rounding error of any order of evaluation.
template <class T>
wide<T> wide_cofactor(const std::array<T, 16>& e, int r, int c, wide<T>* magnitude) {
  using W = wide<T>;
  W a[3][3];
  for (int i = 0, mi = 0; i < 4; ++i) {
    if (i == r) continue;
    for (int j = 0, mj = 0; j < 4; ++j) {
      if (j == c) continue;
      a[mi][mj++] = static_cast<W>(e[i + 4 * j]);
    }
    ++mi;
  }
  const W p[6] = {a[0][0] * a[1][1] * a[2][2], a[0][1] * a[1][2] * a[2][0],
                  a[0][2] * a[1][0] * a[2][1], a[0][0] * a[1][2] * a[2][1],
                  a[0][1] * a[1][0] * a[2][2], a[0][2] * a[1][1] * a[2][0]};
  *magnitude = 0;
  for (W v : p)
    *magnitude += std::fabs(v);
  const W minor = (p[0] + p[1] + p[2]) - (p[3] + p[4] + p[5]);
  return (r + c) % 2 == 0 ? minor : -minor;
}

// Elements of 0 or of magnitude in this range keep every product of up to four of them, and
// sums of such products, finite and normal in T.
template <class T>
bool in_bounded_range(const std::array<T, 16>& e) {
  const T lo = std::is_same<T, double>::value ? T(0x1p-250) : T(0x1p-30);
  const T hi = std::is_same<T, double>::value ? T(0x1p250) : T(0x1p30);
  for (T v : e)
    if (v != 0 && !(std::fabs(v) >= lo && std::fabs(v) <= hi)) return false;
  return true;
}

template <class M, class T>
void check_inverse4(const std::array<T, 16>& e) {
  using W = wide<T>;
  const M m = make_matrix<M>(e);
  const M r = rv::minverse(m);
  const M via_method = m.inverse();
  for (int k = 0; k < 16; ++k)
    FUZZ_CHECK(fuzz::bits(via_method.data[k]) == fuzz::bits(r.data[k]));
  const T d = ref_det(e);
  // The float D*D is formed in float and only then widened.
  if (!(static_cast<double>(d * d) > 1e-30)) {
    for (int k = 0; k < 16; ++k)
      FUZZ_CHECK(fuzz::bits(r.data[k]) == fuzz::bits(T(0)));
    return;
  }
  if (!in_bounded_range(e)) return;
  // Each cofactor is six triple products summed in some order: at most 7 roundings per term,
  // then one division, so the error stays within 9 u of sum|products| / |D|, plus the
  // smallest subnormal for a quotient that underflows.
  const W u = std::numeric_limits<T>::epsilon() / 2;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      W magnitude;
      const W c = wide_cofactor(e, j, i, &magnitude);
      const W want = c / static_cast<W>(d);
      const W bound = 9 * u * magnitude / std::fabs(static_cast<W>(d)) +
                      static_cast<W>(std::numeric_limits<T>::denorm_min());
      FUZZ_CHECK(std::fabs(static_cast<W>(r.data[i + 4 * j]) - want) <= bound);
    }
}

template <class M, class V, class T, std::size_t N>
void check_matrices(fuzz::input& in, bool tame) {
  constexpr std::size_t NN = N * N;
  const std::array<T, NN> ea = take_array<T, NN>(in, tame), eb = take_array<T, NN>(in, tame);
  const std::array<T, N> ev = take_array<T, N>(in, tame);
  const T s = take_value<T>(in, tame);
  const M a = make_matrix<M>(ea), b = make_matrix<M>(eb);
  const V v = make_vec<V>(ev);

  std::array<T, NN> sum, diff, scaled, divided, negated, transposed, product;
  for (std::size_t k = 0; k < NN; ++k) {
    sum[k] = ea[k] + eb[k];
    diff[k] = ea[k] - eb[k];
    scaled[k] = ea[k] * s;
    divided[k] = ea[k] / s;
    negated[k] = -ea[k];
  }
  std::array<T, N> image;
  for (std::size_t i = 0; i < N; ++i) {
    T r = 0;
    for (std::size_t j = 0; j < N; ++j)
      r = ea[i + N * j] * ev[j] + r;
    image[i] = r;
    for (std::size_t j = 0; j < N; ++j) {
      transposed[i + N * j] = ea[j + N * i];
      T p = 0;
      for (std::size_t k = 0; k < N; ++k)
        p = ea[i + N * k] * eb[k + N * j] + p;
      product[i + N * j] = p;
    }
  }
  expect_elems((a + b).data, sum);
  expect_elems((a - b).data, diff);
  expect_elems((a * s).data, scaled);
  expect_elems((a / s).data, divided);
  expect_elems((-a).data, negated);
  expect_elems(a.transpose().data, transposed);
  expect_elems((a * b).data, product);
  expect_vec(a * v, image);
  FUZZ_CHECK(same(a.det(), ref_det(ea)));
  if constexpr (N == 4) {
    check_inverse4<M>(ea);
  } else {
    expect_elems(a.inverse().data, ref_inverse(ea));
  }
}

// The bare 2x2 arrays are read row-major: element (row i, column j) at 2i + j.
template <class T, class V, class Copy, class Transpose, class Inverse, class Rot, class Mult,
          class MultVec>
void check_mat2_arrays(fuzz::input& in, bool tame, Copy copy, Transpose transpose, Inverse inverse,
                       Rot rot, Mult mult, MultVec mult_vec) {
  const std::array<T, 4> a = take_array<T, 4>(in, tame), b = take_array<T, 4>(in, tame);
  const std::array<T, 2> ev = take_array<T, 2>(in, tame);
  const T theta = take_value<T>(in, tame);
  const std::uint8_t how = in.take<std::uint8_t>();

  std::array<T, 4> m = b;
  copy(m.data(), a.data());
  expect_elems(m.data(), a);
  m = a;
  transpose(m.data());
  expect_elems(m.data(), std::array<T, 4>{a[0], a[2], a[1], a[3]});
  m = a;
  inverse(m.data());
  const T d = a[0] * a[3] - a[2] * a[1];
  expect_elems(m.data(), std::array<T, 4>{a[3] / d, -a[1] / d, -a[2] / d, a[0] / d});
  rot(theta, m.data());
  const T c = cosine(theta), sn = sine(theta);
  expect_elems(m.data(), std::array<T, 4>{c, sn, -sn, c});
  const V v(ev[0], ev[1]);
  expect_vec(mult_vec(a.data(), v),
             std::array<T, 2>{a[0] * ev[0] + a[1] * ev[1], a[2] * ev[0] + a[3] * ev[1]});

  // a times b, or a times a; the output separate, or the same array as an operand.
  const bool square = how & 8;
  const std::array<T, 4>& rb = square ? a : b;
  const std::array<T, 4> want = {a[0] * rb[0] + a[1] * rb[2], a[0] * rb[1] + a[1] * rb[3],
                                 a[2] * rb[0] + a[3] * rb[2], a[2] * rb[1] + a[3] * rb[3]};
  std::array<T, 4> x = a, y = b, out = take_array<T, 4>(in, tame);
  const std::array<T, 4> out_before = out;
  T* const pa = x.data();
  T* const pb = square ? x.data() : y.data();
  const int nulls = how & 7;  // bit 0: a null, bit 1: b null, bit 2: out null
  switch ((how >> 4) % 3) {
    case 0:
      mult(nulls & 1 ? nullptr : pa, nulls & 2 ? nullptr : pb, nulls & 4 ? nullptr : out.data());
      if (nulls)
        expect_elems(out.data(), out_before);
      else
        expect_elems(out.data(), want);
      break;
    case 1:  // into a
      mult(pa, pb, pa);
      expect_elems(x.data(), want);
      break;
    default:  // into b
      mult(pa, pb, pb);
      expect_elems(pb, want);
      break;
  }
  if (!square && (how >> 4) % 3 != 2) expect_elems(y.data(), b);
}

template <class T>
std::array<T, 9> ref_mat3_product(const std::array<T, 9>& a, const std::array<T, 9>& b) {
  std::array<T, 9> out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      T s = 0;
      s = s + a[i] * b[3 * j];
      s = s + a[i + 3] * b[3 * j + 1];
      s = s + a[i + 6] * b[3 * j + 2];
      out[i + 3 * j] = s;
    }
  return out;
}

template <class T>
std::array<T, 9> ref_hodge(T x, T y, T z) {
  return {T(0), -z, y, z, T(0), -x, -y, x, T(0)};
}

template <class T, class V>
struct mat3_routines {
  void (*transpose)(T*);
  void (*copy)(T*, const T*);
  T (*det)(const T*);
  void (*inverse)(T*);
  V (*mult_vec)(const T*, V);
  void (*mult)(const T*, const T*, T*);
  void (*hodge_of_vector)(V, T*);
  void (*hodge_of_matrix)(const T*, V&);
  void (*rot)(V, T, T*);
};

template <class T, class V>
void check_mat3_arrays(fuzz::input& in, bool tame, const mat3_routines<T, V>& f) {
  const std::array<T, 9> a = take_array<T, 9>(in, tame), b = take_array<T, 9>(in, tame);
  const std::array<T, 3> ev = take_array<T, 3>(in, tame);
  const T angle = take_value<T>(in, tame);
  const std::uint8_t how = in.take<std::uint8_t>();

  std::array<T, 9> m = a;
  f.transpose(m.data());
  expect_elems(m.data(), std::array<T, 9>{a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]});

  m = b;
  switch (how % 3) {
    case 0:
      f.copy(m.data(), a.data());
      expect_elems(m.data(), a);
      break;
    case 1:
      f.copy(m.data(), nullptr);
      expect_elems(m.data(), b);
      break;
    default:  // must not touch the missing destination
      f.copy(nullptr, a.data());
      break;
  }

  const T d = a[0] * a[4] * a[8] + a[3] * a[7] * a[2] + a[6] * a[1] * a[5] - a[0] * a[7] * a[5] -
              a[3] * a[1] * a[8] - a[4] * a[6] * a[2];
  FUZZ_CHECK(same(f.det(a.data()), d));
  // Cofactors from the entry values, then the transpose; no test of d.
  const std::array<T, 9> q = {(a[4] * a[8] - a[7] * a[5]) / d, -(a[8] * a[3] - a[5] * a[6]) / d,
                              (a[7] * a[3] - a[4] * a[6]) / d, -(a[8] * a[1] - a[7] * a[2]) / d,
                              (a[8] * a[0] - a[2] * a[6]) / d, -(a[7] * a[0] - a[6] * a[1]) / d,
                              (a[5] * a[1] - a[4] * a[2]) / d, -(a[5] * a[0] - a[2] * a[3]) / d,
                              (a[4] * a[0] - a[1] * a[3]) / d};
  m = a;
  f.inverse(m.data());
  expect_elems(m.data(), std::array<T, 9>{q[0], q[3], q[6], q[1], q[4], q[7], q[2], q[5], q[8]});

  const V v(ev[0], ev[1], ev[2]);
  std::array<T, 3> image;
  for (int i = 0; i < 3; ++i) {
    T r = 0;
    for (int k = 0; k < 3; ++k)
      r = a[i + 3 * k] * ev[k] + r;
    image[i] = r;
  }
  expect_vec(f.mult_vec(a.data(), v), image);

  // a times b or a times a, into a separate array, into a or into b.
  const bool square = how & 4;
  const std::array<T, 9> want = ref_mat3_product(a, square ? a : b);
  std::array<T, 9> x = a, y = b, out{};
  T* const pb = square ? x.data() : y.data();
  switch ((how >> 3) % 3) {
    case 0:
      f.mult(x.data(), pb, out.data());
      expect_elems(out.data(), want);
      expect_elems(x.data(), a);
      break;
    case 1:
      f.mult(x.data(), pb, x.data());
      expect_elems(x.data(), want);
      break;
    default:
      f.mult(x.data(), pb, pb);
      expect_elems(pb, want);
      break;
  }

  f.hodge_of_vector(v, m.data());
  expect_elems(m.data(), ref_hodge(ev[0], ev[1], ev[2]));
  V dual(T(7), T(7), T(7));
  f.hodge_of_matrix(a.data(), dual);
  expect_vec(dual, std::array<T, 3>{(a[7] - a[5]) * T(0.5), (a[2] - a[6]) * T(0.5),
                                    (a[3] - a[1]) * T(0.5)});

  // out[k] = (s H[k] + (I[k] + H2[k])) - c H2[k], H the dual of the normalised axis.
  const std::array<T, 3> n = ref_normalize(ev);
  const std::array<T, 9> h = ref_hodge(n[0], n[1], n[2]);
  const std::array<T, 9> h2 = ref_mat3_product(h, h);
  T s, c;
  sine_cosine(angle, &s, &c);
  std::array<T, 9> rot;
  for (int k = 0; k < 9; ++k) {
    const T identity = (k % 4 == 0) ? T(1) : T(0);
    rot[k] = (s * h[k] + (identity + h2[k])) - c * h2[k];
  }
  f.rot(v, angle, m.data());
  expect_elems(m.data(), rot);
}

const mat3_routines<double, rv::cuvect3> mat3_double = {
    rv::mat3_transpose, rv::mat3_copy,      rv::mat3_det,
    rv::mat3_inverse,   rv::mat3_mult,      rv::mat3_mult,
    rv::mat3_hodgedual, rv::mat3_hodgedual, rv::mat3_rot_from_axisangle};
const mat3_routines<float, rv::cuvect3f> mat3_float = {
    rv::mat3f_transpose, rv::mat3f_copy,      rv::mat3f_det,
    rv::mat3f_inverse,   rv::mat3f_mult,      rv::mat3f_mult,
    rv::mat3f_hodgedual, rv::mat3f_hodgedual, rv::mat3f_rot_from_axisangle};

template <class V, class T, std::size_t N, class Dot, class Norm, class Normalize, class Proj>
void fuzz_vectors(fuzz::input& in, bool tame, Dot dot, Norm norm, Normalize normalize, Proj proj) {
  const std::array<T, N> a = take_array<T, N>(in, tame), b = take_array<T, N>(in, tame);
  const T s = take_value<T>(in, tame);
  check_vectors<V>(a, b, s, take_index(in), dot, norm, normalize, proj);
}

template <class V, class T, class Cross>
void fuzz_cross2(fuzz::input& in, bool tame, Cross cross) {
  const std::array<T, 2> a = take_array<T, 2>(in, tame), b = take_array<T, 2>(in, tame);
  FUZZ_CHECK(same(cross(V(a[0], a[1]), V(b[0], b[1])), a[0] * b[1] - a[1] * b[0]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input in{data, size};
  while (!in.empty()) {
    const std::uint8_t op = in.take<std::uint8_t>();
    const bool tame = op & 0x80;
    switch ((op & 0x7f) % 14) {
      case 0:
        fuzz_vectors<rv::cuvect2, double, 2>(in, tame, rv::cuvect2_dot, rv::cuvect2_norm,
                                             rv::cuvect2_normalize, rv::cuvect2_proj);
        fuzz_cross2<rv::cuvect2, double>(in, tame, rv::cuvect2_cross);
        break;
      case 1:
        fuzz_vectors<rv::cuvect2f, float, 2>(in, tame, rv::cuvect2f_dot, rv::cuvect2f_norm,
                                             rv::cuvect2f_normalize, rv::cuvect2f_proj);
        fuzz_cross2<rv::cuvect2f, float>(in, tame, rv::cuvect2f_cross);
        break;
      case 2:
        fuzz_vectors<rv::cuvect4, double, 4>(in, tame, rv::cuvect4_dot, rv::cuvect4_norm,
                                             rv::cuvect4_normalize, rv::cuvect4_proj);
        break;
      case 3:
        fuzz_vectors<rv::cuvect4f, float, 4>(in, tame, rv::cuvect4f_dot, rv::cuvect4f_norm,
                                             rv::cuvect4f_normalize, rv::cuvect4f_proj);
        break;
      case 4:
        check_matrices<rv::cumat2, rv::cuvect2, double, 2>(in, tame);
        break;
      case 5:
        check_matrices<rv::cumat2f, rv::cuvect2f, float, 2>(in, tame);
        break;
      case 6:
        check_matrices<rv::cumat3, rv::cuvect3, double, 3>(in, tame);
        break;
      case 7:
        check_matrices<rv::cumat3f, rv::cuvect3f, float, 3>(in, tame);
        break;
      case 8:
        check_matrices<rv::cumat4, rv::cuvect4, double, 4>(in, tame);
        break;
      case 9:
        check_matrices<rv::cumat4f, rv::cuvect4f, float, 4>(in, tame);
        break;
      case 10:
        check_mat2_arrays<double, rv::cuvect2>(
            in, tame, rv::mat2_copy, rv::mat2_transpose, rv::mat2_inverse, rv::mat2_rot_from_angle,
            [](const double* a, const double* b, double* out) { rv::mat2_mult(a, b, out); },
            [](const double* m, rv::cuvect2 v) { return rv::mat2_mult(m, v); });
        break;
      case 11:
        check_mat2_arrays<float, rv::cuvect2f>(
            in, tame, rv::mat2f_copy, rv::mat2f_transpose, rv::mat2f_inverse,
            rv::mat2f_rot_from_angle,
            [](const float* a, const float* b, float* out) { rv::mat2f_mult(a, b, out); },
            [](const float* m, rv::cuvect2f v) { return rv::mat2f_mult(m, v); });
        break;
      case 12:
        check_mat3_arrays(in, tame, mat3_double);
        break;
      default:
        check_mat3_arrays(in, tame, mat3_float);
        break;
    }
  }
  return 0;
}
