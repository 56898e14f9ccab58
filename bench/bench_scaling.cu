// dbuff_sum and dbuff_rand_dpr32n from 2^10 to 2^26 elements: the cost per element where the
// launch and the partials dominate, and where the buffer does.

#include <vector>

#include "bench_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

void sum(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench::device_floats d(bench::varied_values(n));
  for (auto _ : state)
    benchmark::DoNotOptimize(ravuzav::dbuff_sum(d.ptr, n));
  bench::set_bytes(state, n);
}

void rand_normal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench::device_floats d{std::vector<float>(static_cast<std::size_t>(n))};
  int seed = 15;
  for (auto _ : state) {
    ravuzav::dbuff_rand_dpr32n(d.ptr, n, &seed, ravuzav::kelcu_defnblocks,
                               ravuzav::kelcu_defnthreads);
    benchmark::ClobberMemory();
  }
  bench::set_bytes(state, n);
}

}  // namespace

BENCHMARK(sum)
    ->Name("scaling/dbuff_sum")
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 26)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(rand_normal)
    ->Name("scaling/dbuff_rand_dpr32n")
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 26)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
