// cuRAND's host generators filling the same 25,000,000 floats, linked into bench_random_fills.
// A separate C++ file: curand.h brings the CUDA Runtime's own declarations, which must not meet
// the CPU runtime's in one translation unit.

#include <benchmark/benchmark.h>
// The CPU runtime's CUDA-named headers come first on the include path and do not declare the
// toolkit's library types, which curand.h uses.
#include <library_types.h>
#include <curand.h>

#include <memory>
#include <string>

namespace {

constexpr int count = 25000000;

void curand_host(benchmark::State& state, curandRngType_t type, bool normal) {
  curandGenerator_t gen;
  const curandStatus_t made = curandCreateGeneratorHost(&gen, type);
  if (made != CURAND_STATUS_SUCCESS) {
    state.SkipWithError(
        ("curandCreateGeneratorHost failed with status " + std::to_string(made)).c_str());
    return;
  }
  curandSetPseudoRandomGeneratorSeed(gen, 15);
  std::unique_ptr<float[]> out(new float[count]);
  auto fill = [&] {
    return normal ? curandGenerateNormal(gen, out.get(), count, 0.0f, 1.0f)
                  : curandGenerateUniform(gen, out.get(), count);
  };
  if (const curandStatus_t s = fill(); s != CURAND_STATUS_SUCCESS) {
    state.SkipWithError(("curandGenerate failed with status " + std::to_string(s)).c_str());
  } else {
    for (auto _ : state) {
      fill();
      benchmark::DoNotOptimize(out.get());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
  }
  curandDestroyGenerator(gen);
}

}  // namespace

BENCHMARK_CAPTURE(curand_host, xorwow_uniform, CURAND_RNG_PSEUDO_XORWOW, false)
    ->Name("rand/curand_xorwow")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(curand_host, philox_uniform, CURAND_RNG_PSEUDO_PHILOX4_32_10, false)
    ->Name("rand/curand_philox")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(curand_host, xorwow_normal, CURAND_RNG_PSEUDO_XORWOW, true)
    ->Name("randn/curand_xorwow")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(curand_host, philox_normal, CURAND_RNG_PSEUDO_PHILOX4_32_10, true)
    ->Name("randn/curand_philox")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
