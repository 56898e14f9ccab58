// The device functions nvcc makes visible in a .cu file, under CUDA's names and signatures:
// vector types, integer intrinsics, type casts, rounding-mode arithmetic and the math functions
// beyond the C library's. Kernels compute; the host checks against references of its own (exact
// integer or quadruple-precision arithmetic, or the documented results).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "support/device_buffer.hpp"
#include "support/support.hpp"

namespace {

using ravuzav::test::bits;

using ravuzav::test::device_buffer;

constexpr int block_threads = 128;
int blocks_for(std::size_t n) {
  return static_cast<int>((n + block_threads - 1) / block_threads);
}

TEST(VectorTypes, SizesAndAlignmentsAreCudas) {
  struct Case {
    const char* name;
    std::size_t size, align, want_size, want_align;
  };
#define RAVUZAV_TEST_VECTOR(T, s, a) \
  { #T, sizeof(T), alignof(T), s, a }
  const Case cases[] = {
      RAVUZAV_TEST_VECTOR(char1, 1, 1),         RAVUZAV_TEST_VECTOR(char2, 2, 2),
      RAVUZAV_TEST_VECTOR(char3, 3, 1),         RAVUZAV_TEST_VECTOR(char4, 4, 4),
      RAVUZAV_TEST_VECTOR(uchar3, 3, 1),        RAVUZAV_TEST_VECTOR(uchar4, 4, 4),
      RAVUZAV_TEST_VECTOR(short2, 4, 4),        RAVUZAV_TEST_VECTOR(short3, 6, 2),
      RAVUZAV_TEST_VECTOR(ushort4, 8, 8),       RAVUZAV_TEST_VECTOR(int1, 4, 4),
      RAVUZAV_TEST_VECTOR(int2, 8, 8),          RAVUZAV_TEST_VECTOR(int3, 12, 4),
      RAVUZAV_TEST_VECTOR(int4, 16, 16),        RAVUZAV_TEST_VECTOR(uint2, 8, 8),
      RAVUZAV_TEST_VECTOR(uint3, 12, 4),        RAVUZAV_TEST_VECTOR(uint4, 16, 16),
      RAVUZAV_TEST_VECTOR(long2, 16, 16),       RAVUZAV_TEST_VECTOR(long3, 24, 8),
      RAVUZAV_TEST_VECTOR(ulong1, 8, 8),        RAVUZAV_TEST_VECTOR(longlong2, 16, 16),
      RAVUZAV_TEST_VECTOR(longlong3, 24, 8),    RAVUZAV_TEST_VECTOR(ulonglong2, 16, 16),
      RAVUZAV_TEST_VECTOR(float1, 4, 4),        RAVUZAV_TEST_VECTOR(float2, 8, 8),
      RAVUZAV_TEST_VECTOR(float3, 12, 4),       RAVUZAV_TEST_VECTOR(float4, 16, 16),
      RAVUZAV_TEST_VECTOR(double1, 8, 8),       RAVUZAV_TEST_VECTOR(double2, 16, 16),
      RAVUZAV_TEST_VECTOR(double3, 24, 8),      RAVUZAV_TEST_VECTOR(double4_16a, 32, 16),
      RAVUZAV_TEST_VECTOR(double4_32a, 32, 32), RAVUZAV_TEST_VECTOR(longlong4_32a, 32, 32),
      RAVUZAV_TEST_VECTOR(dim3, 12, 4),
  };
#undef RAVUZAV_TEST_VECTOR
  for (const Case& c : cases) {
    EXPECT_EQ(c.size, c.want_size) << c.name;
    EXPECT_EQ(c.align, c.want_align) << c.name;
  }
  const float4 f = make_float4(1, 2, 3, 4);
  const char3 ch = make_char3(-1, 2, -3);
  const ulonglong2 u = make_ulonglong2(~0ull, 7);
  EXPECT_EQ(f.x + f.y * 10 + f.z * 100 + f.w * 1000, 4321.0f);
  EXPECT_EQ(ch.x * 100 + ch.y * 10 + ch.z, -100 + 20 - 3);
  EXPECT_EQ(u.x, ~0ull);
  EXPECT_EQ(u.y, 7u);
  const dim3 d(uint3{4, 5, 6});
  EXPECT_EQ(d.x * 100 + d.y * 10 + d.z, 456u);
}

// Overloads as nvcc resolves them: a mix of signed and unsigned compares as unsigned, floating
// forms ignore a NaN operand.
TEST(MathFunctions, GlobalMinAndMaxPickCudasOverloads) {
  static_assert(std::is_same<decltype(min(1, 2u)), unsigned>::value, "int, unsigned");
  static_assert(std::is_same<decltype(max(1ll, 2ull)), unsigned long long>::value, "ll, ull");
  static_assert(std::is_same<decltype(min(1.0f, 2.0)), double>::value, "float, double");
  static_assert(std::is_same<decltype(max(1.0f, 2.0f)), float>::value, "float");
  EXPECT_EQ(min(-1, 1u), 1u);  // -1 is UINT_MAX here
  EXPECT_EQ(max(-1, 1), 1);
  EXPECT_EQ(min(-5ll, 3ll), -5ll);
  EXPECT_EQ(umax(3u, 0xffffffffu), 0xffffffffu);
  EXPECT_EQ(llmin(-(1ll << 62), 0), -(1ll << 62));
  EXPECT_EQ(ullmax(1ull << 63, 5), 1ull << 63);
  EXPECT_EQ(min(NAN, 2.0f), 2.0f);
  EXPECT_EQ(max(3.0, NAN), 3.0);
  // std::min is untouched and a call on other types still finds it.
  EXPECT_EQ(std::min<short>(3, 2), 2);
}

enum int_op {
  op_popc,
  op_popcll,
  op_clz,
  op_clzll,
  op_ffs,
  op_ffsll,
  op_brev,
  op_brevll,
  op_byte_perm,
  op_funnel_l,
  op_funnel_lc,
  op_funnel_r,
  op_funnel_rc,
  op_mulhi,
  op_umulhi,
  op_mul64hi,
  op_umul64hi,
  op_mul24,
  op_umul24,
  op_sad,
  op_usad,
  op_hadd,
  op_rhadd,
  op_uhadd,
  op_urhadd,
  op_dp4a,
  op_udp4a,
  op_dp2a_lo,
  op_dp2a_hi,
  int_ops
};

struct int_args {
  unsigned long long a, b;
  unsigned c;
};

__global__ void integer_kf(int op, const int_args* in, unsigned long long* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const unsigned long long a = in[i].a, b = in[i].b;
  const unsigned ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b), c = in[i].c;
  const int sa = static_cast<int>(ua), sb = static_cast<int>(ub);
  unsigned long long r = 0;
  switch (op) {
    case op_popc:
      r = __popc(ua);
      break;
    case op_popcll:
      r = __popcll(a);
      break;
    case op_clz:
      r = __clz(sa);
      break;
    case op_clzll:
      r = __clzll(static_cast<long long>(a));
      break;
    case op_ffs:
      r = __ffs(sa);
      break;
    case op_ffsll:
      r = __ffsll(static_cast<long long>(a));
      break;
    case op_brev:
      r = __brev(ua);
      break;
    case op_brevll:
      r = __brevll(a);
      break;
    case op_byte_perm:
      r = __byte_perm(ua, ub, c);
      break;
    case op_funnel_l:
      r = __funnelshift_l(ua, ub, c);
      break;
    case op_funnel_lc:
      r = __funnelshift_lc(ua, ub, c);
      break;
    case op_funnel_r:
      r = __funnelshift_r(ua, ub, c);
      break;
    case op_funnel_rc:
      r = __funnelshift_rc(ua, ub, c);
      break;
    case op_mulhi:
      r = static_cast<unsigned>(__mulhi(sa, sb));
      break;
    case op_umulhi:
      r = __umulhi(ua, ub);
      break;
    case op_mul64hi:
      r = static_cast<unsigned long long>(
          __mul64hi(static_cast<long long>(a), static_cast<long long>(b)));
      break;
    case op_umul64hi:
      r = __umul64hi(a, b);
      break;
    case op_mul24:
      r = static_cast<unsigned>(__mul24(sa, sb));
      break;
    case op_umul24:
      r = __umul24(ua, ub);
      break;
    case op_sad:
      r = __sad(sa, sb, c);
      break;
    case op_usad:
      r = __usad(ua, ub, c);
      break;
    case op_hadd:
      r = static_cast<unsigned>(__hadd(sa, sb));
      break;
    case op_rhadd:
      r = static_cast<unsigned>(__rhadd(sa, sb));
      break;
    case op_uhadd:
      r = __uhadd(ua, ub);
      break;
    case op_urhadd:
      r = __urhadd(ua, ub);
      break;
    case op_dp4a:
      r = static_cast<unsigned>(__dp4a(sa, sb, static_cast<int>(c)));
      break;
    case op_udp4a:
      r = __dp4a(ua, ub, c);
      break;
    case op_dp2a_lo:
      r = static_cast<unsigned>(__dp2a_lo(sa, sb, static_cast<int>(c)));
      break;
    case op_dp2a_hi:
      r = static_cast<unsigned>(__dp2a_hi(sa, sb, static_cast<int>(c)));
      break;
  }
  out[i] = r;
}

// References from bit-by-bit definitions and 128-bit products, not from the intrinsics' own
// formulas.
unsigned long long integer_reference(int op, const int_args& x) {
  using u64 = unsigned long long;
  const u64 a = x.a, b = x.b;
  const unsigned ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b), c = x.c;
  const long long sa = static_cast<int>(ua), sb = static_cast<int>(ub);
  auto bitcount = [](u64 v) {
    u64 n = 0;
    for (; v; v >>= 1)
      n += v & 1;
    return n;
  };
  auto leading = [](u64 v, int w) {
    int n = 0;
    for (int i = w - 1; i >= 0 && !((v >> i) & 1); --i)
      ++n;
    return u64(n);
  };
  auto first = [](u64 v, int w) {
    for (int i = 0; i < w; ++i)
      if ((v >> i) & 1) return u64(i + 1);
    return u64(0);
  };
  auto reverse = [](u64 v, int w) {
    u64 r = 0;
    for (int i = 0; i < w; ++i)
      r |= ((v >> i) & 1) << (w - 1 - i);
    return r;
  };
  auto sext = [](u64 v, int w) {
    const long long m = 1ll << (w - 1);
    return (static_cast<long long>(v & static_cast<u64>((m << 1) - 1)) ^ m) - m;
  };
  auto u32 = [](long long v) { return static_cast<u64>(static_cast<unsigned>(v)); };
  const unsigned __int128 wide = (static_cast<unsigned __int128>(ub) << 32) | ua;
  switch (op) {
    case op_popc:
      return bitcount(ua);
    case op_popcll:
      return bitcount(a);
    case op_clz:
      return leading(ua, 32);
    case op_clzll:
      return leading(a, 64);
    case op_ffs:
      return first(ua, 32);
    case op_ffsll:
      return first(a, 64);
    case op_brev:
      return reverse(ua, 32);
    case op_brevll:
      return reverse(a, 64);
    case op_byte_perm: {
      u64 r = 0;
      for (int i = 0; i < 4; ++i)
        r |= static_cast<u64>((wide >> (8 * ((c >> (4 * i)) & 7))) & 0xff) << (8 * i);
      return r;
    }
    case op_funnel_l:
      return static_cast<unsigned>((wide << (c % 32)) >> 32);
    case op_funnel_lc:
      return static_cast<unsigned>((wide << (c > 32 ? 32 : c)) >> 32);
    case op_funnel_r:
      return static_cast<unsigned>(wide >> (c % 32));
    case op_funnel_rc:
      return static_cast<unsigned>(wide >> (c > 32 ? 32 : c));
    case op_mulhi:
      return u32((sa * sb) >> 32);
    case op_umulhi:
      return (static_cast<u64>(ua) * ub) >> 32;
    case op_mul64hi:
      return static_cast<u64>(
          (static_cast<__int128>(static_cast<long long>(a)) * static_cast<long long>(b)) >> 64);
    case op_umul64hi:
      return static_cast<u64>((static_cast<unsigned __int128>(a) * b) >> 64);
    case op_mul24:
      return u32(sext(ua, 24) * sext(ub, 24));
    case op_umul24:
      return u32(static_cast<long long>((ua & 0xffffff) * static_cast<u64>(ub & 0xffffff)));
    case op_sad:
      return u32((sa > sb ? sa - sb : sb - sa) + c);
    case op_usad:
      return u32(static_cast<long long>((ua > ub ? ua - ub : ub - ua)) + c);
    case op_hadd:
      return u32(static_cast<long long>(std::floor((sa + sb) / 2.0)));
    case op_rhadd:
      return u32(static_cast<long long>(std::floor((sa + sb + 1) / 2.0)));
    case op_uhadd:
      return (static_cast<u64>(ua) + ub) / 2;
    case op_urhadd:
      return (static_cast<u64>(ua) + ub + 1) / 2;
    case op_dp4a:
    case op_udp4a: {
      long long s = op == op_dp4a ? static_cast<int>(c) : static_cast<long long>(c);
      for (int i = 0; i < 4; ++i) {
        const u64 fa = (ua >> (8 * i)) & 0xff, fb = (ub >> (8 * i)) & 0xff;
        s += op == op_dp4a ? sext(fa, 8) * sext(fb, 8) : static_cast<long long>(fa * fb);
      }
      return u32(s);
    }
    default: {
      long long s = static_cast<int>(c);
      const int shift = op == op_dp2a_hi ? 16 : 0;
      for (int i = 0; i < 2; ++i)
        s += sext((ua >> (16 * i)) & 0xffff, 16) * sext((ub >> (shift + 8 * i)) & 0xff, 8);
      return u32(s);
    }
  }
}

