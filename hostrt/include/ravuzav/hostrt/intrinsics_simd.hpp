/*
 * Computes packed-lane integer operations with ordinary scalar arithmetic. A macro pastes an
 * expression over x and y into a lambda; each_lane or sum_lanes cuts the words into lanes, runs
 * the lambda on each pair and packs or adds the results. Expressions work in types wider than the
 * lane, so wrapping, saturating and averaging are decided by the expression and the final mask,
 * never by an early overflow. A second macro does the same for three operands, through
 * halfword_lanes for the 16x2 forms. The functions written out at the end forward to generated
 * ones or also report which operand won. No state is kept between calls.
 */
#pragma once
// CUDA's SIMD intrinsics: two halfwords (…2) or four bytes (…4) of a 32-bit word, each lane on
// its own with no carry between them. Wrapping operations keep the low bits of the lane's exact
// result; the ss/us forms saturate to the signed or unsigned lane range; comparisons give all
// ones (vcmp) or 1 (vset) per lane; the sad forms sum the lanes' absolute differences.

namespace ravuzav {
namespace hostrt {
namespace simd {

// Both readings of the same bits travel together, so an expression picks its signedness by naming
// s or u. They are equal while the lane's top bit is clear.
struct lane {
  int s;       // the lane read as a signed integer
  unsigned u;  // and as an unsigned one
};

// Bits must be well below 32, since 1u << Bits is used as a value; 8 and 16 are used here. The
// shift at is the lane's lowest bit, a multiple of Bits.
template <int Bits>
inline lane lane_of(unsigned word, int at) {
  const unsigned u = (word >> at) & ((1u << Bits) - 1u);
  // When the top bit is set, 2^Bits is subtracted to get the two's complement value: for 8 bits
  // 0xFF is 255 - 256 = -1 and 0x80 is 128 - 256 = -128, while 0x7F stays 127.
  const int s = static_cast<int>(u) - (u >> (Bits - 1) ? static_cast<int>(1u << Bits) : 0);
  return {s, u};
}

// The exact result must come in unwrapped, since clamping works only while the overflow is still
// visible. For 8 bits the range is -128 to 127, so 100 + 100 = 200 becomes 127.
template <int Bits>
inline long long saturate_signed(long long v) {
  const long long hi = (1ll << (Bits - 1)) - 1, lo = -(1ll << (Bits - 1));
  return v > hi ? hi : v < lo ? lo : v;
}

template <int Bits>
inline long long saturate_unsigned(long long v) {
  // The lower limit is 0, which is why subtractions must arrive as signed values: 3 - 5 reaches
  // this as -2 and gives 0, and 200 + 100 in 8 bits gives 255.
  const long long hi = (1ll << Bits) - 1;
  return v > hi ? hi : v < 0 ? 0 : v;
}

// f takes two lanes and returns a long long. Lanes are visited from the low end up, and Bits must
// divide 32 so that they tile the word exactly.
template <int Bits, class F>
inline unsigned int each_lane(unsigned a, unsigned b, F f) {
  unsigned out = 0;
  for (int at = 0; at < 32; at += Bits) {
    const long long r = f(lane_of<Bits>(a, at), lane_of<Bits>(b, at));
    // The conversion to unsigned is modulo 2^32, so a negative result keeps its two's complement
    // bits. The mask then wraps it to the lane and stops it spilling into higher ones: in 8 bits
    // 0xFF + 1 = 256 leaves 0, and -1 leaves 0xFF.
    out |= (static_cast<unsigned>(r) & ((1u << Bits) - 1u)) << at;
  }
  return out;
}

// Unlike each_lane, the total is a plain 32-bit number and is not masked. Absolute differences
// cannot overflow it: at most 4 * 255 = 1020 for bytes and 2 * 65535 = 131070 for halfwords.
template <int Bits, class F>
inline unsigned int sum_lanes(unsigned a, unsigned b, F f) {
  unsigned sum = 0;
  for (int at = 0; at < 32; at += Bits)
    sum += static_cast<unsigned>(f(lane_of<Bits>(a, at), lane_of<Bits>(b, at)));
  return sum;
}

// Taking long long leaves room for the magnitude of a lane's lowest value: -128 gives 128, which
// the caller then wraps or saturates.
inline long long magnitude(long long v) {
  return v < 0 ? -v : v;
}

// Signed averages round half away from zero, unsigned ones up.
inline long long average_signed(long long sum) {
  // Integer division truncates toward zero, so the negative side is negated, rounded up and
  // negated back: a sum of -3 gives -((1 + 3) / 2) = -2, and -4 gives -(5 / 2) = -2. A sum of 3
  // gives 2.
  return sum < 0 ? -((1 - sum) / 2) : (sum + 1) / 2;
}

}  // namespace simd
}  // namespace hostrt
}  // namespace ravuzav

