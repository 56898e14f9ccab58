#pragma once
// Helpers shared by the test files.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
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

// A device result against the host's: bit for bit, so signed zeros and infinities count, except
// that any NaN matches any NaN. GPUs make NaN with other signs and payloads than the host does
// (negation is an addition there), and only the constants fix NaN bits.
template <class T>
::testing::AssertionResult same_on_device(T device, T host) {
  if (std::isnan(device) && std::isnan(host)) return ::testing::AssertionSuccess();
  if (bits(device) == bits(host)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "device " << device << " (bits " << std::hex << bits(device) << "), host " << host
         << " (bits " << bits(host) << ")";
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

// Threads per block of the tests' value-type kernels: the library's default, so a routine whose
// register use forbids that launch in a user's kernel fails here too.
constexpr int kernel_threads = 512;

// Threads per block of the kernels that call a whole module's routines at once and so need more
// than 128 registers: a thread has at most 255, and 256 of them fill one block's 64 K registers,
// so these launch on every GPU. tools/device_fit/launch_sizes.txt lists every test launch.
constexpr int batch_threads = 256;

// Blocks of nthreads that cover n items, at least one.
constexpr int blocks_for(int n, int nthreads) {
  return n > 0 ? (n + nthreads - 1) / nthreads : 1;
}

// Launches kernel and waits for it; fails with the launch's error or the kernel's.
template <class... P, class... A>
::testing::AssertionResult launched(void (*kernel)(P...), int nblocks, int nthreads, A&&... args) {
  ravuzav::launch(kernel, nblocks, nthreads, std::forward<A>(args)...);
  const cudaError_t at_launch = cudaGetLastError();
  const cudaError_t at_end = cudaDeviceSynchronize();
  const cudaError_t error = at_launch != cudaSuccess ? at_launch : at_end;
  if (error == cudaSuccess) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "launch of " << nblocks << " x " << nthreads << " threads: " << cudaGetErrorName(error)
         << ": " << cudaGetErrorString(error);
}

// A runtime call and the error it must give, which must then be the thread's last error too.
struct error_case {
  const char* what;
  std::function<cudaError_t()> call;
  cudaError_t want;
};
template <std::size_t N>
void expect_errors(const error_case (&cases)[N]) {
  for (const error_case& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.what;
    EXPECT_EQ(cudaGetLastError(), c.want) << c.what;
  }
}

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

// Tests that launch kernels or touch device memory start with this. They skip without a device,
// except in a build that validates a card (RAVUZAV_REQUIRE_DEVICE), where a skip would hide that
// nothing ran.
#if defined(RAVUZAV_TEST_REQUIRE_DEVICE)
#define RAVUZAV_REQUIRE_DEVICE()                                                           \
  do {                                                                                     \
    if (!::ravuzav::test::have_device()) GTEST_FAIL() << "no CUDA device on this machine"; \
  } while (0)
#else
#define RAVUZAV_REQUIRE_DEVICE()                                                           \
  do {                                                                                     \
    if (!::ravuzav::test::have_device()) GTEST_SKIP() << "no CUDA device on this machine"; \
  } while (0)
#endif