TEST(IntegerIntrinsics, MatchBitByBitReferences) {
  RAVUZAV_REQUIRE_DEVICE();
  std::vector<int_args> in = {{0, 0, 0},
                              {~0ull, ~0ull, 0xffffffffu},
                              {0x80000000u, 0x7fffffffu, 31},
                              {1ull << 63, 1, 32},
                              {0xffffffffu, 0xffffffffu, 33},
                              {0x00800000u, 0xff800000u, 0x7654},
                              {0x807f01ffu, 0x7f80ff01u, 0x3210},
                              {5, ~0ull - 4, 64}};
  std::mt19937_64 gen(17);
  for (int i = 0; i < 300; ++i)
    in.push_back({gen(), gen(), static_cast<unsigned>(gen() % 70)});
  device_buffer<int_args> din(in);
  device_buffer<unsigned long long> dout(std::vector<unsigned long long>(in.size()));
  for (int op = 0; op < int_ops; ++op) {
    ravuzav::launch(integer_kf, blocks_for(in.size()), block_threads, op, din.ptr, dout.ptr,
                    int(in.size()));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned long long> got = dout.get();
    for (std::size_t i = 0; i < in.size(); ++i)
      ASSERT_EQ(got[i], integer_reference(op, in[i]))
          << "op " << op << " a " << std::hex << in[i].a << " b " << in[i].b << " c " << in[i].c;
  }
}

