// __half and __nv_bfloat16 as CUDA defines them: conversions checked over every bit pattern
// against references derived from the formats' definitions, arithmetic against exact results
// rounded by search over all values of the format.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/device_buffer.hpp"
#include "support/support.hpp"

// The CPU runtime's platform header already declares both types; its CUDA-named headers are
// for users' include paths.
#if defined(RAVUZAV_BACKEND_CUDA)
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#endif

namespace {

using ravuzav::test::device_buffer;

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
      case 0:
        return __half_as_ushort(__float2half_rn(x));
      case 1:
        return __half_as_ushort(__float2half_rz(x));
      case 2:
        return __half_as_ushort(__float2half_rd(x));
      default:
        return __half_as_ushort(__float2half_ru(x));
    }
  }
  __device__ static unsigned short narrow_double(double x) {
    return __half_as_ushort(__double2half(x));
  }
  __device__ static type from_bits(unsigned short b) { return __ushort_as_half(b); }
  __device__ static unsigned short to_bits(type h) { return __half_as_ushort(h); }
  static constexpr int fma_major = 0;
  __device__ static type fma(type a, type b, type c) { return __hfma(a, b, c); }
};
struct bfloat16_traits {
  static constexpr int exp_bits = 8, frac_bits = 7;
  using type = __nv_bfloat16;
  __device__ static float widen(unsigned short b) {
    return __bfloat162float(__ushort_as_bfloat16(b));
  }
  __device__ static unsigned short narrow(float x, int mode) {
    switch (mode) {
      case 0:
        return __bfloat16_as_ushort(__float2bfloat16_rn(x));
      case 1:
        return __bfloat16_as_ushort(__float2bfloat16_rz(x));
      case 2:
        return __bfloat16_as_ushort(__float2bfloat16_rd(x));
      default:
        return __bfloat16_as_ushort(__float2bfloat16_ru(x));
    }
  }
  __device__ static unsigned short narrow_double(double x) {
    return __bfloat16_as_ushort(__double2bfloat16(x));
  }
  __device__ static type from_bits(unsigned short b) { return __ushort_as_bfloat16(b); }
  __device__ static unsigned short to_bits(type h) { return __bfloat16_as_ushort(h); }
  // CUDA has the bfloat16 fused multiply-add from compute capability 8.0 on.
  static constexpr int fma_major = 8;
  __device__ static type fma(type a, type b, type c) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
    return c;
#else
    return __hfma(a, b, c);
#endif
  }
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
    const double points[] = {vlo, mid, std::nextafter(float(mid), -1.0f),
                             std::nextafter(float(mid), 1e30f), vlo + (vhi - vlo) / 4};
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
    if ((w & 0x7fff) == inf &&
        (i % 5 == 1 || (i % 5 == 2 && !(w & 0x8000)) || (i % 5 == 3 && (w & 0x8000))))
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

enum small_op { s_add, s_sub, s_mul, s_div, s_fma, s_sqrt, s_ops };

template <class Tr>
__global__ void arithmetic_kf(int op, const unsigned short* a, const unsigned short* b,
                              const unsigned short* c, unsigned short* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  using T = typename Tr::type;
  const T x = Tr::from_bits(a[i]), y = Tr::from_bits(b[i]), z = Tr::from_bits(c[i]);
  T r;
  switch (op) {
    case s_add:
      r = x + y;
      break;
    case s_sub:
      r = __hsub(x, y);
      break;
    case s_mul:
      r = __hmul(x, y);
      break;
    case s_div:
      r = x / y;
      break;
    case s_fma:
      r = Tr::fma(x, y, z);
      break;
    default:
      r = hsqrt(x);
  }
  out[i] = Tr::to_bits(r);
}

// The exact value rounded to nearest, ties to even, by binary search over every non-negative
// value of the format; past the largest finite value by half an ulp, infinity.
template <class Tr>
unsigned round_by_search(__float128 x) {
  const unsigned inf = ((1u << Tr::exp_bits) - 1) << Tr::frac_bits;
  const unsigned sign = x < 0 ? 0x8000u : 0u;
  const __float128 m = x < 0 ? -x : x;
  unsigned lo = 0, hi = inf;  // value_of(lo) <= m < value_of(hi), hi = inf as the limit
  const __float128 top = 2 * __float128(value_of<Tr>(inf - 1)) - value_of<Tr>(inf - 2);
  if (m >= top) return sign | inf;
  while (hi - lo > 1) {
    const unsigned mid = (lo + hi) / 2;
    if (__float128(value_of<Tr>(mid)) <= m)
      lo = mid;
    else
      hi = mid;
  }
  const __float128 vlo = value_of<Tr>(lo);
  const __float128 vhi = hi == inf ? top : __float128(value_of<Tr>(hi));
  const __float128 dlo = m - vlo, dhi = vhi - m;
  const unsigned r = dlo < dhi || (dlo == dhi && !(lo & 1)) ? lo : hi;
  return sign | r;
}

