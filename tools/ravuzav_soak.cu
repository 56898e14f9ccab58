// Soak of the CPU runtime's launch path: host threads launch grids of many sizes at once,
// mixed with the buffer routines, and every result is checked. Not part of CI: it runs for
// minutes. Usage: ravuzav_soak [seconds=180] [host threads=8]; prints its figures and exits
// non-zero on any wrong result.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ravuzav/kelcuarray_dops.hpp"
#include "ravuzav/platform.hpp"

namespace {

__global__ void count_runs(unsigned* runs) {
  atomicAdd(&runs[blockIdx.x], 1u);
}

struct figures {
  std::atomic<long long> launches{0}, sums{0}, fills{0}, wrong{0}, errors{0};
};

constexpr int max_blocks = 4096, fill_n = 100000;

void caller(int index, std::chrono::steady_clock::time_point end, const std::vector<float>& fill,
            figures& f) {
  std::mt19937 pick(1234u + static_cast<unsigned>(index));
  const int threads[] = {1, 3, 32, 64, 128, 256, 1024};
  unsigned* runs = nullptr;
  int* ints = nullptr;
  float* floats = nullptr;
  if (cudaMalloc(&runs, max_blocks * sizeof(unsigned)) != cudaSuccess ||
      cudaMalloc(&ints, fill_n * sizeof(int)) != cudaSuccess ||
      cudaMalloc(&floats, fill_n * sizeof(float)) != cudaSuccess) {
    ++f.errors;
    return;
  }
  std::vector<int> ones(fill_n, 1);
  cudaMemcpy(ints, ones.data(), fill_n * sizeof(int), cudaMemcpyHostToDevice);
  std::vector<unsigned> got(max_blocks);
  std::vector<float> got_fill(fill_n);
  while (std::chrono::steady_clock::now() < end) {
    const int what = static_cast<int>(pick() % 8);
    if (what == 0) {
      const int n = 1 + static_cast<int>(pick() % fill_n);
      f.wrong += ravuzav::dbuff_sum(static_cast<const int*>(ints), n) != n;
      ++f.sums;
    } else if (what == 1) {
      int seed = 42;
      ravuzav::dbuff_rand_dpr32(floats, fill_n, &seed, 64, 256);
      cudaMemcpy(got_fill.data(), floats, fill_n * sizeof(float), cudaMemcpyDeviceToHost);
      f.wrong += std::memcmp(got_fill.data(), fill.data(), fill_n * sizeof(float)) != 0;
      ++f.fills;
    } else {
      // Mostly small grids, whose launches come fastest and reuse the pool's slots most.
      const int nb = 1 + static_cast<int>(pick() % (2u << (pick() % 12)));
      const int nt = threads[pick() % (sizeof threads / sizeof threads[0])];
      if (static_cast<long long>(nb) * nt > 2000000) continue;
      cudaMemset(runs, 0, nb * sizeof(unsigned));
      ravuzav::launch(count_runs, nb, nt, runs);
      cudaMemcpy(got.data(), runs, nb * sizeof(unsigned), cudaMemcpyDeviceToHost);
      for (int b = 0; b < nb; ++b)
        if (got[b] != static_cast<unsigned>(nt)) {
          ++f.wrong;
          break;
        }
      ++f.launches;
    }
    if (cudaDeviceSynchronize() != cudaSuccess) ++f.errors;
  }
  cudaFree(runs);
  cudaFree(ints);
  cudaFree(floats);
}

std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);)
    ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 180.0;
  const int nthreads = argc > 2 ? std::atoi(argv[2]) : 8;
  // The reference fill, made with one worker before anything runs concurrently.
  std::vector<float> fill(fill_n);
  {
    ravuzav::hostrt::set_worker_count(1);
    float* d = nullptr;
    cudaMalloc(&d, fill_n * sizeof(float));
    int seed = 42;
    ravuzav::dbuff_rand_dpr32(d, fill_n, &seed, 64, 256);
    cudaMemcpy(fill.data(), d, fill_n * sizeof(float), cudaMemcpyDeviceToHost);
    cudaFree(d);
    ravuzav::hostrt::set_worker_count(0);
  }
  figures f;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::vector<std::thread> callers;
  for (int i = 0; i < nthreads; ++i)
    callers.emplace_back(caller, i, end, std::cref(fill), std::ref(f));
  for (std::thread& t : callers)
    t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "host threads %d, workers %d, %.1f s: %lld launches, %lld dbuff_sum, %lld random fills; "
      "wrong results %lld, errors %lld; %zu mappings at the end\n",
      nthreads, ravuzav::hostrt::worker_count(), took, f.launches.load(), f.sums.load(),
      f.fills.load(), f.wrong.load(), f.errors.load(), mappings());
  return f.wrong.load() == 0 && f.errors.load() == 0 ? 0 : 1;
}
