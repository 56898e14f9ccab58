// Warp matches, reductions and 16-bit float shuffles, and atomics of every type and scope, in
// kernels checked against serial references.

#include <cstdint>
#include <vector>

#include "support/device_buffer.hpp"
#include "support/support.hpp"

#if defined(RAVUZAV_BACKEND_CUDA)
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#endif

namespace {

using ravuzav::test::device_buffer;

// Warp reductions need compute capability 8.0 on a GPU; the CPU runtime has them whatever
// capability it reports.
bool has_warp_reductions() {
#if defined(RAVUZAV_BACKEND_HOST)
  return true;
#else
  int major = 0;
  cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0);
  return major >= 8;
#endif
}

struct warp_out {
  unsigned any, all;
  int all_pred;
  unsigned sum, umin, umax, band, bor, bxor;
  int imin, imax;
};

// Each lane in mask takes part with its value; lanes outside it take no part.
__global__ void warp_kf(unsigned mask, const int* values, warp_out* out) {
  const unsigned lane = threadIdx.x % 32;
  if (!((mask >> lane) & 1u)) return;
  const int v = values[threadIdx.x];
  warp_out o{};
  o.any = __match_any_sync(mask, static_cast<long long>(v));
  o.all = __match_all_sync(mask, static_cast<float>(v), &o.all_pred);
#if !defined(__CUDA_ARCH__) || __CUDA_ARCH__ >= 800
  const unsigned u = static_cast<unsigned>(v);
  o.sum = __reduce_add_sync(mask, u);
  o.umin = __reduce_min_sync(mask, u);
  o.umax = __reduce_max_sync(mask, u);
  o.band = __reduce_and_sync(mask, u);
  o.bor = __reduce_or_sync(mask, u);
  o.bxor = __reduce_xor_sync(mask, u);
  o.imin = __reduce_min_sync(mask, v);
  o.imax = __reduce_max_sync(mask, v);
#endif
  out[threadIdx.x] = o;
}

TEST(WarpCollectives, MatchesAndReductionsOverPartialMasks) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    unsigned mask;
    int nthreads;
    std::vector<int> values;  // cycled over the lanes
  };
  const Case cases[] = {
      {0xffffffffu, 32, {3, -1, 3, 7}},    {0xffffffffu, 32, {5}},
      {0x0000ff0fu, 32, {1, 2, 2, -8, 1}}, {0x80000001u, 32, {-2147483647 - 1, 2147483647, 9}},
      {0xffffffffu, 20, {4, 4, -4}},  // a warp of 20 lanes: the rest do not exist
  };
  for (const Case& c : cases) {
    std::vector<int> values(std::size_t(c.nthreads));
    for (int i = 0; i < c.nthreads; ++i)
      values[i] = c.values[i % c.values.size()];
    device_buffer<int> dv(values);
    device_buffer<warp_out> dout(std::vector<warp_out>(std::size_t(c.nthreads)));
    ravuzav::launch(warp_kf, 1, c.nthreads, c.mask, dv.ptr, dout.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<warp_out> got = dout.get();
    const unsigned members = c.mask & (c.nthreads >= 32 ? ~0u : (1u << c.nthreads) - 1);
    unsigned sum = 0, umin = ~0u, umax = 0, band = ~0u, bor = 0, bxor = 0;
    int imin = 2147483647, imax = -2147483647 - 1;
    for (int l = 0; l < c.nthreads; ++l)
      if ((members >> l) & 1u) {
        const unsigned u = static_cast<unsigned>(values[l]);
        sum += u;
        umin = std::min(umin, u);
        umax = std::max(umax, u);
        band &= u;
        bor |= u;
        bxor ^= u;
        imin = std::min(imin, values[l]);
        imax = std::max(imax, values[l]);
      }
    for (int l = 0; l < c.nthreads; ++l) {
      if (!((members >> l) & 1u)) continue;
      SCOPED_TRACE(::testing::Message() << "mask " << std::hex << c.mask << " lane " << l);
      unsigned same = 0;
      for (int k = 0; k < c.nthreads; ++k)
        if (((members >> k) & 1u) && values[k] == values[l]) same |= 1u << k;
      const warp_out& o = got[l];
      EXPECT_EQ(o.any, same);
      EXPECT_EQ(o.all_pred, same == members);
      EXPECT_EQ(o.all, same == members ? members : 0u);
      if (!has_warp_reductions()) continue;
      EXPECT_EQ(o.sum, sum);
      EXPECT_EQ(o.umin, umin);
      EXPECT_EQ(o.umax, umax);
      EXPECT_EQ(o.band, band);
      EXPECT_EQ(o.bor, bor);
      EXPECT_EQ(o.bxor, bxor);
      EXPECT_EQ(o.imin, imin);
      EXPECT_EQ(o.imax, imax);
    }
  }
}

__global__ void half_shuffle_kf(float* out) {
  const int lane = threadIdx.x;
  const __half h = __float2half(float(lane) + 0.5f);
  const __half2 h2 = __floats2half2_rn(float(lane), -float(lane));
  const __nv_bfloat16 b = __float2bfloat16(float(lane) * 2);
  const __nv_bfloat162 b2 = __floats2bfloat162_rn(float(lane), 1.0f);
  out[4 * lane + 0] = __half2float(__shfl_sync(0xffffffffu, h, 31 - lane));
  out[4 * lane + 1] = __high2float(__shfl_down_sync(0xffffffffu, h2, 1));
  out[4 * lane + 2] = __bfloat162float(__shfl_xor_sync(0xffffffffu, b, 1));
  out[4 * lane + 3] = __low2float(__shfl_up_sync(0xffffffffu, b2, 2));
}

