// A CUDA program as its author would write it for nvcc, with <<<>>> launches: on the host
// backend ravuzav_use_backend rewrites it at build time. Launches must keep C++ call semantics
// and every line its number.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "launch_kernels.cuh"
#include "included_kernels.cu"
#include "support/support.hpp"

int plain_round_trip(int value);

namespace {

// Device memory for n ints, filled from and read back into host vectors.
struct device_ints {
  int* p = nullptr;
  int n;
  explicit device_ints(std::vector<int> values) : n(static_cast<int>(values.size())) {
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(int)), cudaSuccess);
    cudaMemcpy(p, values.data(), n * sizeof(int), cudaMemcpyHostToDevice);
  }
  explicit device_ints(int count) : device_ints(std::vector<int>(count, 0)) {}
  ~device_ints() { cudaFree(p); }
  std::vector<int> get() const {
    std::vector<int> out(n);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cudaMemcpy(out.data(), p, n * sizeof(int), cudaMemcpyDeviceToHost);
    return out;
  }
};

std::vector<int> iota(int n, int from = 0) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = from + i;
  return v;
}

__global__ void scaled(int* out, int n, float s = 2.f) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = static_cast<int>(static_cast<float>(i) * s);
}

__global__ void overloaded(int* out, int v) {
  out[threadIdx.x] = v;
}
__global__ void overloaded(int* out, double v) {
  out[threadIdx.x] = -static_cast<int>(v);
}

template <class T>
__global__ void fill(T* out, T v) {
  out[threadIdx.x] = v;
}

template <class T, int N>
__global__ void fill_n(T* out) {
  out[threadIdx.x] = static_cast<T>(N);
}

__global__ void store_float(float* out, float v) {
  out[threadIdx.x] = v;
}

__global__ void set_all(int* out, int v) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

// Sets out to v unless a mask is given and clear.
__global__ void set_when(int* out, const int* mask, int v = 1) {
  if (mask == nullptr || mask[threadIdx.x]) out[threadIdx.x] = v;
}

__global__ void raise_flags(volatile int* flags) {
  flags[threadIdx.x] = 1;
}

struct alignas(16) quad {
  float v[4];
};

// Dynamic shared memory of 16-byte elements, as float4 programs use it.
__global__ void quad_alignment(int* misaligned) {
  extern __shared__ quad quads[] __attribute__((aligned(16)));
  quads[threadIdx.x].v[0] = 1.f;
  if (reinterpret_cast<std::uintptr_t>(&quads[threadIdx.x]) % 16 != 0) misaligned[0] = 1;
}

__device__ unsigned lane_of_thread() {
  unsigned lane;
#if defined(__CUDA_ARCH__)
  asm("mov.u32 %0, %%laneid;" : "=r"(lane));
#else
  lane = threadIdx.x % warpSize;
#endif
  return lane;
}

__global__ void lanes(int* out) {
  out[threadIdx.x] = static_cast<int>(lane_of_thread());
}

namespace inner {
__global__ void mark(int* out, int v) {
  out[threadIdx.x] = v;
}
}  // namespace inner

// A launch's commas split macro arguments under nvcc too, so macros that take launches are
// variadic.
#define TWICE(...) \
  __VA_ARGS__;     \
  __VA_ARGS__
#define LAUNCH_ONE_BLOCK(kernel, threads, ...) kernel<<<1, threads>>>(__VA_ARGS__)

TEST(LaunchSyntax, DefaultArgumentsFillIn) {
  RAVUZAV_REQUIRE_DEVICE();
  device_ints d(100);
  scaled<<<4, 32>>>(d.p, 100);
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i)
    want[i] = 2 * i;
  EXPECT_EQ(d.get(), want);
  scaled<<<4, 32>>>(d.p, 100, 3.f);
  for (int i = 0; i < 100; ++i)
    want[i] = 3 * i;
  EXPECT_EQ(d.get(), want);
}

TEST(LaunchSyntax, OverloadsAndTemplatesResolveAsInACall) {
  RAVUZAV_REQUIRE_DEVICE();
  device_ints d(4);
  overloaded<<<1, 4>>>(d.p, 7);
  EXPECT_EQ(d.get(), std::vector<int>(4, 7));
  overloaded<<<1, 4>>>(d.p, 2.0);
  EXPECT_EQ(d.get(), std::vector<int>(4, -2));
  fill<<<1, 4>>>(d.p, 5);  // T deduced as int
  EXPECT_EQ(d.get(), std::vector<int>(4, 5));
  // clang-format off: a kernel name spread over lines, which the rewrite must not shorten
  fill_n<int, 9><<<1, 4>>>(d.p);
  // clang-format on
  EXPECT_EQ(d.get(), std::vector<int>(4, 9));

  double* dd = nullptr;
  ASSERT_EQ(cudaMalloc(&dd, 4 * sizeof(double)), cudaSuccess);
  fill<<<1, 4>>>(dd, 0.1);  // T deduced as double: no rounding to float on the way
  double back[4] = {};
  cudaMemcpy(back, dd, sizeof back, cudaMemcpyDeviceToHost);
  cudaFree(dd);
  for (double b : back)
    EXPECT_EQ(b, 0.1);
}

