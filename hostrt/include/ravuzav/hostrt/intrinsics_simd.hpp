#pragma once
// CUDA's SIMD intrinsics: two halfwords (…2) or four bytes (…4) of a 32-bit word, each lane on
// its own with no carry between them. Wrapping operations keep the low bits of the lane's exact
// result; the ss/us forms saturate to the signed or unsigned lane range; comparisons give all
// ones (vcmp) or 1 (vset) per lane; the sad forms sum the lanes' absolute differences.

namespace ravuzav {
namespace hostrt {
namespace simd {

struct lane {
  int s;       // the lane read as a signed integer
  unsigned u;  // and as an unsigned one
};

template <int Bits>
inline lane lane_of(unsigned word, int at) {
  const unsigned u = (word >> at) & ((1u << Bits) - 1u);
  const int s = static_cast<int>(u) - (u >> (Bits - 1) ? static_cast<int>(1u << Bits) : 0);
  return {s, u};
}

template <int Bits>
inline long long saturate_signed(long long v) {
  const long long hi = (1ll << (Bits - 1)) - 1, lo = -(1ll << (Bits - 1));
  return v > hi ? hi : v < lo ? lo : v;
}

template <int Bits>
inline long long saturate_unsigned(long long v) {
  const long long hi = (1ll << Bits) - 1;
  return v > hi ? hi : v < 0 ? 0 : v;
}

template <int Bits, class F>
inline unsigned int each_lane(unsigned a, unsigned b, F f) {
  unsigned out = 0;
  for (int at = 0; at < 32; at += Bits) {
    const long long r = f(lane_of<Bits>(a, at), lane_of<Bits>(b, at));
    out |= (static_cast<unsigned>(r) & ((1u << Bits) - 1u)) << at;
  }
  return out;
}

template <int Bits, class F>
inline unsigned int sum_lanes(unsigned a, unsigned b, F f) {
  unsigned sum = 0;
  for (int at = 0; at < 32; at += Bits)
    sum += static_cast<unsigned>(f(lane_of<Bits>(a, at), lane_of<Bits>(b, at)));
  return sum;
}

inline long long magnitude(long long v) {
  return v < 0 ? -v : v;
}

// Signed averages round half away from zero, unsigned ones up.
inline long long average_signed(long long sum) {
  return sum < 0 ? -((1 - sum) / 2) : (sum + 1) / 2;
}

}  // namespace simd
}  // namespace hostrt
}  // namespace ravuzav

#define RAVUZAV_HOSTRT_SIMD_BINARY(name, expr)                                      \
  inline unsigned int name##2(unsigned int a, unsigned int b) {                     \
    using namespace ::ravuzav::hostrt::simd;                                        \
    constexpr int bits = 16;                                                        \
    return each_lane<bits>(a, b, [](lane x, lane y) -> long long { return expr; }); \
  }                                                                                 \
  inline unsigned int name##4(unsigned int a, unsigned int b) {                     \
    using namespace ::ravuzav::hostrt::simd;                                        \
    constexpr int bits = 8;                                                         \
    return each_lane<bits>(a, b, [](lane x, lane y) -> long long { return expr; }); \
  }

#define RAVUZAV_HOSTRT_SIMD_UNARY(name, expr)                                      \
  inline unsigned int name##2(unsigned int a) {                                    \
    using namespace ::ravuzav::hostrt::simd;                                       \
    constexpr int bits = 16;                                                       \
    return each_lane<bits>(a, 0u, [](lane x, lane) -> long long { return expr; }); \
  }                                                                                \
  inline unsigned int name##4(unsigned int a) {                                    \
    using namespace ::ravuzav::hostrt::simd;                                       \
    constexpr int bits = 8;                                                        \
    return each_lane<bits>(a, 0u, [](lane x, lane) -> long long { return expr; }); \
  }

#define RAVUZAV_HOSTRT_SIMD_SUM(name, expr)                                       \
  inline unsigned int name##2(unsigned int a, unsigned int b) {                   \
    using namespace ::ravuzav::hostrt::simd;                                      \
    return sum_lanes<16>(a, b, [](lane x, lane y) -> long long { return expr; }); \
  }                                                                               \
  inline unsigned int name##4(unsigned int a, unsigned int b) {                   \
    using namespace ::ravuzav::hostrt::simd;                                      \
    return sum_lanes<8>(a, b, [](lane x, lane y) -> long long { return expr; });  \
  }

RAVUZAV_HOSTRT_SIMD_UNARY(__vabs, magnitude(x.s))
RAVUZAV_HOSTRT_SIMD_UNARY(__vabsss, saturate_signed<bits>(magnitude(x.s)))
RAVUZAV_HOSTRT_SIMD_UNARY(__vneg, -static_cast<long long>(x.s))
RAVUZAV_HOSTRT_SIMD_UNARY(__vnegss, saturate_signed<bits>(-static_cast<long long>(x.s)))

