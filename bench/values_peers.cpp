// The peers of bench_values.cu over the same operands: Eigen's fixed-size matrices and vectors,
// and std::complex.

#include <Eigen/Dense>
#include <complex>
#include <utility>
#include <vector>

#include "per_call.hpp"

namespace {

// The parts are scaled in double and only then cast, so the float pairs are the double pairs
// rounded to float and both precisions see matching operands.
template <class C>
std::vector<std::pair<C, C>> complex_pairs() {
  using T = typename C::value_type;
  // operand lies in [-1, 1), so a part lies in [-4, 4) before the cast: 0.25 becomes 1.0.
  const auto part = [](int k, int c) { return static_cast<T>(4 * bench::operand(k, c)); };
  std::vector<std::pair<C, C>> v(bench::calls);
  for (int k = 0; k < bench::calls; ++k)
    v[k] = {C(part(k, 0), part(k, 1)), C(part(k, 2), part(k, 3))};
  return v;
}

// inverse() returns an unevaluated expression. The lambda's explicit return type makes it compute
// inside the timed loop and gives per_call, which deduces its output type from the lambda, a plain
// matrix to store.
void matrix4_inverse(benchmark::State& state) {
  bench::per_call(state, bench::matrices<Eigen::Matrix4d, 4>(),
                  [](const Eigen::Matrix4d& m) -> Eigen::Matrix4d { return m.inverse(); });
}
void matrix3_inverse(benchmark::State& state) {
  bench::per_call(state, bench::matrices<Eigen::Matrix3d, 3>(),
                  [](const Eigen::Matrix3d& m) -> Eigen::Matrix3d { return m.inverse(); });
}
void vector3_normalized(benchmark::State& state) {
  bench::per_call(state, bench::vectors<Eigen::Vector3d>(0),
                  [](const Eigen::Vector3d& v) -> Eigen::Vector3d { return v.normalized(); });
}
// per_call hands its function one element, so both vectors travel as a pair, zipped before timing
// starts. Offsets 0 and 3 draw components 0 to 2 and 3 to 5, so the two vectors share no
// component.
void vector3_cross(benchmark::State& state) {
  const std::vector<Eigen::Vector3d> a = bench::vectors<Eigen::Vector3d>(0),
                                     b = bench::vectors<Eigen::Vector3d>(3);
  std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> ab(bench::calls);
  for (int k = 0; k < bench::calls; ++k)
    ab[k] = {a[k], b[k]};
  bench::per_call(state, ab,
                  [](const auto& p) -> Eigen::Vector3d { return p.first.cross(p.second); });
}

template <class C>
void complex_div(benchmark::State& state) {
  bench::per_call(state, complex_pairs<C>(), [](const auto& p) { return p.first / p.second; });
}
// Only the first of the pair is used, here and in complex_log; the second is still stepped over in
// memory.
template <class C>
void complex_exp(benchmark::State& state) {
  bench::per_call(state, complex_pairs<C>(), [](const auto& p) { return std::exp(p.first); });
}
template <class C>
void complex_log(benchmark::State& state) {
  bench::per_call(state, complex_pairs<C>(), [](const auto& p) { return std::log(p.first); });
}

}  // namespace

// Name sets what reports and filters see in place of the C++ function name. One iteration covers
// 1024 calls, so a reported 10240 ns means 10 ns per call.
BENCHMARK(matrix4_inverse)->Name("cumat4_inverse/eigen");
BENCHMARK(matrix3_inverse)->Name("cumat3_inverse/eigen");
BENCHMARK(vector3_normalized)->Name("cuvect3_normalize/eigen");
BENCHMARK(vector3_cross)->Name("cuvect3_cross/eigen");
BENCHMARK(complex_div<std::complex<double>>)->Name("cucomp128_div/std_complex");
BENCHMARK(complex_exp<std::complex<double>>)->Name("cucomp128_exp/std_complex");
BENCHMARK(complex_log<std::complex<double>>)->Name("cucomp128_log/std_complex");
BENCHMARK(complex_div<std::complex<float>>)->Name("cucomp64_div/std_complex");
BENCHMARK(complex_exp<std::complex<float>>)->Name("cucomp64_exp/std_complex");
BENCHMARK(complex_log<std::complex<float>>)->Name("cucomp64_log/std_complex");