template <class Tr>
void check_arithmetic(int max_exponent) {
  std::mt19937 gen(5);
  const int bias = (1 << (Tr::exp_bits - 1)) - 1;
  auto draw = [&] {
    const int e = int(gen() % unsigned(2 * max_exponent + 1)) - max_exponent + bias;
    const unsigned f = gen() & ((1u << Tr::frac_bits) - 1);
    return static_cast<unsigned short>(((gen() & 1) << 15) | (unsigned(e) << Tr::frac_bits) | f);
  };
  std::vector<unsigned short> a, b, c;
  for (int i = 0; i < 4000; ++i) {
    a.push_back(draw());
    b.push_back(draw());
    c.push_back(draw());
  }
  device_buffer<unsigned short> da(a), db(b), dc(c), out(a.size());
  // The CPU runtime has every function whatever capability it reports.
  int major = 99;
#if !defined(RAVUZAV_BACKEND_HOST)
  cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0);
#endif
  for (int op = 0; op < s_ops; ++op) {
    if (op == s_fma && major < Tr::fma_major) continue;
    ravuzav::launch(arithmetic_kf<Tr>, blocks_for(a.size()), block_threads, op, da.ptr, db.ptr,
                    dc.ptr, out.ptr, int(a.size()));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned short> got = out.get();
    int wrong = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const __float128 x = value_of<Tr>(a[i]), y = value_of<Tr>(b[i]), z = value_of<Tr>(c[i]);
      unsigned want;
      if (op == s_sqrt && x < 0) {
        want = 0x7fff;
      } else {
        __float128 exact;
        switch (op) {
          case s_add:
            exact = x + y;
            break;
          case s_sub:
            exact = x - y;
            break;
          case s_mul:
            exact = x * y;
            break;
          // Quadruple precision's 113 bits round a quotient or root harmlessly before the
          // format's few.
          case s_div:
            exact = x / y;
            break;
          case s_fma:
            exact = x * y + z;
            break;
          default:
            exact = double(std::sqrt(double(x)));
        }
        want = round_by_search<Tr>(exact);
        if (exact == 0 && op != s_mul && op != s_div && op != s_sqrt)
          want = 0;  // exact cancellation gives +0 to nearest
        if (exact == 0 && (op == s_mul || op == s_div || op == s_sqrt))
          want = (op == s_sqrt ? a[i] : (a[i] ^ b[i])) & 0x8000;
      }
      if (op == s_fma && x * y == 0 && z == 0)
        continue;  // the sign of an exact zero from a product and a zero is not what this checks
      if (got[i] != want && ++wrong < 6)
        ADD_FAILURE() << "op " << op << " " << std::hex << a[i] << " " << b[i] << " " << c[i]
                      << ": got " << got[i] << ", want " << want;
    }
    EXPECT_EQ(wrong, 0) << "op " << op;
  }
}

TEST(HalfArithmetic, CorrectlyRoundedToNearest) {
  RAVUZAV_REQUIRE_DEVICE();
  check_arithmetic<half_traits>(15);
}
// Exponents within 30 keep every fused result exact in quadruple precision.
TEST(Bfloat16Arithmetic, CorrectlyRoundedToNearest) {
  RAVUZAV_REQUIRE_DEVICE();
  check_arithmetic<bfloat16_traits>(30);
}

struct special_out {
  unsigned short nan_sum, max_nan, max_zeros, min_zeros, max_nan_nan, sat, relu, neg, abs_;
  unsigned short pair_lo, pair_hi, cmp_lo, cmp_hi;
  int isinf_neg, isnan, eq_nan, ne_nan, neu_nan, lt, both_lt;
  int to_int_rd, to_int_ru, to_short_rz;
  unsigned short from_ll_rn, from_int_ru, bf_from_float;
};