TEST(WarpCollectives, ShufflesOfSixteenBitFloats) {
  RAVUZAV_REQUIRE_DEVICE();
  device_buffer<float> out(std::vector<float>(4 * 32));
  ravuzav::launch(half_shuffle_kf, 1, 32, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<float> r = out.get();
  for (int lane = 0; lane < 32; ++lane) {
    EXPECT_EQ(r[4 * lane + 0], float(31 - lane) + 0.5f) << lane;
    EXPECT_EQ(r[4 * lane + 1], -float(lane < 31 ? lane + 1 : lane)) << lane;
    EXPECT_EQ(r[4 * lane + 2], float(lane ^ 1) * 2) << lane;
    EXPECT_EQ(r[4 * lane + 3], float(lane >= 2 ? lane - 2 : lane)) << lane;
  }
}

struct atomic_cells {
  __half h;
  __half2 h2;
  __nv_bfloat16 b;
  __nv_bfloat162 b2;
  unsigned short cas16;
  int block_sum;
  unsigned system_sum;
  long long ll_and, ll_or, ll_xor, ll_min, ll_max;
  unsigned long long exch;
  double d;
  float f_block;
};

// 256 threads in 4 blocks: every addition is exact in each type (sums up to 256), so any lost
// update shows.
__global__ void atomics_kf(atomic_cells* c, int* exch_seen) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(&c->h, __float2half(1.0f));
  atomicAdd(&c->h2, __floats2half2_rn(1.0f, -1.0f));
  atomicAdd(&c->b, __float2bfloat16(1.0f));
  atomicAdd(&c->b2, __floats2bfloat162_rn(0.5f, 1.0f));
  // Each thread raises the 16-bit counter by one through compare-and-swap.
  // The first read is a compare-and-swap too, so no plain read races with the others' swaps.
  unsigned short old = atomicCAS(&c->cas16, static_cast<unsigned short>(0),
                                 static_cast<unsigned short>(0)),
                 seen;
  while ((seen = atomicCAS(&c->cas16, old, static_cast<unsigned short>(old + 1))) != old)
    old = seen;
  atomicAdd_block(&c->block_sum, t);
  atomicAdd_system(&c->system_sum, 1u);
  atomicAnd(&c->ll_and, ~(1ll << (t % 63)));
  atomicOr(&c->ll_or, 1ll << (t % 64));
  atomicXor(&c->ll_xor, static_cast<long long>(t) << 40);
  atomicMin(&c->ll_min, -static_cast<long long>(t) * 1000000000ll);
  atomicMax_system(&c->ll_max, static_cast<long long>(t) << 33);
  const unsigned long long prev = atomicExch(&c->exch, static_cast<unsigned long long>(t) << 32);
  atomicAdd(&exch_seen[prev >> 32], 1);
  atomicAdd(&c->d, 0.25);
  atomicExch_block(&c->f_block, 2.5f);
}

TEST(Atomics, EveryTypeAndScopeUnderContention) {
  RAVUZAV_REQUIRE_DEVICE();
  atomic_cells init{};
  init.h = __float2half(0.0f);
  init.h2 = __floats2half2_rn(0.0f, 0.0f);
  init.b = __float2bfloat16(0.0f);
  init.b2 = __floats2bfloat162_rn(0.0f, 0.0f);
  init.ll_and = -1;
  init.exch = 1000ull << 32;  // an index no thread uses
  device_buffer<atomic_cells> cells(std::vector<atomic_cells>(1, init));
  device_buffer<int> seen(std::vector<int>(1001));
  const int n = 256;
  ravuzav::launch(atomics_kf, 4, 64, cells.ptr, seen.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const atomic_cells c = cells.get()[0];
  EXPECT_EQ(__half2float(c.h), 256.0f);
  EXPECT_EQ(__low2float(c.h2), 256.0f);
  EXPECT_EQ(__high2float(c.h2), -256.0f);
  EXPECT_EQ(__bfloat162float(c.b), 256.0f);
  EXPECT_EQ(__low2float(c.b2), 128.0f);
  EXPECT_EQ(__high2float(c.b2), 256.0f);
  EXPECT_EQ(c.cas16, 256);
  EXPECT_EQ(c.block_sum, n * (n - 1) / 2);
  EXPECT_EQ(c.system_sum, 256u);
  EXPECT_EQ(c.ll_and, 1ll << 63);
  EXPECT_EQ(c.ll_or, -1ll);
  long long x = 0;
  for (int t = 0; t < n; ++t)
    x ^= static_cast<long long>(t) << 40;
  EXPECT_EQ(c.ll_xor, x);
  EXPECT_EQ(c.ll_min, -255ll * 1000000000ll);
  EXPECT_EQ(c.ll_max, 255ll << 33);
  EXPECT_EQ(c.d, 64.0);
  EXPECT_EQ(c.f_block, 2.5f);
  // The exchanges form one chain: every value but the last one written was seen exactly once.
  const std::vector<int> s = seen.get();
  int total = 0;
  for (int v : s) {
    EXPECT_LE(v, 1);
    total += v;
  }
  EXPECT_EQ(total, n);
  EXPECT_EQ(s[1000], 1);
  EXPECT_EQ(s[c.exch >> 32], 0);
}

}  // namespace