// Defines name2 and name4 from one expression, which may use x, y and bits. The lambda needs no
// capture for bits because it is a constant used as a template argument. Expressions that add or
// subtract u values widen one side to long long first; in unsigned arithmetic 3 - 5 would be a
// huge positive number, and saturation would give the maximum instead of 0.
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

// The second lane comes from a zero word and is left unnamed, so an expression here can use only x
// and bits.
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

// There is no bits constant here, so an expression cannot saturate by lane width; the per-lane
// values are added as they are.
#define RAVUZAV_HOSTRT_SIMD_SUM(name, expr)                                       \
  inline unsigned int name##2(unsigned int a, unsigned int b) {                   \
    using namespace ::ravuzav::hostrt::simd;                                      \
    return sum_lanes<16>(a, b, [](lane x, lane y) -> long long { return expr; }); \
  }                                                                               \
  inline unsigned int name##4(unsigned int a, unsigned int b) {                   \
    using namespace ::ravuzav::hostrt::simd;                                      \
    return sum_lanes<8>(a, b, [](lane x, lane y) -> long long { return expr; });  \
  }

// The lowest lane value tells the wrapping and saturating forms apart: for byte 0x80, __vabs4 and
// __vneg4 compute 128 and keep 0x80, while __vabsss4 and __vnegss4 give 0x7F. Among the averages,
// __vavgu rounds 1 and 2 up to 2 and __vhaddu rounds them down to 1. A comparison's -1 becomes all
// ones under the lane mask, and a bool becomes 1.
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

// The dynamic-programming forms: a 32-bit word or two halfwords, signed or unsigned, with an
// optional clamp at 0 (relu); a sum of two lanes wraps in the lane before its comparison.
namespace ravuzav {
namespace hostrt {
namespace simd {

// Three-operand counterpart of each_lane for halfwords. Signed picks which reading of each lane f
// receives, so the same lambda body serves both kinds.
template <bool Signed, class F>
inline unsigned int halfword_lanes(unsigned a, unsigned b, unsigned c, F f) {
  unsigned out = 0;
  for (int at = 0; at < 32; at += 16) {
    const lane x = lane_of<16>(a, at), y = lane_of<16>(b, at), z = lane_of<16>(c, at);
    // The values are widened to long long before f compares them, so 0xFFFF enters as -1 when
    // Signed and as 65535 otherwise.
    const long long r = Signed ? f(x.s, y.s, z.s) : f(x.u, y.u, z.u);
    out |= (static_cast<unsigned>(r) & 0xffffu) << at;
  }
  return out;
}

// Gives the sum as a 16-bit lane would hold it, but widened so that it can be compared with the
// third operand.
template <bool Signed>
inline long long wrapped_sum(long long x, long long y) {
  const long long s = (x + y) & 0xffff;
  // The masked sum is brought back to the signed range: 32767 + 1 is 0x8000 and becomes -32768,
  // and -1 + -1 is 0xFFFE and becomes -2. Unsigned, 65535 + 1 is 0.
  return Signed && s >= 0x8000 ? s - 0x10000 : s;
}

// Changes nothing in the unsigned forms, whose values are never negative here.
inline long long relu(long long v) {
  return v < 0 ? 0 : v;
}

}  // namespace simd
}  // namespace hostrt
}  // namespace ravuzav

// Defines the _s32, _u32, _s16x2 and _u16x2 forms from one expression over x, y, z and sum. The
// signed 32-bit sum is added as unsigned because signed overflow is undefined; INT_MAX + 1 comes
// out as INT_MIN. The casts to void quiet warnings about names an expression leaves out.
#define RAVUZAV_HOSTRT_DPX(name, expr)                                                           \
  inline int name##_s32(int a, int b, int c) {                                                   \
    using namespace ::ravuzav::hostrt::simd;                                                     \
    const long long x = a, y = b, z = c,                                                         \
                    sum = static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); \
    (void)x, (void)y, (void)z, (void)sum;                                                        \
    return static_cast<int>(expr);                                                               \
  }                                                                                              \
  inline unsigned int name##_u32(unsigned int a, unsigned int b, unsigned int c) {               \
    using namespace ::ravuzav::hostrt::simd;                                                     \
    const long long x = a, y = b, z = c, sum = static_cast<unsigned>(a + b);                     \
    (void)x, (void)y, (void)z, (void)sum;                                                        \
    return static_cast<unsigned>(expr);                                                          \
  }                                                                                              \
  inline unsigned int name##_s16x2(unsigned int a, unsigned int b, unsigned int c) {             \
    using namespace ::ravuzav::hostrt::simd;                                                     \
    return halfword_lanes<true>(a, b, c, [](long long x, long long y, long long z) {             \
      const long long sum = wrapped_sum<true>(x, y);                                             \
      (void)x, (void)y, (void)z, (void)sum;                                                      \
      return expr;                                                                               \
    });                                                                                          \
  }                                                                                              \
  inline unsigned int name##_u16x2(unsigned int a, unsigned int b, unsigned int c) {             \
    using namespace ::ravuzav::hostrt::simd;                                                     \
    return halfword_lanes<false>(a, b, c, [](long long x, long long y, long long z) {            \
      const long long sum = wrapped_sum<false>(x, y);                                            \
      (void)x, (void)y, (void)z, (void)sum;                                                      \
      return expr;                                                                               \
    });                                                                                          \
  }