__global__ void half_specials_kf(special_out* o) {
  const __half one = __float2half(1.0f), two = __float2half(2.0f);
  const __half nan = __ushort_as_half(0x7e00), inf_neg = __ushort_as_half(0xfc00);
  const __half pz = __ushort_as_half(0x0000), nz = __ushort_as_half(0x8000);
  o->nan_sum = __half_as_ushort(__hadd(nan, one));
  o->max_nan = __half_as_ushort(__hmax(nan, two));
  o->max_zeros = __half_as_ushort(__hmax(nz, pz));
  o->min_zeros = __half_as_ushort(__hmin(pz, nz));
  o->max_nan_nan = __half_as_ushort(__hmax_nan(one, nan));
  o->sat = __half_as_ushort(__hadd_sat(two, one));
  o->relu = __half_as_ushort(__hfma_relu(one, __hneg(two), one));
  o->neg = __half_as_ushort(-one);
  o->abs_ = __half_as_ushort(__habs(inf_neg));
  const __half2 p =
      __hfma2(__halves2half2(one, two), __half2half2(two), __floats2half2_rn(0.5f, -4));
  o->pair_lo = __half_as_ushort(__low2half(p));
  o->pair_hi = __half_as_ushort(__high2half(p));
  const __half2 c = __hlt2(__halves2half2(one, two), __halves2half2(two, one));
  o->cmp_lo = __half_as_ushort(c.x);
  o->cmp_hi = __half_as_ushort(c.y);
  o->isinf_neg = __hisinf(inf_neg);
  o->isnan = __hisnan(nan);
  o->eq_nan = __heq(nan, nan);
  o->ne_nan = __hne(nan, one);
  o->neu_nan = __hneu(nan, one);
  o->lt = one < two;
  o->both_lt = __hblt2(__halves2half2(one, one), __halves2half2(two, one));
  o->to_int_rd = __half2int_rd(__float2half(-2.5f));
  o->to_int_ru = __half2int_ru(__float2half(-2.5f));
  o->to_short_rz = __half2short_rz(__float2half(60000.0f));
  o->from_ll_rn = __half_as_ushort(__ll2half_rn(2049));
  o->from_int_ru = __half_as_ushort(__int2half_ru(2049));
  o->bf_from_float = __bfloat16_as_ushort(__float2bfloat16(1.0f + 0x1p-8f + 0x1p-20f));
}

TEST(HalfArithmetic, SpecialValuesComparisonsPairsAndIntegerConversions) {
  RAVUZAV_REQUIRE_DEVICE();
  device_buffer<special_out> out(1);
  ravuzav::launch(half_specials_kf, 1, 1, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const special_out o = out.get()[0];
  EXPECT_GT(o.nan_sum & 0x7fff, 0x7c00) << "a NaN operand gives NaN";
  EXPECT_EQ(o.max_nan, 0x4000) << "a NaN operand loses";
  EXPECT_EQ(o.max_zeros, 0x0000) << "+0 above -0";
  EXPECT_EQ(o.min_zeros, 0x8000);
  EXPECT_EQ(o.max_nan_nan, 0x7fff);
  EXPECT_EQ(o.sat, 0x3c00) << "saturated to 1";
  EXPECT_EQ(o.relu, 0x0000) << "1 - 2 + ... clamped at 0";
  EXPECT_EQ(o.neg, 0xbc00);
  EXPECT_EQ(o.abs_, 0x7c00);
  EXPECT_EQ(o.pair_lo, 0x4100) << "1 * 2 + 0.5 = 2.5";
  EXPECT_EQ(o.pair_hi, 0x0000) << "2 * 2 - 4 = 0";
  EXPECT_EQ(o.cmp_lo, 0x3c00);
  EXPECT_EQ(o.cmp_hi, 0x0000);
  EXPECT_EQ(o.isinf_neg, -1);
  EXPECT_NE(o.isnan, 0);
  EXPECT_EQ(o.eq_nan, 0);
  EXPECT_EQ(o.ne_nan, 0) << "ordered: false with a NaN";
  EXPECT_NE(o.neu_nan, 0) << "unordered: true with a NaN";
  EXPECT_NE(o.lt, 0);
  EXPECT_EQ(o.both_lt, 0);
  EXPECT_EQ(o.to_int_rd, -3);
  EXPECT_EQ(o.to_int_ru, -2);
  EXPECT_EQ(o.to_short_rz, 32767) << "saturates at the short's range";
  EXPECT_EQ(o.from_ll_rn, 0x6800) << "2049 ties to 2048";
  EXPECT_EQ(o.from_int_ru, 0x6801) << "2049 up to 2050";
  EXPECT_EQ(o.bf_from_float, 0x3f81) << "just above the tie rounds up";
}

}  // namespace
