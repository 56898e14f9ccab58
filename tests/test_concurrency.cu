// Several host threads at once, each with its own seed, buffers and current device, calling
// the fills, the reductions and both mirrors. The runtime's current device, pending error and
// injected faults belong to the calling thread, so concurrent callers must neither change each
// other's results nor see each other's errors.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ravuzav/kelcuarray_dops.hpp"
#include "ravuzav/kelcurarray.hpp"
#include "support/support.hpp"

namespace ravuzav {
namespace {

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> b(v.size());
  if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
  return b;
}

using ravuzav::test::bits;

// Everything one caller's work produced, as bit patterns.
struct outcome {
  std::vector<std::uint32_t> uniform, normal;
  int seed = 0;
  std::uint32_t sum = 0, min = 0, max = 0, filled_sum = 0, mirror_sum = 0;
  std::vector<int> ragged;
  int device_after = -1;
  int ragged_device = -1;
  int errors_seen = 0;  // pending errors found after any step

  bool operator==(const outcome& o) const {
    return uniform == o.uniform && normal == o.normal && seed == o.seed && sum == o.sum &&
           min == o.min && max == o.max && filled_sum == o.filled_sum &&
           mirror_sum == o.mirror_sum && ragged == o.ragged && device_after == o.device_after &&
           ragged_device == o.ragged_device && errors_seen == o.errors_seen;
  }
};

// Two devices where the machine has them (the CPU runtime emulates them), otherwise one.
int devices = 1;

void use_two_devices() {
#if defined(RAVUZAV_BACKEND_HOST)
  hostrt::set_device_count(2);
#endif
  int n = 0;
  cudaGetDeviceCount(&n);
  cudaGetLastError();
  devices = n >= 2 ? 2 : 1;
}

// One caller's work; t picks its device, seed, sizes and grids, so no two callers agree.
outcome work(int t) {
  outcome r;
  auto step_done = [&r] {
    if (cudaGetLastError() != cudaSuccess) ++r.errors_seen;
  };
  cudaSetDevice(t % devices);
  int seed = 1000 + 7 * t;
  const int n = 3000 + 512 * t;
  float* buffer = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&buffer), n * sizeof(float));
  std::vector<float> host(n);
  auto read = [&] {
    cudaMemcpy(host.data(), buffer, n * sizeof(float), cudaMemcpyDeviceToHost);
    return host;
  };

  dbuff_rand_dpr32(buffer, n, &seed, 8 + t, 64);
  step_done();
  r.uniform = bits(read());
  r.sum = bits(dbuff_sum(buffer, n));
  step_done();
  float lo = 0, hi = 0;
  dbuff_minmax(buffer, n, &lo, &hi);
  step_done();
  r.min = bits(lo);
  r.max = bits(hi);
  dbuff_rand_dpr32n(buffer, n, &seed, 16, 32 + t);
  step_done();
  r.normal = bits(read());
  r.seed = seed;
  dbuff_setall(buffer, n, 0.25f * static_cast<float>(t + 1), 4, 64);
  step_done();
  r.filled_sum = bits(dbuff_sum(buffer, n));
  step_done();
  cudaFree(buffer);

  cuarray<float> a;
  a.resize(200);
  for (int i = 0; i < a.length; ++i)
    a.data[i] = host[i];
  cuarray<float>* d = nullptr;
  float* dsum = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&dsum), sizeof(float));
  if (a._device_send_overwrite(&d) == 1) launch(test_cuarray_sum_kf, 1, 1, d, dsum);
  cudaDeviceSynchronize();
  float mirror_sum = -1;
  cudaMemcpy(&mirror_sum, dsum, sizeof(float), cudaMemcpyDeviceToHost);
  r.mirror_sum = bits(mirror_sum);
  a.device_delete(&d);
  cudaFree(dsum);
  step_done();

  {
    curarray<int> c;
    c.resize(6 + t);
    for (int j = 0; j < c.count; ++j)
      c.resize_array(j, (j + t) % 5);
    curarray_device_send(&c);
    step_done();
    if (c.devptr != nullptr) launch(test_kelcurarray1_kf1, 3, 1, c.devptr);
    cudaDeviceSynchronize();
    step_done();
    for (int j = 0; j < c.count; ++j)
      c.resize_array(j, (j + t + 1) % 6);
    curarray_push(&c);
    curarray_pull(&c);
    step_done();
    for (int j = 0; j < c.count; ++j) {
      r.ragged.push_back(c.lengths[j]);
      for (int k = 0; k < c.lengths[j]; ++k)
        r.ragged.push_back(c.hostarrays[j][k]);
    }
    r.ragged_device = c.device;
  }
  cudaGetDevice(&r.device_after);
  return r;
}