namespace ravuzav {
namespace hostrt {
namespace simd {
// Comparing as long long orders both int and unsigned int values correctly, so one helper serves
// all four forms.
inline long long max2(long long a, long long b) {
  return a > b ? a : b;
}
// On a tie either operand has the same value, so the choice cannot be seen in the result.
inline long long min2(long long a, long long b) {
  return a < b ? a : b;
}
}  // namespace simd
}  // namespace hostrt
}  // namespace ravuzav

// Three-operand forms under CUDA's names, and helpers for the two-operand ones, which drop c.
RAVUZAV_HOSTRT_DPX(__ravuzav_vimax, max2(x, y))
RAVUZAV_HOSTRT_DPX(__ravuzav_vimin, min2(x, y))
RAVUZAV_HOSTRT_DPX(__vimax3, max2(max2(x, y), z))
RAVUZAV_HOSTRT_DPX(__vimin3, min2(min2(x, y), z))
RAVUZAV_HOSTRT_DPX(__ravuzav_vimax_relu, relu(max2(x, y)))
RAVUZAV_HOSTRT_DPX(__ravuzav_vimin_relu, relu(min2(x, y)))
RAVUZAV_HOSTRT_DPX(__ravuzav_vimax3_relu, relu(max2(max2(x, y), z)))
RAVUZAV_HOSTRT_DPX(__ravuzav_vimin3_relu, relu(min2(min2(x, y), z)))
RAVUZAV_HOSTRT_DPX(__viaddmax, max2(sum, z))
RAVUZAV_HOSTRT_DPX(__viaddmin, min2(sum, z))
RAVUZAV_HOSTRT_DPX(__ravuzav_viaddmax_relu, relu(max2(sum, z)))
RAVUZAV_HOSTRT_DPX(__ravuzav_viaddmin_relu, relu(min2(sum, z)))
#undef RAVUZAV_HOSTRT_DPX

inline int __vimax_s32_relu(int a, int b) {
  // The macro puts the type suffix last, while these names end in _relu, hence the forwarding
  // functions. The 0 fills the unused c. For -3 and -7 the maximum is -3, so the result is 0.
  return __ravuzav_vimax_relu_s32(a, b, 0);
}
inline unsigned int __vimax_s16x2_relu(unsigned int a, unsigned int b) {
  // Each halfword is clamped on its own: 0xFFFF0005 and 0xFFFE0003 have maxima -1 and 5, giving
  // 0x00000005.
  return __ravuzav_vimax_relu_s16x2(a, b, 0);
}
inline int __vimin_s32_relu(int a, int b) {
  // The clamp follows the minimum, so one negative operand is enough to give 0.
  return __ravuzav_vimin_relu_s32(a, b, 0);
}
inline unsigned int __vimin_s16x2_relu(unsigned int a, unsigned int b) {
  // A negative halfword in either operand zeroes that half only.
  return __ravuzav_vimin_relu_s16x2(a, b, 0);
}
inline int __vimax3_s32_relu(int a, int b, int c) {
  // The result is 0 unless at least one of the three is positive.
  return __ravuzav_vimax3_relu_s32(a, b, c);
}
inline unsigned int __vimax3_s16x2_relu(unsigned int a, unsigned int b, unsigned int c) {
  return __ravuzav_vimax3_relu_s16x2(a, b, c);
}
inline int __vimin3_s32_relu(int a, int b, int c) {
  // For 4, 9 and 6 this gives 4; with -1 in place of any of them it gives 0.
  return __ravuzav_vimin3_relu_s32(a, b, c);
}
inline unsigned int __vimin3_s16x2_relu(unsigned int a, unsigned int b, unsigned int c) {
  return __ravuzav_vimin3_relu_s16x2(a, b, c);
}
inline int __viaddmax_s32_relu(int a, int b, int c) {
  // The sum wraps before it meets c: with a = INT_MAX, b = 1 and c = 5 it is INT_MIN, so the
  // result is 5.
  return __ravuzav_viaddmax_relu_s32(a, b, c);
}
inline unsigned int __viaddmax_s16x2_relu(unsigned int a, unsigned int b, unsigned int c) {
  // The same wrap happens within a halfword: 0x7FFF + 1 is -32768, so a c lane of 10 wins.
  return __ravuzav_viaddmax_relu_s16x2(a, b, c);
}
inline int __viaddmin_s32_relu(int a, int b, int c) {
  // A sum that wraps to a negative value becomes the minimum and is clamped to 0, even if c is
  // positive.
  return __ravuzav_viaddmin_relu_s32(a, b, c);
}
inline unsigned int __viaddmin_s16x2_relu(unsigned int a, unsigned int b, unsigned int c) {
  // For lanes 7, 2 and 4 the sum 9 is compared with 4, giving 4.
  return __ravuzav_viaddmin_relu_s16x2(a, b, c);
}

