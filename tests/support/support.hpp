#pragma once
// Helpers shared by the test files.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravuzav/platform.hpp"

namespace ravuzav {
namespace test {

// The bit patterns of a value, for comparisons that must see signed zeros and NaN payloads.
inline std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
inline std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Same value and, for zeros, the same sign; any NaN matches any NaN.
template <class T>
::testing::AssertionResult same(T got, T want) {
  if (std::isnan(want) ? std::isnan(got) : bits(got) == bits(want))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " (bits " << std::hex << bits(got)
                                       << "), want " << want << " (bits " << bits(want) << ")";
}

// Rounding-error factor of k floating-point operations, k·u / (1 − k·u), u the unit roundoff.
template <class T>
double gamma_k(int k) {
  const double u = std::numeric_limits<T>::epsilon() / 2;
  return k * u / (1 - k * u);
}

// Everything f writes to standard output (C stdio and the file descriptor alike).
std::string capture_stdout(const std::function<void()>& f);

// Splits text into lines without their line ends.
std::vector<std::string> lines(const std::string& text);

// True when the runtime reports at least one device; always so on the host backend.
bool have_device();

#if defined(RAVUZAV_BACKEND_HOST)
enum class runtime_call { malloc, memcpy };

// Runs prepare() and then run() once per cudaMalloc (or cudaMemcpy) call run makes, failing the
// n-th such call on round n, until a run makes fewer than n of them; check(n) follows each run
// whose fault fired. Returns the number of faults that fired.
int fail_each_call(runtime_call call, const std::function<void()>& prepare,
                   const std::function<void()>& run, const std::function<void(int)>& check);

// The library's host allocations are all non-throwing array news: fail the n-th next one of the
// calling thread (n = 0 disarms), and count them.
void fail_nth_host_alloc(int n);
unsigned long long host_alloc_count();
#endif

}  // namespace test
}  // namespace ravuzav

// Tests that launch kernels or touch device memory start with this.
#define RAVUZAV_REQUIRE_DEVICE()                                                           \
  do {                                                                                     \
    if (!::ravuzav::test::have_device()) GTEST_SKIP() << "no CUDA device on this machine"; \
  } while (0)