// clang-format off
#define SIMD_UNARY(X) X(vabs) X(vabsss) X(vneg) X(vnegss)
#define SIMD_BINARY(X)                                                                           \
  X(vadd) X(vaddss) X(vaddus) X(vsub) X(vsubss) X(vsubus) X(vabsdiffs) X(vabsdiffu) X(vavgs)     \
  X(vavgu) X(vhaddu) X(vmaxs) X(vmaxu) X(vmins) X(vminu) X(vcmpeq) X(vcmpne) X(vcmpges)          \
  X(vcmpgeu) X(vcmpgts) X(vcmpgtu) X(vcmples) X(vcmpleu) X(vcmplts) X(vcmpltu) X(vseteq)         \
  X(vsetne) X(vsetges) X(vsetgeu) X(vsetgts) X(vsetgtu) X(vsetles) X(vsetleu) X(vsetlts)         \
  X(vsetltu) X(vsads) X(vsadu)
// clang-format on
#define SIMD_ENUM(name) simd_##name,
enum simd_op { SIMD_UNARY(SIMD_ENUM) SIMD_BINARY(SIMD_ENUM) simd_ops };
const char* const simd_names[] = {
#define SIMD_NAME(name) #name,
    SIMD_UNARY(SIMD_NAME) SIMD_BINARY(SIMD_NAME)};

// out[2i] is the halfword form's result for in[i], out[2i + 1] the byte form's.
__global__ void simd_kf(int op, const uint2* in, unsigned* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const unsigned a = in[i].x, b = in[i].y;
  unsigned r2 = 0, r4 = 0;
  switch (op) {
#define SIMD_CASE_1(name) \
  case simd_##name:       \
    r2 = __##name##2(a);  \
    r4 = __##name##4(a);  \
    break;
#define SIMD_CASE_2(name)   \
  case simd_##name:         \
    r2 = __##name##2(a, b); \
    r4 = __##name##4(a, b); \
    break;
    SIMD_UNARY(SIMD_CASE_1)
    SIMD_BINARY(SIMD_CASE_2)
  }
  out[2 * i] = r2;
  out[2 * i + 1] = r4;
}

// Lane by lane through int8_t/int16_t and clamps, averages through std::round and floor.
unsigned simd_reference(int op, int bits, unsigned a, unsigned b) {
  const long long lo = -(1ll << (bits - 1)), hi = (1ll << (bits - 1)) - 1, uhi = (1ll << bits) - 1;
  auto clamp = [](long long v, long long l, long long h) { return v < l ? l : v > h ? h : v; };
  unsigned out = 0, sum = 0;
  for (int at = 0; at < 32; at += bits) {
    const unsigned ua = (a >> at) & uhi, ub = (b >> at) & uhi;
    const long long sa = bits == 8 ? static_cast<std::int8_t>(ua) : static_cast<std::int16_t>(ua);
    const long long sb = bits == 8 ? static_cast<std::int8_t>(ub) : static_cast<std::int16_t>(ub);
    const long long u_a = ua, u_b = ub;
    long long r = 0;
    switch (op) {
      case simd_vabs:
        r = sa < 0 ? -sa : sa;
        break;
      case simd_vabsss:
        r = clamp(sa < 0 ? -sa : sa, lo, hi);
        break;
      case simd_vneg:
        r = -sa;
        break;
      case simd_vnegss:
        r = clamp(-sa, lo, hi);
        break;
      case simd_vadd:
        r = sa + sb;
        break;
      case simd_vaddss:
        r = clamp(sa + sb, lo, hi);
        break;
      case simd_vaddus:
        r = clamp(u_a + u_b, 0, uhi);
        break;
      case simd_vsub:
        r = sa - sb;
        break;
      case simd_vsubss:
        r = clamp(sa - sb, lo, hi);
        break;
      case simd_vsubus:
        r = clamp(u_a - u_b, 0, uhi);
        break;
      case simd_vabsdiffs:
      case simd_vsads:
        r = sa > sb ? sa - sb : sb - sa;
        break;
      case simd_vabsdiffu:
      case simd_vsadu:
        r = u_a > u_b ? u_a - u_b : u_b - u_a;
        break;
      case simd_vavgs:
        r = static_cast<long long>(std::round((sa + sb) / 2.0));
        break;
      case simd_vavgu:
        r = static_cast<long long>(std::floor((u_a + u_b + 1) / 2.0));
        break;
      case simd_vhaddu:
        r = static_cast<long long>(std::floor((u_a + u_b) / 2.0));
        break;
      case simd_vmaxs:
        r = std::max(sa, sb);
        break;
      case simd_vmaxu:
        r = std::max(u_a, u_b);
        break;
      case simd_vmins:
        r = std::min(sa, sb);
        break;
      case simd_vminu:
        r = std::min(u_a, u_b);
        break;
      case simd_vcmpeq:
      case simd_vseteq:
        r = ua == ub;
        break;
      case simd_vcmpne:
      case simd_vsetne:
        r = ua != ub;
        break;
      case simd_vcmpges:
      case simd_vsetges:
        r = sa >= sb;
        break;
      case simd_vcmpgeu:
      case simd_vsetgeu:
        r = ua >= ub;
        break;
      case simd_vcmpgts:
      case simd_vsetgts:
        r = sa > sb;
        break;
      case simd_vcmpgtu:
      case simd_vsetgtu:
        r = ua > ub;
        break;
      case simd_vcmples:
      case simd_vsetles:
        r = sa <= sb;
        break;
      case simd_vcmpleu:
      case simd_vsetleu:
        r = ua <= ub;
        break;
      case simd_vcmplts:
      case simd_vsetlts:
        r = sa < sb;
        break;
      case simd_vcmpltu:
      case simd_vsetltu:
        r = ua < ub;
        break;
    }
    if (op >= simd_vcmpeq && op <= simd_vcmpltu) r = r ? uhi : 0;
    sum += static_cast<unsigned>(r);
    out |= (static_cast<unsigned>(r) & static_cast<unsigned>(uhi)) << at;
  }
  return op == simd_vsads || op == simd_vsadu ? sum : out;
}

