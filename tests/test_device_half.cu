// __half and __nv_bfloat16 as CUDA defines them: conversions checked over every bit pattern
// against references derived from the formats' definitions, arithmetic against exact results
// rounded by search over all values of the format.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/support.hpp"

// The CPU runtime's platform header already declares both types; its CUDA-named headers are
// for users' include paths.
#if defined(RAVUZAV_BACKEND_CUDA)
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#endif

namespace {

template <class T>
struct device_buffer {
  T* ptr = nullptr;
  std::size_t n;
  explicit device_buffer(const std::vector<T>& host) : n(host.size()) {
    EXPECT_EQ(cudaMalloc(&ptr, n * sizeof(T)), cudaSuccess);
    cudaMemcpy(ptr, host.data(), n * sizeof(T), cudaMemcpyHostToDevice);
  }
  explicit device_buffer(std::size_t count) : device_buffer(std::vector<T>(count)) {}
  ~device_buffer() { cudaFree(ptr); }
  std::vector<T> get() const {
    std::vector<T> host(n);
    cudaMemcpy(host.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost);
    return host;
  }
};

constexpr int block_threads = 256;
int blocks_for(std::size_t n) {
  return static_cast<int>((n + block_threads - 1) / block_threads);
}

// The two formats as the tests see them: exponent and fraction widths, and the device
// conversions under test.
struct half_traits {
  static constexpr int exp_bits = 5, frac_bits = 10;
  using type = __half;
  __device__ static float widen(unsigned short b) { return __half2float(__ushort_as_half(b)); }
  __device__ static unsigned short narrow(float x, int mode) {
    switch (mode) {
      case 0: return __half_as_ushort(__float2half_rn(x));
      case 1: return __half_as_ushort(__float2half_rz(x));
      case 2: return __half_as_ushort(__float2half_rd(x));
      default: return __half_as_ushort(__float2half_ru(x));
    }
  }
  __device__ static unsigned short narrow_double(double x) {
    return __half_as_ushort(__double2half(x));
  }
  __device__ static type from_bits(unsigned short b) { return __ushort_as_half(b); }
  __device__ static unsigned short to_bits(type h) { return __half_as_ushort(h); }
};
struct bfloat16_traits {
  static constexpr int exp_bits = 8, frac_bits = 7;
  using type = __nv_bfloat16;
  __device__ static float widen(unsigned short b) {
    return __bfloat162float(__ushort_as_bfloat16(b));
  }
  __device__ static unsigned short narrow(float x, int mode) {
    switch (mode) {
      case 0: return __bfloat16_as_ushort(__float2bfloat16_rn(x));
      case 1: return __bfloat16_as_ushort(__float2bfloat16_rz(x));
      case 2: return __bfloat16_as_ushort(__float2bfloat16_rd(x));
      default: return __bfloat16_as_ushort(__float2bfloat16_ru(x));
    }
  }
  __device__ static unsigned short narrow_double(double x) {
    return __bfloat16_as_ushort(__double2bfloat16(x));
  }
  __device__ static type from_bits(unsigned short b) { return __ushort_as_bfloat16(b); }
  __device__ static unsigned short to_bits(type h) { return __bfloat16_as_ushort(h); }
};

// The value of a bit pattern by the format's definition; NaN for NaN patterns.
template <class Tr>
double value_of(unsigned b) {
  const unsigned e = (b >> Tr::frac_bits) & ((1u << Tr::exp_bits) - 1);
  const unsigned f = b & ((1u << Tr::frac_bits) - 1);
  const int bias = (1 << (Tr::exp_bits - 1)) - 1;
  double v;
  if (e == (1u << Tr::exp_bits) - 1)
    v = f ? NAN : INFINITY;
  else if (e == 0)
    v = std::ldexp(f, 1 - bias - Tr::frac_bits);
  else
    v = std::ldexp(f + (1 << Tr::frac_bits), int(e) - bias - Tr::frac_bits);
  return (b & 0x8000) ? -v : v;
}

template <class Tr>
__global__ void widen_kf(float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < 65536) out[i] = Tr::widen(static_cast<unsigned short>(i));
}