// The maximum or minimum, and whether a was chosen: a >= b for the maximum, a <= b for the
// minimum (per halfword, high and low, in the 16x2 forms).
inline int __vibmax_s32(int a, int b, bool* const pred) {
  *pred = a >= b;
  // The choice is read back through pred, so the flag and the result agree. pred is written
  // unconditionally and must point to a bool; a tie sets it to true.
  return *pred ? a : b;
}
// The unsigned order matters when the top bit is set: 0xFFFFFFFF beats 1 here, but as a signed
// value it is -1 and loses.
inline unsigned int __vibmax_u32(unsigned int a, unsigned int b, bool* const pred) {
  *pred = a >= b;
  return *pred ? a : b;
}
inline int __vibmin_s32(int a, int b, bool* const pred) {
  *pred = a <= b;
  // Equal operands set pred to true, as they do for the maximum.
  return *pred ? a : b;
}
inline unsigned int __vibmin_u32(unsigned int a, unsigned int b, bool* const pred) {
  *pred = a <= b;
  return *pred ? a : b;
}
// Both pointers must be valid. The cast to short takes the low 16 bits as a signed value, the same
// reading halfword_lanes uses. For a = 0x00018000 and b = 0x00010001 the high halves tie, so
// pred_hi is true; the low halves are -32768 and 1, so pred_lo is false and the result is
// 0x00010001.
inline unsigned int __vibmax_s16x2(unsigned int a, unsigned int b, bool* const pred_hi,
                                   bool* const pred_lo) {
  *pred_hi = static_cast<short>(a >> 16) >= static_cast<short>(b >> 16);
  *pred_lo = static_cast<short>(a) >= static_cast<short>(b);
  // The flags are worked out apart from the value, so their order must match this call's
  // signedness. On a tie the flag names a, whose bits equal b's.
  return __ravuzav_vimax_s16x2(a, b, 0);
}
// Masking and shifting leave the halves unsigned: for 0x00018000 and 0x00010001 the low half 32768
// beats 1, so both flags are true and the result is 0x00018000.
inline unsigned int __vibmax_u16x2(unsigned int a, unsigned int b, bool* const pred_hi,
                                   bool* const pred_lo) {
  *pred_hi = (a >> 16) >= (b >> 16);
  *pred_lo = (a & 0xffffu) >= (b & 0xffffu);
  return __ravuzav_vimax_u16x2(a, b, 0);
}
// With the same two words the low half -32768 is the smaller, so both flags are true and a is
// returned whole.
inline unsigned int __vibmin_s16x2(unsigned int a, unsigned int b, bool* const pred_hi,
                                   bool* const pred_lo) {
  *pred_hi = static_cast<short>(a >> 16) <= static_cast<short>(b >> 16);
  *pred_lo = static_cast<short>(a) <= static_cast<short>(b);
  return __ravuzav_vimin_s16x2(a, b, 0);
}
// With those words read as unsigned, 32768 is not below 1, so pred_lo is false and the result is
// 0x00010001.
inline unsigned int __vibmin_u16x2(unsigned int a, unsigned int b, bool* const pred_hi,
                                   bool* const pred_lo) {
  *pred_hi = (a >> 16) <= (b >> 16);
  *pred_lo = (a & 0xffffu) <= (b & 0xffffu);
  return __ravuzav_vimin_u16x2(a, b, 0);
}