constexpr int callers = 4;
constexpr int rounds = 3;

// The same work once after another on this thread: what every concurrent round must give.
std::vector<outcome> one_after_another() {
  std::vector<outcome> want;
  for (int t = 0; t < callers; ++t)
    want.push_back(work(t));
  cudaSetDevice(0);
  return want;
}

// Every caller's rounds at once, each caller on a thread of its own, beside (when given) on one
// more; what they all print.
std::string run_callers(std::vector<std::vector<outcome>>& got,
                        const std::function<void()>& beside = nullptr) {
  return test::capture_stdout([&] {
    std::vector<std::thread> threads;
    if (beside) threads.emplace_back(beside);
    for (int t = 0; t < callers; ++t)
      threads.emplace_back([&got, t] {
        for (int round = 0; round < rounds; ++round)
          got[t][round] = work(t);
      });
    for (std::thread& th : threads)
      th.join();
  });
}

void expect_sequential_results(const std::vector<std::vector<outcome>>& got,
                               const std::vector<outcome>& want) {
  for (int t = 0; t < callers; ++t)
    for (int round = 0; round < rounds; ++round)
      EXPECT_TRUE(got[t][round] == want[t]) << "caller " << t << ", round " << round;
}

TEST(Concurrency, CallersOnSeveralThreadsGetTheirSequentialResults) {
  RAVUZAV_REQUIRE_DEVICE();
  use_two_devices();
  const std::vector<outcome> want = one_after_another();
  for (int t = 0; t < callers; ++t) {
    EXPECT_EQ(want[t].errors_seen, 0) << "caller " << t;
    EXPECT_EQ(want[t].device_after, t % devices) << "caller " << t;
    EXPECT_EQ(want[t].ragged_device, t % devices) << "caller " << t;
    EXPECT_FALSE(want[t].ragged.empty());
  }
  // Different inputs must give different results, or equality below would prove nothing.
  EXPECT_NE(want[0].uniform, want[1].uniform);
  EXPECT_NE(want[0].seed, want[1].seed);

  std::vector<std::vector<outcome>> got(callers, std::vector<outcome>(rounds));
  EXPECT_EQ(run_callers(got), "");
  expect_sequential_results(got, want);
}

#if defined(RAVUZAV_BACKEND_HOST)
// One thread fails again and again (a bad grid, an injected allocation failure, a bad device)
// while the others work: only its own lines are printed, and the others see no error at all.
TEST(Concurrency, AnErrorOnOneThreadIsNeverReportedOnAnother) {
  use_two_devices();
  const std::vector<outcome> want = one_after_another();
  constexpr int failing_rounds = 50;

  std::vector<std::vector<outcome>> got(callers, std::vector<outcome>(rounds));
  int own_errors_seen = 0;
  const std::string out = run_callers(got, [&own_errors_seen] {
    std::vector<float> ones(1000, 1.0f);
    float* buffer = nullptr;
    cudaMalloc(reinterpret_cast<void**>(&buffer), ones.size() * sizeof(float));
    cudaMemcpy(buffer, ones.data(), ones.size() * sizeof(float), cudaMemcpyHostToDevice);
    for (int i = 0; i < failing_rounds; ++i) {
      dbuff_setall(buffer, 1000, 2.0f, 0, 32);
      hostrt::fail_nth_malloc(1);
      dbuff_sum(buffer, 1000);
      if (cudaSetDevice(5) != cudaSuccess && cudaGetLastError() == cudaErrorInvalidDevice)
        ++own_errors_seen;
    }
    cudaFree(buffer);
  });

  EXPECT_EQ(own_errors_seen, failing_rounds);
  const std::string bad_grid = std::string("kelcu::dbuff_setall error: ") +
                               cudaGetErrorString(cudaErrorInvalidConfiguration);
  const std::string no_memory =
      std::string("kelcu::dbuff_sum error: ") + cudaGetErrorString(cudaErrorMemoryAllocation);
  int bad_grids = 0, no_memories = 0;
  for (const std::string& line : test::lines(out)) {
    if (line == bad_grid) {
      ++bad_grids;
    } else if (line == no_memory) {
      ++no_memories;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(bad_grids, failing_rounds);
  EXPECT_EQ(no_memories, failing_rounds);
  expect_sequential_results(got, want);
}
#endif

}  // namespace
}  // namespace ravuzav