TEST(IntegerIntrinsics, SimdLanesMatchLaneByLaneReferences) {
  RAVUZAV_REQUIRE_DEVICE();
  // Every pair of byte values meets in some lane, beside neighbours that would show a carry;
  // the halfword forms see those words and the edges of their own range.
  std::vector<uint2> in;
  for (unsigned x = 0; x < 256; ++x)
    for (unsigned y = 0; y < 256; ++y) {
      const int at = 8 * ((x ^ y) & 3);
      in.push_back(make_uint2((0xff7f8001u & ~(0xffu << at)) | x << at,
                              (0x80ff7f01u & ~(0xffu << at)) | y << at));
    }
  const unsigned edges[] = {0x0000u, 0x0001u, 0x7fffu, 0x8000u, 0x8001u, 0xffffu, 0x00ffu, 0xff00u};
  for (unsigned x : edges)
    for (unsigned y : edges)
      in.push_back(make_uint2(x << 16 | y, y << 16 | x));
  device_buffer<uint2> din(in);
  device_buffer<unsigned> dout(std::vector<unsigned>(2 * in.size()));
  for (int op = 0; op < simd_ops; ++op) {
    ravuzav::launch(simd_kf, blocks_for(in.size()), block_threads, op, din.ptr, dout.ptr,
                    int(in.size()));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned> got = dout.get();
    for (std::size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(got[2 * i], simd_reference(op, 16, in[i].x, in[i].y))
          << "__" << simd_names[op] << "2(" << std::hex << in[i].x << ", " << in[i].y << ")";
      ASSERT_EQ(got[2 * i + 1], simd_reference(op, 8, in[i].x, in[i].y))
          << "__" << simd_names[op] << "4(" << std::hex << in[i].x << ", " << in[i].y << ")";
    }
  }
}

enum rounded_kind { k_add, k_sub, k_mul, k_div, k_fma, k_sqrt, k_rcp, rounded_kinds };
enum mode_kind { m_rn, m_rz, m_rd, m_ru, modes };

#define RAVUZAV_TEST_MODES(f, ...) \
  switch (mode) {                  \
    case m_rn:                     \
      return f##_rn(__VA_ARGS__);  \
    case m_rz:                     \
      return f##_rz(__VA_ARGS__);  \
    case m_rd:                     \
      return f##_rd(__VA_ARGS__);  \
    default:                       \
      return f##_ru(__VA_ARGS__);  \
  }
__device__ float rounded_op(int kind, int mode, float a, float b, float c) {
  switch (kind) {
    case k_add:
      RAVUZAV_TEST_MODES(__fadd, a, b)
    case k_sub:
      RAVUZAV_TEST_MODES(__fsub, a, b)
    case k_mul:
      RAVUZAV_TEST_MODES(__fmul, a, b)
    case k_div:
      RAVUZAV_TEST_MODES(__fdiv, a, b)
    case k_fma:
      RAVUZAV_TEST_MODES(__fmaf, a, b, c)
    case k_sqrt:
      RAVUZAV_TEST_MODES(__fsqrt, a)
    default:
      RAVUZAV_TEST_MODES(__frcp, a)
  }
}
__device__ double rounded_op(int kind, int mode, double a, double b, double c) {
  switch (kind) {
    case k_add:
      RAVUZAV_TEST_MODES(__dadd, a, b)
    case k_sub:
      RAVUZAV_TEST_MODES(__dsub, a, b)
    case k_mul:
      RAVUZAV_TEST_MODES(__dmul, a, b)
    case k_div:
      RAVUZAV_TEST_MODES(__ddiv, a, b)
    case k_fma:
      RAVUZAV_TEST_MODES(__fma, a, b, c)
    case k_sqrt:
      RAVUZAV_TEST_MODES(__dsqrt, a)
    default:
      RAVUZAV_TEST_MODES(__drcp, a)
  }
}
#undef RAVUZAV_TEST_MODES

template <class F>
__global__ void rounded_kf(int kind, int mode, const F* a, const F* b, const F* c, F* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = rounded_op(kind, mode, a[i], b[i], c[i]);
}

using quad = __float128;

// The sign of v minus the exact result, in quadruple precision, which holds every sum, product
// and residual these operands make exactly.
template <class F>
int residual_sign(int kind, quad v, F a, F b, F c) {
  quad d;
  switch (kind) {
    case k_add:
      d = v - (quad(a) + b);
      break;
    case k_sub:
      d = v - (quad(a) - b);
      break;
    case k_mul:
      d = v - quad(a) * b;
      break;
    case k_div:
      d = (v * b - a) * (b < 0 ? -1 : 1);
      break;
    case k_fma:
      d = v - (quad(a) * b + c);
      break;
    case k_sqrt:
      d = v < 0 ? -1 : v * v - a;
      break;
    default:
      d = (v * a - 1) * (a < 0 ? -1 : 1);
  }
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// Whether r is the exact result rounded as mode says: the exact value lies between r and its
// neighbour on the side the mode allows, and for nearest within half an ulp, ties to even.
template <class F>
bool correctly_rounded(int kind, int mode, F r, F a, F b, F c) {
  const F up = std::nextafter(r, std::numeric_limits<F>::infinity());
  const F down = std::nextafter(r, -std::numeric_limits<F>::infinity());
  const int at = residual_sign(kind, quad(r), a, b, c);
  if (at == 0) return true;
  const bool exact_positive = at < 0 ? true : residual_sign(kind, quad(0), a, b, c) < 0;
  const bool toward_down = mode == m_rd || (mode == m_rz && exact_positive);
  if (mode != m_rn) {
    if (toward_down) return at < 0 && residual_sign(kind, quad(up), a, b, c) > 0;
    return at > 0 && residual_sign(kind, quad(down), a, b, c) < 0;
  }
  const int below = residual_sign(kind, (quad(r) + down) / 2, a, b, c);
  const int above = residual_sign(kind, (quad(r) + up) / 2, a, b, c);
  const bool even = (bits(r) & 1) == 0;
  return (below < 0 || (below == 0 && even)) && (above > 0 || (above == 0 && even));
}

// Operands whose exact results quadruple precision holds: exponents within +-20, random
// significands, and c near -a*b so that fused results cancel.
template <class F>
void rounding_operands(std::vector<F>& a, std::vector<F>& b, std::vector<F>& c) {
  std::mt19937_64 gen(99);
  std::uniform_real_distribution<double> sig(1, 2);
  std::uniform_int_distribution<int> exp(-20, 20);
  auto draw = [&] { return F(std::ldexp(sig(gen), exp(gen)) * (gen() & 1 ? -1 : 1)); };
  for (int i = 0; i < 2000; ++i) {
    a.push_back(draw());
    b.push_back(draw());
    c.push_back(i % 2 ? F(-(a.back() * b.back()) * F(sig(gen) / 1.5)) : draw());
  }
  // Exact results, and ties for nearest: 1 + half an ulp.
  const F half_ulp = std::numeric_limits<F>::epsilon() / 2;
  a.push_back(1);
  b.push_back(half_ulp);
  c.push_back(0);
  a.push_back(3);
  b.push_back(F(1) + 2 * half_ulp);
  c.push_back(-3);
  a.push_back(4);
  b.push_back(2);
  c.push_back(1);
}

template <class F>
void check_rounded_arithmetic() {
  std::vector<F> a, b, c;
  rounding_operands(a, b, c);
  device_buffer<F> da(a), db(b), dc(c), dout(std::vector<F>(a.size()));
  for (int kind = 0; kind < rounded_kinds; ++kind)
    for (int mode = 0; mode < modes; ++mode) {
      ravuzav::launch(rounded_kf<F>, blocks_for(a.size()), block_threads, kind, mode, da.ptr,
                      db.ptr, dc.ptr, dout.ptr, int(a.size()));
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const std::vector<F> got = dout.get();
      int wrong = 0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Square roots of negative operands are NaN in every mode.
        const F x = kind == k_sqrt ? std::fabs(a[i]) : a[i];
        if (kind == k_sqrt && a[i] < 0) {
          wrong += !std::isnan(got[i]);
          continue;
        }
        const bool ok = correctly_rounded(kind, mode, got[i], x, b[i], c[i]);
        if (!ok && ++wrong < 5)
          ADD_FAILURE() << "kind " << kind << " mode " << mode << ": " << double(a[i]) << ", "
                        << double(b[i]) << ", " << double(c[i]) << " gave " << double(got[i]);
      }
      EXPECT_EQ(wrong, 0) << "kind " << kind << " mode " << mode;
    }
}

