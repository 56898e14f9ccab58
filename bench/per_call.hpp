#pragma once
// Per-call timing of value routines: each iteration maps one fixed array of inputs, so both sides
// of a comparison see the same operands and the same loop around the call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace bench {

constexpr int calls = 1024;

// Operand k, component c, in [-1, 1): the same numbers on every side of a comparison.
inline double operand(int k, int c) {
  std::uint32_t h =
      static_cast<std::uint32_t>(k) * 2654435761u ^ static_cast<std::uint32_t>(c) * 40503u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return static_cast<double>(h) / 2147483648.0 - 1.0;
}

// n-by-n operands made diagonally dominant, so every inverse is well conditioned.
inline double matrix_entry(int k, int row, int col, int n) {
  return operand(k, row + n * col) + (row == col ? 4.0 : 0.0);
}

// calls n-by-n matrices of type M (indexed by (row, col)) with the entries above.
template <class M, int n>
std::vector<M> matrices() {
  std::vector<M> v(calls);
  for (int k = 0; k < calls; ++k)
    for (int row = 0; row < n; ++row)
      for (int col = 0; col < n; ++col)
        v[k](row, col) = matrix_entry(k, row, col, n);
  return v;
}

// calls 3-vectors of type V built from components offset .. offset + 2.
template <class V>
std::vector<V> vectors(int offset) {
  std::vector<V> v(calls);
  for (int k = 0; k < calls; ++k)
    v[k] = V(operand(k, offset), operand(k, offset + 1), operand(k, offset + 2));
  return v;
}

template <class In, class F>
void per_call(benchmark::State& state, const std::vector<In>& in, F f) {
  using Out = decltype(f(in[0]));
  std::vector<Out> out(in.size());
  for (auto _ : state) {
    for (std::size_t k = 0; k < in.size(); ++k)
      out[k] = f(in[k]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

}  // namespace bench
