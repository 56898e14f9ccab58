// What a kernel may say beyond arithmetic, under CUDA's names: qualifiers, namespace-scope
// __device__, __constant__ and __managed__ variables with the symbol calls, cache-hinted loads
// and stores, and the device clocks.

#include <cstdint>
#include <vector>

#include "support/support.hpp"

namespace {

__constant__ float weights[4];
__device__ int device_total;
__device__ long long device_table[8];
__managed__ int managed_flag = 5;

struct __align__(16) aligned_pair {
  float a, b;
};
static_assert(alignof(aligned_pair) == 16, "__align__ sets the alignment");

struct params {
  int scale;
  int offset;
};

__device__ __noinline__ int scaled(int x, int s) {
  return x * s;
}

__global__ void __launch_bounds__(128, 2)
    weighted_kf(const __grid_constant__ params p, const float4* __restrict__ in, float* out,
                int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float4 v = __ldg(in + i);
  const float w = weights[0] * v.x + weights[1] * v.y + weights[2] * v.z + weights[3] * v.w;
  __stcs(out + i, w + float(scaled(p.offset, p.scale)));
  atomicAdd(&device_total, 1);
}

TEST(DeviceSymbols, ConstantAndDeviceVariablesThroughTheSymbolCalls) {
  RAVUZAV_REQUIRE_DEVICE();
  const float w[4] = {1, 10, 100, 1000};
  ASSERT_EQ(cudaMemcpyToSymbol(weights, w, sizeof w), cudaSuccess);
  const int zero = 0;
  ASSERT_EQ(cudaMemcpyToSymbol(device_total, &zero, sizeof zero), cudaSuccess);
  const int n = 300;
  std::vector<float4> in(n);
  for (int i = 0; i < n; ++i)
    in[i] = make_float4(float(i), 1, 2, 3);
  float4* din = nullptr;
  float* dout = nullptr;
  ASSERT_EQ(cudaMalloc(&din, n * sizeof(float4)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dout, n * sizeof(float)), cudaSuccess);
  cudaMemcpy(din, in.data(), n * sizeof(float4), cudaMemcpyHostToDevice);
  ravuzav::launch(weighted_kf, (n + 127) / 128, 128, params{3, 7}, din, dout, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<float> out(n);
  cudaMemcpy(out.data(), dout, n * sizeof(float), cudaMemcpyDeviceToHost);
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(out[i], float(i) + 10 + 200 + 3000 + 21) << i;
  int total = -1;
  ASSERT_EQ(cudaMemcpyFromSymbol(&total, device_total, sizeof total), cudaSuccess);
  EXPECT_EQ(total, n);
  cudaFree(din);
  cudaFree(dout);
}

__global__ void fill_table_kf(long long* table, int n) {
  const int i = threadIdx.x;
  if (i < n) table[i] = 100 + i;
}
__global__ void bump_managed_kf(int* flag) {
  *flag += 1;
}

TEST(DeviceSymbols, SymbolAddressesAreDevicePointersAndManagedVariablesAreShared) {
  RAVUZAV_REQUIRE_DEVICE();
  void* table = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&table, device_table), cudaSuccess);
  std::size_t size = 0;
  ASSERT_EQ(cudaGetSymbolSize(&size, device_table), cudaSuccess);
  EXPECT_EQ(size, sizeof(long long) * 8);
  ravuzav::launch(fill_table_kf, 1, 8, static_cast<long long*>(table), 8);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  long long got[8] = {};
  ASSERT_EQ(cudaMemcpyFromSymbol(got, device_table, sizeof got), cudaSuccess);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(got[i], 100 + i);
  // A part of the symbol, from an offset, and on a stream.
  long long tail[2] = {};
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(tail, device_table, sizeof tail, 6 * sizeof(long long),
                                      cudaMemcpyDeviceToHost, 0),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
  EXPECT_EQ(tail[0], 106);
  EXPECT_EQ(tail[1], 107);

  ravuzav::launch(bump_managed_kf, 1, 1, &managed_flag);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(managed_flag, 6);
}

TEST(DeviceSymbols, CopiesPastTheSymbolOrTheWrongWayAreRefused) {
  RAVUZAV_REQUIRE_DEVICE();
  long long buf[9] = {};
  struct Case {
    std::size_t count, offset;
    cudaMemcpyKind kind;
    cudaError_t to, from;
  };
  const Case cases[] = {
      {sizeof(long long) * 9, 0, cudaMemcpyDefault, cudaErrorInvalidValue, cudaErrorInvalidValue},
      {sizeof(long long), sizeof(long long) * 8, cudaMemcpyDefault, cudaErrorInvalidValue,
       cudaErrorInvalidValue},
      {8, 0, cudaMemcpyDeviceToHost, cudaErrorInvalidMemcpyDirection, cudaSuccess},
      {8, 0, cudaMemcpyHostToDevice, cudaSuccess, cudaErrorInvalidMemcpyDirection},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cudaMemcpyToSymbol(device_table, buf, c.count, c.offset, c.kind), c.to)
        << c.count << " at " << c.offset << " kind " << c.kind;
    EXPECT_EQ(cudaMemcpyFromSymbol(buf, device_table, c.count, c.offset, c.kind), c.from)
        << c.count << " at " << c.offset << " kind " << c.kind;
  }
  cudaGetLastError();
}

__global__ void clocks_kf(long long* out) {
  const long long c0 = clock64();
  __nanosleep(200000);
  out[0] = c0;
  out[1] = clock64();
}

TEST(DeviceClocks, AdvanceWithinAThread) {
  RAVUZAV_REQUIRE_DEVICE();
  long long* c = nullptr;
  ASSERT_EQ(cudaMalloc(&c, 2 * sizeof(long long)), cudaSuccess);
  ravuzav::launch(clocks_kf, 1, 1, c);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  long long hc[2];
  cudaMemcpy(hc, c, sizeof hc, cudaMemcpyDeviceToHost);
  EXPECT_GT(hc[1], hc[0]);
  cudaFree(c);
}

}  // namespace