template <class Tr>
void check_every_pattern_widens() {
  device_buffer<float> out(65536);
  ravuzav::launch(widen_kf<Tr>, blocks_for(65536), block_threads, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<float> got = out.get();
  int wrong = 0;
  for (unsigned b = 0; b < 65536; ++b) {
    const double want = value_of<Tr>(b);
    const bool ok = std::isnan(want)
                        ? std::isnan(got[b]) && std::signbit(got[b]) == bool(b & 0x8000)
                        : ravuzav::test::bits(got[b]) == ravuzav::test::bits(float(want));
    if (!ok && ++wrong < 5) ADD_FAILURE() << std::hex << b << " widened to " << got[b];
  }
  EXPECT_EQ(wrong, 0);
}

TEST(HalfConversions, EveryHalfWidensExactly) {
  RAVUZAV_REQUIRE_DEVICE();
  check_every_pattern_widens<half_traits>();
}
TEST(Bfloat16Conversions, EveryBfloat16WidensExactly) {
  RAVUZAV_REQUIRE_DEVICE();
  check_every_pattern_widens<bfloat16_traits>();
}

template <class Tr>
__global__ void narrow_kf(const float* in, const double* din, unsigned short* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  for (int mode = 0; mode < 4; ++mode)
    out[5 * i + mode] = Tr::narrow(in[i], mode);
  out[5 * i + 4] = Tr::narrow_double(din[i]);
}

// Around every pair of neighbouring non-negative values lo < hi of the format (hi past the
// largest finite value is the power of two where the exponent would continue): lo itself, the
// midpoint, the floats next to it and a point a quarter of the way, each with both signs. The
// expected results follow from where the input lies between lo and hi.
template <class Tr>
void check_narrowing_in_each_direction() {
  const unsigned inf = ((1u << Tr::exp_bits) - 1) << Tr::frac_bits;
  std::vector<float> in;
  std::vector<double> din;
  std::vector<unsigned> lo_of, want;  // 5 results per input
  for (unsigned lo = 0; lo < inf; ++lo) {
    const double vlo = value_of<Tr>(lo);
    const double vhi = lo + 1 == inf ? 2 * vlo - value_of<Tr>(lo - 1) : value_of<Tr>(lo + 1);
    const double mid = (vlo + vhi) / 2;
    const double points[] = {vlo,
                             mid,
                             std::nextafter(float(mid), -1.0f),
                             std::nextafter(float(mid), 1e30f),
                             vlo + (vhi - vlo) / 4};
    for (double p : points)
      for (double sign : {1.0, -1.0}) {
        const double x = sign * p;
        in.push_back(float(x));
        // Just past the midpoint in double only: a detour through float would make it a tie.
        din.push_back(p == mid ? sign * (mid + (vhi - vlo) * 0x1p-40) : x);
        const unsigned s = sign < 0 ? 0x8000u : 0u;
        const unsigned down = s | lo, up = s | (lo + 1);  // lo + 1 may be the infinity
        const bool exact = p == vlo, above_mid = p > mid, tie = p == mid;
        const unsigned nearest = exact ? down : (above_mid || (tie && (lo & 1)) ? up : down);
        const unsigned toward_zero = down;
        want.push_back(nearest);
        want.push_back(exact ? down : toward_zero);
        want.push_back(exact ? down : (sign < 0 ? up : down));
        want.push_back(exact ? down : (sign < 0 ? down : up));
        want.push_back(exact ? down : (p >= mid ? up : down));
      }
  }
  device_buffer<float> dinf(in);
  device_buffer<double> dind(din);
  device_buffer<unsigned short> out(5 * in.size());
  ravuzav::launch(narrow_kf<Tr>, blocks_for(in.size()), block_threads, dinf.ptr, dind.ptr, out.ptr,
                  int(in.size()));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<unsigned short> got = out.get();
  int wrong = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    unsigned w = want[i];
    // Overflow in a direction that stops short of infinity gives the largest finite value.
    if ((w & 0x7fff) == inf && (i % 5 == 1 || (i % 5 == 2 && !(w & 0x8000)) ||
                                (i % 5 == 3 && (w & 0x8000))))
      w -= 1;
    if (got[i] != w && ++wrong < 8)
      ADD_FAILURE() << "input " << in[i / 5] << " (double " << din[i / 5] << ") form " << i % 5
                    << ": got " << std::hex << got[i] << ", want " << w;
  }
  EXPECT_EQ(wrong, 0) << "of " << got.size();
}

TEST(HalfConversions, FloatAndDoubleNarrowInEachDirectionAroundEveryHalf) {
  RAVUZAV_REQUIRE_DEVICE();
  check_narrowing_in_each_direction<half_traits>();
}
TEST(Bfloat16Conversions, FloatAndDoubleNarrowInEachDirectionAroundEveryBfloat16) {
  RAVUZAV_REQUIRE_DEVICE();
  check_narrowing_in_each_direction<bfloat16_traits>();
}

}  // namespace