enum dpx_kind { dpx_max, dpx_min, dpx_max3, dpx_min3, dpx_addmax, dpx_addmin, dpx_bmax, dpx_bmin };
struct dpx_op {
  const char* name;
  dpx_kind kind;
  int lanes;  // one 32-bit word or two halfwords
  bool is_signed, relu;
};
const dpx_op dpx_ops[] = {{"__vimax_s32_relu", dpx_max, 1, true, true},
                          {"__vimax_s16x2_relu", dpx_max, 2, true, true},
                          {"__vimin_s32_relu", dpx_min, 1, true, true},
                          {"__vimin_s16x2_relu", dpx_min, 2, true, true},
                          {"__vimax3_s32", dpx_max3, 1, true, false},
                          {"__vimax3_u32", dpx_max3, 1, false, false},
                          {"__vimax3_s16x2", dpx_max3, 2, true, false},
                          {"__vimax3_u16x2", dpx_max3, 2, false, false},
                          {"__vimax3_s32_relu", dpx_max3, 1, true, true},
                          {"__vimax3_s16x2_relu", dpx_max3, 2, true, true},
                          {"__vimin3_s32", dpx_min3, 1, true, false},
                          {"__vimin3_u32", dpx_min3, 1, false, false},
                          {"__vimin3_s16x2", dpx_min3, 2, true, false},
                          {"__vimin3_u16x2", dpx_min3, 2, false, false},
                          {"__vimin3_s32_relu", dpx_min3, 1, true, true},
                          {"__vimin3_s16x2_relu", dpx_min3, 2, true, true},
                          {"__viaddmax_s32", dpx_addmax, 1, true, false},
                          {"__viaddmax_u32", dpx_addmax, 1, false, false},
                          {"__viaddmax_s16x2", dpx_addmax, 2, true, false},
                          {"__viaddmax_u16x2", dpx_addmax, 2, false, false},
                          {"__viaddmax_s32_relu", dpx_addmax, 1, true, true},
                          {"__viaddmax_s16x2_relu", dpx_addmax, 2, true, true},
                          {"__viaddmin_s32", dpx_addmin, 1, true, false},
                          {"__viaddmin_u32", dpx_addmin, 1, false, false},
                          {"__viaddmin_s16x2", dpx_addmin, 2, true, false},
                          {"__viaddmin_u16x2", dpx_addmin, 2, false, false},
                          {"__viaddmin_s32_relu", dpx_addmin, 1, true, true},
                          {"__viaddmin_s16x2_relu", dpx_addmin, 2, true, true},
                          {"__vibmax_s32", dpx_bmax, 1, true, false},
                          {"__vibmax_u32", dpx_bmax, 1, false, false},
                          {"__vibmax_s16x2", dpx_bmax, 2, true, false},
                          {"__vibmax_u16x2", dpx_bmax, 2, false, false},
                          {"__vibmin_s32", dpx_bmin, 1, true, false},
                          {"__vibmin_u32", dpx_bmin, 1, false, false},
                          {"__vibmin_s16x2", dpx_bmin, 2, true, false},
                          {"__vibmin_u16x2", dpx_bmin, 2, false, false}};

// out[2i] is the result for in[i], out[2i + 1] the predicates (bit 1 the high halfword's).
__global__ void dpx_kf(int op, const uint3* in, unsigned* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const unsigned a = in[i].x, b = in[i].y, c = in[i].z;
  unsigned r = 0;
  bool hi = false, lo = false;
  switch (op) {
    case 0:
      r = static_cast<unsigned>(__vimax_s32_relu(static_cast<int>(a), static_cast<int>(b)));
      break;
    case 1:
      r = static_cast<unsigned>(
          __vimax_s16x2_relu(static_cast<unsigned>(a), static_cast<unsigned>(b)));
      break;
    case 2:
      r = static_cast<unsigned>(__vimin_s32_relu(static_cast<int>(a), static_cast<int>(b)));
      break;
    case 3:
      r = static_cast<unsigned>(
          __vimin_s16x2_relu(static_cast<unsigned>(a), static_cast<unsigned>(b)));
      break;
    case 4:
      r = static_cast<unsigned>(
          __vimax3_s32(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)));
      break;
    case 5:
      r = static_cast<unsigned>(__vimax3_u32(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                             static_cast<unsigned>(c)));
      break;
    case 6:
      r = static_cast<unsigned>(__vimax3_s16x2(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                               static_cast<unsigned>(c)));
      break;
    case 7:
      r = static_cast<unsigned>(__vimax3_u16x2(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                               static_cast<unsigned>(c)));
      break;
    case 8:
      r = static_cast<unsigned>(
          __vimax3_s32_relu(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)));
      break;
    case 9:
      r = static_cast<unsigned>(__vimax3_s16x2_relu(
          static_cast<unsigned>(a), static_cast<unsigned>(b), static_cast<unsigned>(c)));
      break;
    case 10:
      r = static_cast<unsigned>(
          __vimin3_s32(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)));
      break;
    case 11:
      r = static_cast<unsigned>(__vimin3_u32(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                             static_cast<unsigned>(c)));
      break;
    case 12:
      r = static_cast<unsigned>(__vimin3_s16x2(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                               static_cast<unsigned>(c)));
      break;
    case 13:
      r = static_cast<unsigned>(__vimin3_u16x2(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                               static_cast<unsigned>(c)));
      break;
    case 14:
      r = static_cast<unsigned>(
          __vimin3_s32_relu(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)));
      break;
    case 15:
      r = static_cast<unsigned>(__vimin3_s16x2_relu(
          static_cast<unsigned>(a), static_cast<unsigned>(b), static_cast<unsigned>(c)));
      break;
    case 16:
      r = static_cast<unsigned>(
          __viaddmax_s32(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)));
      break;
    case 17:
      r = static_cast<unsigned>(__viaddmax_u32(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                               static_cast<unsigned>(c)));
      break;
    case 18:
      r = static_cast<unsigned>(__viaddmax_s16x2(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                                 static_cast<unsigned>(c)));
      break;
    case 19:
      r = static_cast<unsigned>(__viaddmax_u16x2(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                                 static_cast<unsigned>(c)));
      break;
    case 20:
      r = static_cast<unsigned>(
          __viaddmax_s32_relu(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)));
      break;
    case 21:
      r = static_cast<unsigned>(__viaddmax_s16x2_relu(
          static_cast<unsigned>(a), static_cast<unsigned>(b), static_cast<unsigned>(c)));
      break;
    case 22:
      r = static_cast<unsigned>(
          __viaddmin_s32(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)));
      break;
    case 23:
      r = static_cast<unsigned>(__viaddmin_u32(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                               static_cast<unsigned>(c)));
      break;
    case 24:
      r = static_cast<unsigned>(__viaddmin_s16x2(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                                 static_cast<unsigned>(c)));
      break;
    case 25:
      r = static_cast<unsigned>(__viaddmin_u16x2(static_cast<unsigned>(a), static_cast<unsigned>(b),
                                                 static_cast<unsigned>(c)));
      break;
    case 26:
      r = static_cast<unsigned>(
          __viaddmin_s32_relu(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)));
      break;
    case 27:
      r = static_cast<unsigned>(__viaddmin_s16x2_relu(
          static_cast<unsigned>(a), static_cast<unsigned>(b), static_cast<unsigned>(c)));
      break;
    case 28:
      r = static_cast<unsigned>(__vibmax_s32(static_cast<int>(a), static_cast<int>(b), &hi));
      break;
    case 29:
      r = static_cast<unsigned>(
          __vibmax_u32(static_cast<unsigned>(a), static_cast<unsigned>(b), &hi));
      break;
    case 30:
      r = __vibmax_s16x2(a, b, &hi, &lo);
      break;
    case 31:
      r = __vibmax_u16x2(a, b, &hi, &lo);
      break;
    case 32:
      r = static_cast<unsigned>(__vibmin_s32(static_cast<int>(a), static_cast<int>(b), &hi));
      break;
    case 33:
      r = static_cast<unsigned>(
          __vibmin_u32(static_cast<unsigned>(a), static_cast<unsigned>(b), &hi));
      break;
    case 34:
      r = __vibmin_s16x2(a, b, &hi, &lo);
      break;
    case 35:
      r = __vibmin_u16x2(a, b, &hi, &lo);
      break;
  }
  out[2 * i] = r;
  out[2 * i + 1] = (hi ? 2u : 0u) | (lo ? 1u : 0u);
}