TEST(LaunchSyntax, ArgumentsAreConvertedAndEvaluatedOnce) {
  RAVUZAV_REQUIRE_DEVICE();
  float* f = nullptr;
  ASSERT_EQ(cudaMalloc(&f, 2 * sizeof(float)), cudaSuccess);
  store_float<<<1, 2>>>(f, 0.1);  // a double, converted to the parameter's float
  float back[2] = {};
  EXPECT_EQ(cudaMemcpy(back, f, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(f);
  EXPECT_EQ(back[0], 0.1f);
  EXPECT_EQ(back[1], 0.1f);

  // A null pointer constant for a pointer parameter, and a default after it.
  device_ints flags(4);
  set_when<<<1, 4>>>(flags.p, NULL);
  EXPECT_EQ(flags.get(), std::vector<int>(4, 1));
  set_when<<<1, 4>>>(flags.p, 0, 5);
  EXPECT_EQ(flags.get(), std::vector<int>(4, 5));

  device_ints d(128);
  int calls = 0;
  auto next = [&] { return ++calls; };
  set_all<<<4, 32>>>(d.p, next());
  EXPECT_EQ(d.get(), std::vector<int>(128, 1));
  EXPECT_EQ(calls, 1);
}

TEST(LaunchSyntax, StreamsAndDynamicSharedMemory) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  device_ints d(iota(64));
  rotate_block<<<2, 32, 32 * sizeof(int), stream>>>(d.p);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  std::vector<int> want(64);
  for (int i = 0; i < 64; ++i)
    want[i] = (i / 32) * 32 + (i % 32 + 1) % 32;
  EXPECT_EQ(d.get(), want);
  cudaStreamDestroy(stream);

  device_ints misaligned(1);
  quad_alignment<<<1, 8, 8 * sizeof(quad)>>>(misaligned.p);
  EXPECT_EQ(misaligned.get(), std::vector<int>{0});
}

TEST(LaunchSyntax, RefusesWhatTheRuntimeRefuses) {
  RAVUZAV_REQUIRE_DEVICE();
  device_ints d(4);
  cudaGetLastError();
  set_all<<<1, 2048>>>(d.p, 1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  // More dynamic shared memory than a kernel may have without asking, then after asking: the
  // launch names its kernel, so the attribute set on it applies.
  rotate_block<<<1, 4, 64 * 1024>>>(d.p);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(
      cudaFuncSetAttribute(rotate_block, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024),
      cudaSuccess);
  rotate_block<<<1, 4, 64 * 1024>>>(d.p);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
#if defined(RAVUZAV_BACKEND_HOST)
  // A GPU faults on a host stack address; the runner finds it before the kernel runs.
  // The diagnostic names the kernel as the launch spells it.
  int on_stack[4] = {};
  ::testing::internal::CaptureStderr();
  set_all<<<1, 4>>>(on_stack, 1);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      err.rfind("ravuzav: kernel set_all (grid [1,1,1], block [4,1,1]): pointer argument 1", 0), 0u)
      << err;
  EXPECT_EQ(on_stack[0], 0);
  cudaGetLastError();
#endif
}

TEST(LaunchSyntax, VolatileParametersPointersAndNamespaces) {
  RAVUZAV_REQUIRE_DEVICE();
  device_ints d(8);
  raise_flags<<<1, 8>>>(d.p);
  EXPECT_EQ(d.get(), std::vector<int>(8, 1));
  device_ints e(8);
  ravuzav::launch(raise_flags, 1, 8, e.p);  // the library's launch takes them too
  EXPECT_EQ(e.get(), std::vector<int>(8, 1));
  void (*kernel)(int*, int) = overloaded;
  kernel<<<1, 8>>>(d.p, 4);
  EXPECT_EQ(d.get(), std::vector<int>(8, 4));
  inner::mark<<<1, 8>>>(d.p, 6);
  EXPECT_EQ(d.get(), std::vector<int>(8, 6));
  lanes<<<1, 8>>>(d.p);
  EXPECT_EQ(d.get(), iota(8));
}

TEST(LaunchSyntax, HeadersMacrosAndIncludedFiles) {
  RAVUZAV_REQUIRE_DEVICE();
  device_ints d(iota(8, 1));
  TWICE(add_one<<<1, 8>>>(d.p));
  EXPECT_EQ(d.get(), iota(8, 3));
  LAUNCH_ONE_BLOCK(included::square, 8, d.p);
  std::vector<int> want = iota(8, 3);
  for (int& w : want)
    w *= w;
  EXPECT_EQ(d.get(), want);
  device_ints r(iota(8));
  rotate_in_header(r.p, 2, 4);
  EXPECT_EQ(r.get(), (std::vector<int>{1, 2, 3, 0, 5, 6, 7, 4}));
  EXPECT_EQ(plain_round_trip(41), 41);
}

// The line of the first line in file that contains marker, counting from 1; 0 if none.
int line_of(const std::string& file, const std::string& marker) {
  std::ifstream in(file);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(marker) != std::string::npos && line.find("line_of(") == std::string::npos)
      return n;
  return 0;
}

TEST(LaunchSyntax, LinesAndFilesAreTheUsers) {
  // After launches spread over lines, extern __shared__ arrays and a header with both, __LINE__
  // and __FILE__ (and so assert's text and every compiler message) name the user's own file.
  const int here = __LINE__;  // source-line-marker
  const std::string file = __FILE__;
  EXPECT_NE(file.find("tests/cuda_programs/launch_syntax.cu"), std::string::npos) << file;
  EXPECT_EQ(file.find("ravuzav_rewrite"), std::string::npos) << file;
  EXPECT_EQ(here, line_of(file, "source-line-marker"));
  const std::string header = header_file();
  EXPECT_NE(header.find("tests/cuda_programs/launch_kernels.cuh"), std::string::npos) << header;
  EXPECT_EQ(header_line(), line_of(header, "header-line-marker"));
}

}  // namespace
