// The library's value routines per call; their peers (Eigen, std::complex) are in
// values_peers.cpp, over the same operands, in the same program.

#include <utility>
#include <vector>

#include "per_call.hpp"
#include "ravuzav/cuvect3.hpp"
#include "ravuzav/cuvect4.hpp"
#include "ravuzav/kelcu_comp128.hpp"
#include "ravuzav/kelcu_comp64.hpp"

namespace {

template <class C, class T>
C complex_of(T re, T im) {
  C c;
  c.re = re;
  c.im = im;
  return c;
}

// Complex operands scaled to [-4, 4), a range where exp neither overflows nor underflows.
template <class C>
std::vector<std::pair<C, C>> complex_pairs() {
  using T = decltype(C().re);
  const auto part = [](int k, int c) { return static_cast<T>(4 * bench::operand(k, c)); };
  std::vector<std::pair<C, C>> v(bench::calls);
  for (int k = 0; k < bench::calls; ++k)
    v[k] = {complex_of<C>(part(k, 0), part(k, 1)), complex_of<C>(part(k, 2), part(k, 3))};
  return v;
}

void cumat4_inverse(benchmark::State& state) {
  bench::per_call(state, bench::matrices<ravuzav::cumat4, 4>(),
                  [](const ravuzav::cumat4& m) { return m.inverse(); });
}
void cumat3_inverse(benchmark::State& state) {
  bench::per_call(state, bench::matrices<ravuzav::cumat3, 3>(),
                  [](const ravuzav::cumat3& m) { return m.inverse(); });
}
void cuvect3_normalize(benchmark::State& state) {
  bench::per_call(state, bench::vectors<ravuzav::cuvect3>(0),
                  [](ravuzav::cuvect3 v) { return ravuzav::cuvect3_normalize(v); });
}
void cuvect3_cross(benchmark::State& state) {
  const std::vector<ravuzav::cuvect3> a = bench::vectors<ravuzav::cuvect3>(0),
                                      b = bench::vectors<ravuzav::cuvect3>(3);
  std::vector<std::pair<ravuzav::cuvect3, ravuzav::cuvect3>> ab(bench::calls);
  for (int k = 0; k < bench::calls; ++k)
    ab[k] = {a[k], b[k]};
  bench::per_call(state, ab,
                  [](const auto& p) { return ravuzav::cuvect3_cross(p.first, p.second); });
}

template <class C>
void complex_div(benchmark::State& state) {
  bench::per_call(state, complex_pairs<C>(), [](const auto& p) { return p.first / p.second; });
}
template <class C>
void complex_exp(benchmark::State& state) {
  bench::per_call(state, complex_pairs<C>(),
                  [](const auto& p) { return ravuzav::cmp::exp(p.first); });
}
template <class C>
void complex_log(benchmark::State& state) {
  bench::per_call(state, complex_pairs<C>(),
                  [](const auto& p) { return ravuzav::cmp::log(p.first); });
}

using ravuzav::cmp::cucomp128;
using ravuzav::cmp::cucomp64;

}  // namespace

BENCHMARK(cumat4_inverse)->Name("cumat4_inverse/ravuzav");
BENCHMARK(cumat3_inverse)->Name("cumat3_inverse/ravuzav");
BENCHMARK(cuvect3_normalize)->Name("cuvect3_normalize/ravuzav");
BENCHMARK(cuvect3_cross)->Name("cuvect3_cross/ravuzav");
BENCHMARK(complex_div<cucomp128>)->Name("cucomp128_div/ravuzav");
BENCHMARK(complex_exp<cucomp128>)->Name("cucomp128_exp/ravuzav");
BENCHMARK(complex_log<cucomp128>)->Name("cucomp128_log/ravuzav");
BENCHMARK(complex_div<cucomp64>)->Name("cucomp64_div/ravuzav");
BENCHMARK(complex_exp<cucomp64>)->Name("cucomp64_exp/ravuzav");
BENCHMARK(complex_log<cucomp64>)->Name("cucomp64_log/ravuzav");

BENCHMARK_MAIN();