// Each lane as a plain integer of its width and sign, the sum wrapped to the lane.
void dpx_reference(const dpx_op& op, unsigned a, unsigned b, unsigned c, unsigned* r,
                   unsigned* preds) {
  const int bits = op.lanes == 1 ? 32 : 16;
  *r = 0;
  *preds = 0;
  for (int lane = 0; lane < op.lanes; ++lane) {
    const int at = bits * lane;
    auto get = [&](unsigned w) -> long long {
      const unsigned u = bits == 32 ? w : (w >> at) & 0xffffu;
      if (!op.is_signed) return u;
      return bits == 32 ? static_cast<long long>(static_cast<std::int32_t>(u))
                        : static_cast<long long>(static_cast<std::int16_t>(u));
    };
    const long long x = get(a), y = get(b), z = get(c);
    long long sum = x + y;
    const long long span = 1ll << bits;
    if (op.is_signed) {
      while (sum >= span / 2)
        sum -= span;
      while (sum < -span / 2)
        sum += span;
    } else {
      sum %= span;
    }
    long long v = 0;
    bool pred = false;
    switch (op.kind) {
      case dpx_max:
        v = std::max(x, y);
        break;
      case dpx_min:
        v = std::min(x, y);
        break;
      case dpx_max3:
        v = std::max({x, y, z});
        break;
      case dpx_min3:
        v = std::min({x, y, z});
        break;
      case dpx_addmax:
        v = std::max(sum, z);
        break;
      case dpx_addmin:
        v = std::min(sum, z);
        break;
      case dpx_bmax:
        v = std::max(x, y);
        pred = x >= y;
        break;
      case dpx_bmin:
        v = std::min(x, y);
        pred = x <= y;
        break;
    }
    if (op.relu) v = std::max(v, 0ll);
    const unsigned mask = bits == 32 ? 0xffffffffu : 0xffffu;
    *r |= (static_cast<unsigned>(v) & mask) << at;
    if (pred) *preds |= op.lanes == 1 ? 2u : 1u << lane;
  }
}

TEST(IntegerIntrinsics, DynamicProgrammingMaximaMatchLaneByLaneReferences) {
  RAVUZAV_REQUIRE_DEVICE();
  const unsigned edges[] = {0u,          1u,          0x7fffu,     0x8000u,     0xffffu,
                            0x7fffffffu, 0x80000000u, 0xffffffffu, 0x00017fffu, 0x7fff8000u};
  std::vector<uint3> in;
  for (unsigned x : edges)
    for (unsigned y : edges)
      for (unsigned z : {0u, 0x8000u, 0x7fff0001u, 0xffffffffu})
        in.push_back(make_uint3(x, y, z));
  std::mt19937 gen(23);
  for (int i = 0; i < 2000; ++i)
    in.push_back(make_uint3(gen(), gen(), gen()));
  for (int i = 0; i < 300; ++i)
    in.push_back(make_uint3(gen(), gen() | 0x80008000u, gen() & 0xffu));
  device_buffer<uint3> din(in);
  device_buffer<unsigned> dout(std::vector<unsigned>(2 * in.size()));
  for (int op = 0; op < static_cast<int>(std::size(dpx_ops)); ++op) {
    ravuzav::launch(dpx_kf, blocks_for(in.size()), block_threads, op, din.ptr, dout.ptr,
                    int(in.size()));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned> got = dout.get();
    for (std::size_t i = 0; i < in.size(); ++i) {
      unsigned want = 0, preds = 0;
      dpx_reference(dpx_ops[op], in[i].x, in[i].y, in[i].z, &want, &preds);
      const bool with_preds = dpx_ops[op].kind == dpx_bmax || dpx_ops[op].kind == dpx_bmin;
      ASSERT_TRUE(got[2 * i] == want && (!with_preds || got[2 * i + 1] == preds))
          << dpx_ops[op].name << "(" << std::hex << in[i].x << ", " << in[i].y << ", " << in[i].z
          << "): " << got[2 * i] << " predicates " << got[2 * i + 1] << ", expected " << want
          << " predicates " << preds;
    }
  }
}

TEST(RoundingIntrinsics, FloatArithmeticIsCorrectlyRoundedInEachDirection) {
  RAVUZAV_REQUIRE_DEVICE();
  check_rounded_arithmetic<float>();
}
TEST(RoundingIntrinsics, DoubleArithmeticIsCorrectlyRoundedInEachDirection) {
  RAVUZAV_REQUIRE_DEVICE();
  check_rounded_arithmetic<double>();
}

// Overflow in each direction: toward zero and away from the overflow's sign stop at the
// largest finite value.
__global__ void overflow_kf(float* out) {
  const float big = 3e38f;
  out[0] = __fadd_rn(big, big);
  out[1] = __fadd_rz(big, big);
  out[2] = __fadd_rd(big, big);
  out[3] = __fadd_ru(big, big);
  out[4] = __fmul_rd(-big, big);
  out[5] = __fmul_ru(-big, big);
  out[6] = __fsqrt_rd(-1.0f);
  out[7] = __frcp_rz(0.0f);
}