RAVUZAV_HOSTRT_SIMD_BINARY(__vadd, static_cast<long long>(x.u) + y.u)
RAVUZAV_HOSTRT_SIMD_BINARY(__vaddss, saturate_signed<bits>(static_cast<long long>(x.s) + y.s))
RAVUZAV_HOSTRT_SIMD_BINARY(__vaddus, saturate_unsigned<bits>(static_cast<long long>(x.u) + y.u))
RAVUZAV_HOSTRT_SIMD_BINARY(__vsub, static_cast<long long>(x.u) - y.u)
RAVUZAV_HOSTRT_SIMD_BINARY(__vsubss, saturate_signed<bits>(static_cast<long long>(x.s) - y.s))
RAVUZAV_HOSTRT_SIMD_BINARY(__vsubus, saturate_unsigned<bits>(static_cast<long long>(x.u) - y.u))
RAVUZAV_HOSTRT_SIMD_BINARY(__vabsdiffs, magnitude(static_cast<long long>(x.s) - y.s))
RAVUZAV_HOSTRT_SIMD_BINARY(__vabsdiffu, magnitude(static_cast<long long>(x.u) - y.u))
RAVUZAV_HOSTRT_SIMD_BINARY(__vavgs, average_signed(static_cast<long long>(x.s) + y.s))
RAVUZAV_HOSTRT_SIMD_BINARY(__vavgu, (static_cast<long long>(x.u) + y.u + 1) / 2)
RAVUZAV_HOSTRT_SIMD_BINARY(__vhaddu, (static_cast<long long>(x.u) + y.u) / 2)
RAVUZAV_HOSTRT_SIMD_BINARY(__vmaxs, x.s > y.s ? x.s : y.s)
RAVUZAV_HOSTRT_SIMD_BINARY(__vmaxu, x.u > y.u ? x.u : y.u)
RAVUZAV_HOSTRT_SIMD_BINARY(__vmins, x.s < y.s ? x.s : y.s)
RAVUZAV_HOSTRT_SIMD_BINARY(__vminu, x.u < y.u ? x.u : y.u)

RAVUZAV_HOSTRT_SIMD_BINARY(__vcmpeq, x.u == y.u ? -1 : 0)
RAVUZAV_HOSTRT_SIMD_BINARY(__vcmpne, x.u != y.u ? -1 : 0)
RAVUZAV_HOSTRT_SIMD_BINARY(__vcmpges, x.s >= y.s ? -1 : 0)
RAVUZAV_HOSTRT_SIMD_BINARY(__vcmpgeu, x.u >= y.u ? -1 : 0)
RAVUZAV_HOSTRT_SIMD_BINARY(__vcmpgts, x.s > y.s ? -1 : 0)
RAVUZAV_HOSTRT_SIMD_BINARY(__vcmpgtu, x.u > y.u ? -1 : 0)
RAVUZAV_HOSTRT_SIMD_BINARY(__vcmples, x.s <= y.s ? -1 : 0)
RAVUZAV_HOSTRT_SIMD_BINARY(__vcmpleu, x.u <= y.u ? -1 : 0)
RAVUZAV_HOSTRT_SIMD_BINARY(__vcmplts, x.s < y.s ? -1 : 0)
RAVUZAV_HOSTRT_SIMD_BINARY(__vcmpltu, x.u < y.u ? -1 : 0)
RAVUZAV_HOSTRT_SIMD_BINARY(__vseteq, x.u == y.u)
RAVUZAV_HOSTRT_SIMD_BINARY(__vsetne, x.u != y.u)
RAVUZAV_HOSTRT_SIMD_BINARY(__vsetges, x.s >= y.s)
RAVUZAV_HOSTRT_SIMD_BINARY(__vsetgeu, x.u >= y.u)
RAVUZAV_HOSTRT_SIMD_BINARY(__vsetgts, x.s > y.s)
RAVUZAV_HOSTRT_SIMD_BINARY(__vsetgtu, x.u > y.u)
RAVUZAV_HOSTRT_SIMD_BINARY(__vsetles, x.s <= y.s)
RAVUZAV_HOSTRT_SIMD_BINARY(__vsetleu, x.u <= y.u)
RAVUZAV_HOSTRT_SIMD_BINARY(__vsetlts, x.s < y.s)
RAVUZAV_HOSTRT_SIMD_BINARY(__vsetltu, x.u < y.u)

RAVUZAV_HOSTRT_SIMD_SUM(__vsads, magnitude(static_cast<long long>(x.s) - y.s))
RAVUZAV_HOSTRT_SIMD_SUM(__vsadu, magnitude(static_cast<long long>(x.u) - y.u))

#undef RAVUZAV_HOSTRT_SIMD_BINARY
#undef RAVUZAV_HOSTRT_SIMD_UNARY
#undef RAVUZAV_HOSTRT_SIMD_SUM
