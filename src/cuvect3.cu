#include <cstdio>
#include <cstdlib>

#include "ravuzav/cuvect3.hpp"
#include "ravuzav/cuvect3f.hpp"

namespace ravuzav {

namespace detail {
namespace {

template <class T>
void print_vectors(basic_cuvect3<T> a, basic_cuvect3<T> b, basic_cuvect3<T> c) {
  for (int i = 0; i < 3; ++i)
    std::printf("a[%d] = %1.3f, b[%d] = %1.3f, c[%d] = %1.3f\n", i, static_cast<double>(a[i]), i,
                static_cast<double>(b[i]), i, static_cast<double>(c[i]));
}

template <class T>
void print_dots_and_norms(basic_cuvect3<T> a, basic_cuvect3<T> b, basic_cuvect3<T> c) {
  std::printf("c dot a = %1.3f, c dot b = %1.3f\n", static_cast<double>(dot(c, a)),
              static_cast<double>(dot(c, b)));
  std::printf("norm(a)=%1.3f, norm(b)=%1.3f, norm(c)=%1.3f\n", static_cast<double>(norm(a)),
              static_cast<double>(norm(b)), static_cast<double>(norm(c)));
}

template <class T>
void print_matrix(const char* format, const T* m) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      std::printf(format, i, j, static_cast<double>(m[i + 3 * j]));
}

double unit_from_rand(int r) {
  return r / 2147483647.0;
}

}  // namespace

template <class T>
void print_vect_logic1(T (*unit)(int r)) {
  std::printf("3 dim vector and matrix functional tests on host side\n");
  basic_cuvect3<T> a;
  basic_cuvect3<T> b;
  basic_cuvect3<T> c;

  T ma[9];
  T mb[9];
  T mc[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const T x = unit(std::rand());
      ma[i + 3 * j] = x;
      mb[i + 3 * j] = x;
    }
  }
  mat3_inverse(mb);
  mat3_mult(ma, mb, mc);
  print_matrix("ma[%d,%d] = %1.3f\n", ma);
  print_matrix("mb[%d,%d] = %1.3f\n", mb);
  print_matrix("mc[%d,%d] = %1.3f\n", mc);

  a = basic_cuvect3<T>(1, 1, 1);
  b = mat3_mult(ma, a);
  b = mat3_mult(mb, b);
  for (int i = 0; i < 3; ++i)
    std::printf("a[%d] = %1.3f, b[%d] = %1.3f\n", i, static_cast<double>(a[i]), i,
                static_cast<double>(b[i]));

  a = basic_cuvect3<T>(1, 0, 1);
  b = basic_cuvect3<T>(0, 1, -1);
  c = a + b;
  print_vectors(a, b, c);
  c = c / T(2);
  print_vectors(a, b, c);
  c = cross(a, b);
  print_vectors(a, b, c);
  print_dots_and_norms(a, b, c);

  a = normalize(a);
  b = normalize(b);
  c = normalize(c);
  print_vectors(a, b, c);
  print_dots_and_norms(a, b, c);
}

template void print_vect_logic1<double>(double (*)(int));
template void print_vect_logic1<float>(float (*)(int));

}  // namespace detail

void test_cudavect_logic1() {
  detail::print_vect_logic1<double>(detail::unit_from_rand);
}

}  // namespace ravuzav