TEST(RoundingIntrinsics, OverflowAndSpecialOperands) {
  RAVUZAV_REQUIRE_DEVICE();
  device_buffer<float> out(std::vector<float>(8));
  ravuzav::launch(overflow_kf, 1, 1, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<float> r = out.get();
  const float inf = std::numeric_limits<float>::infinity();
  const float top = std::numeric_limits<float>::max();
  EXPECT_EQ(r[0], inf);
  EXPECT_EQ(r[1], top);
  EXPECT_EQ(r[2], top);
  EXPECT_EQ(r[3], inf);
  EXPECT_EQ(r[4], -inf);
  EXPECT_EQ(r[5], -top);
  EXPECT_TRUE(std::isnan(r[6]));
  EXPECT_EQ(r[7], inf);
}

struct cast_out {
  int rn, rz, rd, ru;
  unsigned urn;
  long long llrd;
  unsigned long long ullru;
  int drn;
};
__global__ void float_to_int_kf(const float* in, cast_out* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float x = in[i];
  out[i] = cast_out{__float2int_rn(x), __float2int_rz(x),         __float2int_rd(x),
                    __float2int_ru(x), __float2uint_rn(x),        __float2ll_rd(x),
                    __float2ull_ru(x), __double2int_rn(double(x))};
}

TEST(CastIntrinsics, FloatToIntegerRoundsAndSaturates) {
  RAVUZAV_REQUIRE_DEVICE();
  const int imax = std::numeric_limits<int>::max(), imin = std::numeric_limits<int>::min();
  const long long llmin_ = std::numeric_limits<long long>::min();
  const long long llmax_ = std::numeric_limits<long long>::max();
  const unsigned long long ullmax_ = std::numeric_limits<unsigned long long>::max();
  struct Case {
    float x;
    cast_out want;
  };
  const Case cases[] = {
      {2.5f, {2, 2, 2, 3, 2u, 2, 3, 2}},
      {3.5f, {4, 3, 3, 4, 4u, 3, 4, 4}},
      {-2.5f, {-2, -2, -3, -2, 0u, -3, 0, -2}},
      {-0.75f, {-1, 0, -1, 0, 0u, -1, 0, -1}},
      {0.5f, {0, 0, 0, 1, 0u, 0, 1, 0}},
      {3e9f, {imax, imax, imax, imax, 3000000000u, 3000000000ll, 3000000000ull, imax}},
      {-3e9f, {imin, imin, imin, imin, 0u, -3000000000ll, 0, imin}},
      {-1e20f, {imin, imin, imin, imin, 0u, llmin_, 0, imin}},
      {1e20f, {imax, imax, imax, imax, 0xffffffffu, llmax_, ullmax_, imax}},
      {NAN, {0, 0, 0, 0, 0u, 0, 0, 0}},
  };
  std::vector<float> in;
  for (const Case& c : cases)
    in.push_back(c.x);
  device_buffer<float> din(in);
  device_buffer<cast_out> dout(std::vector<cast_out>(in.size()));
  ravuzav::launch(float_to_int_kf, 1, int(in.size()), din.ptr, dout.ptr, int(in.size()));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<cast_out> got = dout.get();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const cast_out &g = got[i], &w = cases[i].want;
    EXPECT_EQ(g.rn, w.rn) << in[i];
    EXPECT_EQ(g.rz, w.rz) << in[i];
    EXPECT_EQ(g.rd, w.rd) << in[i];
    EXPECT_EQ(g.ru, w.ru) << in[i];
    EXPECT_EQ(g.urn, w.urn) << in[i];
    EXPECT_EQ(g.llrd, w.llrd) << in[i];
    EXPECT_EQ(g.ullru, w.ullru) << in[i];
    EXPECT_EQ(g.drn, w.drn) << in[i];
  }
}

struct bits_out {
  float as_float;
  int as_int, hi, lo;
  double joined;
  long long as_ll;
  float ll_rd, ll_ru, d_rz;
  double ull_rd;
};
__global__ void reinterpret_kf(bits_out* out) {
  out->as_float = __int_as_float(0x3f800001);
  out->as_int = __float_as_int(-2.0f);
  out->hi = __double2hiint(-1.5);
  out->lo = __double2loint(1.0 + 0x1p-52);
  out->joined = __hiloint2double(0x40000000, 1);
  out->as_ll = __double_as_longlong(0.5);
  out->ll_rd = __ll2float_rd((1ll << 40) + 1);
  out->ll_ru = __ll2float_ru((1ll << 40) + 1);
  out->d_rz = __double2float_rz(-(1.0 + 0x1p-30));
  out->ull_rd = __ull2double_rd(~0ull);
}

TEST(CastIntrinsics, ReinterpretationsAndDirectedConversions) {
  RAVUZAV_REQUIRE_DEVICE();
  device_buffer<bits_out> out(std::vector<bits_out>(1));
  ravuzav::launch(reinterpret_kf, 1, 1, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const bits_out r = out.get()[0];
  EXPECT_EQ(r.as_float, 1.0f + 0x1p-23f);
  EXPECT_EQ(static_cast<unsigned>(r.as_int), 0xc0000000u);
  EXPECT_EQ(static_cast<unsigned>(r.hi), 0xbff80000u);
  EXPECT_EQ(r.lo, 1);
  EXPECT_EQ(r.joined, 2.0 + 0x1p-51);
  EXPECT_EQ(r.as_ll, 0x3fe0000000000000ll);
  EXPECT_EQ(r.ll_rd, 0x1p40f);
  EXPECT_EQ(r.ll_ru, 0x1p40f + 0x1p17f);
  EXPECT_EQ(r.d_rz, -1.0f);
  EXPECT_EQ(r.ull_rd, 0x1p64 - 0x1p11);
}

enum math_kind {
  f_rsqrt,
  f_erfinv,
  f_erfcinv,
  f_normcdfinv,
  d_rsqrt,
  d_erfinv,
  d_erfcinv,
  d_normcdfinv,
  math_kinds
};

__global__ void inverse_kf(int kind, const double* in, double* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const double x = in[i];
  const float xf = static_cast<float>(x);
  double r = 0;
  switch (kind) {
    case f_rsqrt:
      r = rsqrtf(xf);
      break;
    case f_erfinv:
      r = erfinvf(xf);
      break;
    case f_erfcinv:
      r = erfcinvf(xf);
      break;
    case f_normcdfinv:
      r = normcdfinvf(xf);
      break;
    case d_rsqrt:
      r = rsqrt(x);
      break;
    case d_erfinv:
      r = erfinv(x);
      break;
    case d_erfcinv:
      r = erfcinv(x);
      break;
    case d_normcdfinv:
      r = normcdfinv(x);
      break;
  }
  out[i] = r;
}

// Inverse functions checked through the function they invert: a result within k ulps of the
// true inverse maps back within the derivative times k ulps (plus the forward function's own
// rounding in long double). The bounds are CUDA's documented ones.
TEST(MathFunctions, InversesMapBackWithinTheirUlpBounds) {
  RAVUZAV_REQUIRE_DEVICE();
  std::vector<double> in;
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < 400; ++i) {
    const double u = unit(gen);
    in.push_back(i % 3 == 0 ? std::ldexp(u, -int(gen() % 60)) : u);
  }
  device_buffer<double> din(in), dout(std::vector<double>(in.size()));
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int kind = 0; kind < math_kinds; ++kind) {
    const bool single = kind < d_rsqrt;
    ravuzav::launch(inverse_kf, blocks_for(in.size()), block_threads, kind, din.ptr, dout.ptr,
                    int(in.size()));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<double> got = dout.get();
    const int ulps[] = {2, 2, 4, 5, 1, 5, 6, 8};
    int wrong = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const long double y = single ? static_cast<float>(in[i]) : in[i];
      const long double x = got[i];
      if (y <= 0 || (kind % 4 == 1 && y >= 1) || (kind % 4 == 3 && y >= 1)) continue;
      const long double ulp = std::fabs(x) * (single ? 0x1p-23L : 0x1p-52L) + 1e-300L;
      long double back, slope;
      switch (kind % 4) {
        case 0:  // y^-1/2 = x: x^2 y = 1, slope in x of x^-2: 2 / x^3
          back = 1 / (x * x);
          slope = 2 / (x * x * x);
          break;
        case 1:
          back = std::erf(x);
          slope = 2 / std::sqrt(pi) * std::exp(-x * x);
          break;
        case 2:
          back = std::erfc(x);
          slope = 2 / std::sqrt(pi) * std::exp(-x * x);
          break;
        default:
          back = 0.5L * std::erfc(-x / std::sqrt(2.0L));
          slope = std::exp(-x * x / 2) / std::sqrt(2 * pi);
      }
      const long double bound = slope * ulps[kind] * ulp + std::fabs(y) * 1e-18L;
      if (!(std::fabs(back - y) <= bound) && ++wrong < 5)
        ADD_FAILURE() << "kind " << kind << " y " << double(y) << " gave " << double(x);
    }
    EXPECT_EQ(wrong, 0) << "kind " << kind;
  }
}

struct math_specials {
  double sinpi_sixth, sinpi_half, sinpi_int, sinpi_neg_int, cospi_half, sinpi_huge, normcdf_0,
      normcdf_far, norm3d_huge, rnorm3d_, norm4_, rhypot_, erfcx_big, erfcx_50_below,
      erfcx_50_above;
  float fdiv_big, fdiv_inf, satf_nan, satf_big, rsqrtf_4, sinpif_third;
};

__global__ void math_specials_kf(math_specials* o) {
  o->sinpi_sixth = sinpi(1.0 / 6);
  o->sinpi_half = sinpi(0.5);
  o->sinpi_int = sinpi(3.0);
  o->sinpi_neg_int = sinpi(-4.0);
  o->cospi_half = cospi(-1.5);
  o->sinpi_huge = sinpi(0x1p60);
  o->normcdf_0 = normcdf(0.0);
  o->normcdf_far = normcdf(-30.0);
  o->norm3d_huge = norm3d(1e300, 1e300, 1e300);
  o->rnorm3d_ = rnorm3d(3.0, 4.0, 12.0);
  const double v[4] = {1, 2, 2, 4};
  o->norm4_ = norm(4, v);
  o->rhypot_ = rhypot(3.0, 4.0);
  o->erfcx_big = erfcx(1e10);
  o->erfcx_50_below = erfcx(49.999999999999993);
  o->erfcx_50_above = erfcx(50.000000000000007);
  o->fdiv_big = __fdividef(1.0f, 0x1p127f);
  o->fdiv_inf = __fdividef(INFINITY, 0x1p127f);
  o->satf_nan = __saturatef(NAN);
  o->satf_big = __saturatef(1.5f);
  o->rsqrtf_4 = rsqrtf(4.0f);
  o->sinpif_third = sinpif(1.0f / 3);
}

TEST(MathFunctions, DocumentedValuesAndRangeHandling) {
  RAVUZAV_REQUIRE_DEVICE();
  device_buffer<math_specials> out(std::vector<math_specials>(1));
  ravuzav::launch(math_specials_kf, 1, 1, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const math_specials o = out.get()[0];
  EXPECT_NEAR(o.sinpi_sixth, 0.5, 2 * 0x1p-53);
  EXPECT_EQ(o.sinpi_half, 1.0);
  EXPECT_EQ(bits(o.sinpi_int), bits(0.0));
  EXPECT_EQ(bits(o.sinpi_neg_int), bits(-0.0));
  EXPECT_EQ(bits(o.cospi_half), bits(0.0));
  EXPECT_EQ(o.sinpi_huge, 0.0);
  EXPECT_EQ(o.normcdf_0, 0.5);
  // Phi(-30) = 4.906713927148187e-198; the lower tail keeps its relative accuracy.
  EXPECT_NEAR(o.normcdf_far / 4.906713927148187e-198, 1, 1e-14);
  EXPECT_NEAR(o.norm3d_huge / (std::sqrt(3.0) * 1e300), 1, 1e-15);
  EXPECT_NEAR(o.rnorm3d_, 1.0 / 13, 1e-17);
  EXPECT_EQ(o.norm4_, 5.0);
  EXPECT_NEAR(o.rhypot_, 0.2, 1e-17);
  // erfcx(x) -> 1 / (x sqrt(pi)) far out, and is continuous where the series takes over.
  EXPECT_NEAR(o.erfcx_big * 1e10 * std::sqrt(3.14159265358979323846), 1, 1e-15);
  EXPECT_NEAR(o.erfcx_50_below / o.erfcx_50_above, 1, 1e-14);
  EXPECT_EQ(o.fdiv_big, 0.0f);
  EXPECT_TRUE(std::isnan(o.fdiv_inf));
  EXPECT_EQ(o.satf_nan, 0.0f);
  EXPECT_EQ(o.satf_big, 1.0f);
  EXPECT_EQ(o.rsqrtf_4, 0.5f);
  EXPECT_NEAR(o.sinpif_third, 0.8660254037844386f, 2e-7f);
}

__global__ void frsqrt_kf(const float* in, float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = __frsqrt_rn(in[i]);
}

// Correctly rounded: the exact 1/sqrt(x) lies between the midpoints around the result, which
// quadruple precision compares exactly (m^2 x has at most 74 bits).
TEST(RoundingIntrinsics, ReciprocalSquareRootIsCorrectlyRounded) {
  RAVUZAV_REQUIRE_DEVICE();
  std::vector<float> in;
  std::mt19937 gen(11);
  for (int i = 0; i < 20000; ++i) {
    float x;
    const std::uint32_t b = gen() & 0x7fffffffu;
    std::memcpy(&x, &b, sizeof x);
    if (std::isfinite(x) && x > 0) in.push_back(x);
  }
  in.push_back(0x1p-149f);
  in.push_back(4.0f);
  in.push_back(std::numeric_limits<float>::max());
  device_buffer<float> din(in), dout(std::vector<float>(in.size()));
  ravuzav::launch(frsqrt_kf, blocks_for(in.size()), block_threads, din.ptr, dout.ptr,
                  int(in.size()));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<float> got = dout.get();
  int wrong = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float y = got[i];
    const quad lo = (quad(y) + std::nextafter(y, 0.0f)) / 2;
    const quad hi = (quad(y) + std::nextafter(y, INFINITY)) / 2;
    const bool ok = lo * lo * in[i] <= 1 && hi * hi * in[i] >= 1;
    if (!ok && ++wrong < 5) ADD_FAILURE() << in[i] << " gave " << y;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
