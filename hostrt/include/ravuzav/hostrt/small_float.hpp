/*
 * Converts between double and 16-bit floats held as raw bits, and generates by macro the C++ types
 * and CUDA-named functions on top. Values go through small_format: widen gives an exact double,
 * the work is done there, and narrow rounds once back to 16 bits. Where the double itself would be
 * inexact, to_odd folds the lost tail into its last bit before narrow runs. The macros have an
 * order: the type macro comes before the operations macro, which pulls in the operators, math and
 * pair macros, and the names macro relies on the functions these generate.
 */
#pragma once
// The 16-bit floating formats, bit-exact in software: conversions from double in any rounding
// direction, and arithmetic through double. Double rounding through double is harmless for the
// basic operations rounded to nearest (53 bits is more than twice 11 + 2), so only the fused
// multiply-add and the conversions of 64-bit integers need the exact tail kept, which they keep
// by rounding to odd first.

#include <cmath>
#include <cstdint>
#include <limits>

#include "ravuzav/hostrt/rounding.hpp"

namespace ravuzav {
namespace hostrt {

// A binary format with E exponent and M fraction bits.
template <int E, int M>
struct small_format {
  // The stored exponent is the true exponent plus this: 15 for E = 5 and 127 for E = 8.
  static constexpr int bias = (1 << (E - 1)) - 1;
  // All exponent bits set and an empty fraction: 0x7c00 for half_format, 0x7f80 for
  // bfloat16_format. With the sign bit masked off, a larger pattern is a NaN and a smaller one is
  // finite, so plain integer comparisons can classify a value; narrow and the generated is_nan
  // both depend on that.
  static constexpr std::uint16_t inf = static_cast<std::uint16_t>(((1u << E) - 1u) << M);
  // Exponent and fraction bits are all ones under either split of the 16 bits, so one constant
  // serves both formats. The sign is clear, so a NaN that passes through narrow loses its sign as
  // well as its payload.
  static constexpr std::uint16_t quiet_nan = 0x7fff;  // what CUDA's conversions and arithmetic give
  // Both formats fill 16 bits exactly (1 + 5 + 10 and 1 + 8 + 7), so the sign is the top bit in
  // each.
  static constexpr std::uint16_t sign = 0x8000;

  // Exact for every input, since double has more exponent range and more fraction bits than either
  // format; no rounding mode is needed. For half_format, 0x3c00 has e = 15 and f = 0, so it
  // becomes ldexp(1024, 15 - 15 - 10) = 1.0.
  static double widen(std::uint16_t h) {
    const bool negative = h & sign;
    // Shifting by M brings the sign down just above the exponent, and the E-bit mask then drops
    // it.
    const unsigned e = (h >> M) & ((1u << E) - 1u), f = h & ((1u << M) - 1u);
    double v;
    // The all-ones exponent is reserved for infinities and NaNs and must be caught before the
    // ldexp below, which would turn it into an ordinary finite number.
    if (e == (1u << E) - 1u) {
      // An empty fraction means infinity; any other fraction falls through to the NaN case.
      if (f == 0) return negative ? -INFINITY : INFINITY;
      // The payload moves to the top of double's fraction, as a widening conversion keeps it.
      const std::uint64_t b = (std::uint64_t{negative} << 63) | (0x7ffull << 52) |
                              (std::uint64_t{f} << (52 - M)) | (1ull << 51);
      // Bit 51 is double's quiet bit, so a signalling pattern comes out quiet. For half_format the
      // fraction moves up by 42: 0x7c01 gives bits 42 and 51 set under the all-ones exponent. The
      // bits are assembled by hand because arithmetic would not promise to keep the payload or the
      // sign.
      return bit_cast<double>(b);
    }
    // A zero exponent field means no hidden leading one, and the scale is that of field 1, hence 1
    // - bias rather than 0 - bias. The smallest half, 0x0001, is ldexp(1, 1 - 15 - 10) = 2^-24.
    // Zero comes this way too, with f = 0. In the other branch the hidden one is put back as bit
    // M.
    if (e == 0)
      v = std::ldexp(static_cast<double>(f), 1 - bias - M);
    else
      v = std::ldexp(static_cast<double>(f | (1u << M)), static_cast<int>(e) - bias - M);
    // Negating at the end, rather than building a signed integer, keeps the sign of zero: 0x8000
    // widens to -0.0.
    return negative ? -v : v;
  }

  // Rounds once, from the exact bits of x, using integers alone, so the host's floating-point
  // rounding mode has no influence. The significand m is split into kept, the bits the format has
  // room for, and rest, the bits below them; mode decides whether kept grows by one; then exponent
  // and kept are added into one encoding. Sign is handled apart, so everything in between works on
  // the magnitude.
  static std::uint16_t narrow(double x, rounding mode) {
    // NaN has to leave first: its exponent field equals infinity's, so the test further down would
    // return it as an infinity.
    if (x != x) return quiet_nan;
    const std::uint64_t b = bit_cast<std::uint64_t>(x);
    const bool negative = b >> 63;
    // The sign is joined to the result at the end, which lets a tiny negative value round to -0
    // rather than +0.
    const std::uint16_t s = negative ? sign : 0;
    const int biased = static_cast<int>((b >> 52) & 0x7ff);
    // An infinite input stays infinite in each mode. It does not go through overflow, which would
    // turn it into the largest finite value under rounding::rz.
    if (biased == 0x7ff) return static_cast<std::uint16_t>(s | inf);
    const std::uint64_t frac = b & ((1ull << 52) - 1);
    // Zero must leave here with its sign. Further down it would reach the shift >= 64 case, where
    // rest is set to 1, and rounding::ru would turn +0 into the smallest subnormal.
    if (biased == 0 && frac == 0) return s;
    // |x| = m 2^(e - 52), m below 2^53.
    const std::uint64_t m = biased == 0 ? frac : frac | (1ull << 52);
    // A subnormal double has no hidden one but shares the scale of exponent field 1, so its e is
    // -1022 and not -1023.
    const int e = (biased == 0 ? 1 : biased) - 1023;
    // The exponent of the smallest normal value: -14 for half_format, -126 for bfloat16_format.
    const int emin = 1 - bias;
    // Below emin the spacing of representable values stops shrinking, so te sticks at emin and the
    // result becomes subnormal, with fewer significant bits kept.
    const int te = e < emin ? emin : e;  // the exponent the result's quantum belongs to
    // The number of low bits of m that do not fit. A normal result drops 52 - M bits, 42 for
    // half_format and 45 for bfloat16_format, and each step below emin drops one more. For 2^-24
    // as a half, e = -24 and te = -14, so shift = -14 - 10 + 76 = 52 and m = 2^52 leaves kept = 1,
    // the smallest subnormal. The result is never below 42, so the shift by shift - 1 further down
    // is valid.
    const int shift = te - M - (e - 52);
    std::uint64_t kept, rest, half;
    // Shifting a 64-bit integer by 64 or more is undefined in C++, so these tiny magnitudes get
    // their answer directly. For half_format this starts below 2^-35, far under half of the
    // smallest subnormal.
    if (shift >= 64) {
      kept = 0;
      // What matters is that 0 < rest < half: nearest rounding then goes down to zero, while a
      // directed mode still sees a nonzero remainder and can step up to the smallest subnormal.
      rest = 1;  // below a quarter quantum: only the sticky part remains
      half = 2;
    } else {
      // For 1.5 as a half, m = 3 * 2^51 and shift = 42, so kept = 1536, which is 1024 for the
      // leading one plus 512 for the fraction, and rest = 0.
      kept = m >> shift;
      rest = m & ((1ull << shift) - 1);
      // Half of one unit of kept, measured in the units of rest, so rest can be compared with the
      // midpoint exactly.
      half = 1ull << (shift - 1);
    }
    // Means one more unit of magnitude, away from zero, whatever the sign. It stays false for
    // rounding::rz, which simply drops rest.
    bool up = false;
    switch (mode) {
      case rounding::rn:
        // On an exact tie the odd kept moves to the even neighbour. As halves, 1 + 2^-11 has kept
        // = 1024 and rest = half, so it stays at 1.0; 1 + 3 * 2^-11 has kept = 1025 with the same
        // rest and goes up to 1026, which is 0x3c02.
        up = rest > half || (rest == half && (kept & 1));
        break;
      case rounding::rz:
        break;
      case rounding::rd:
        // Rounding towards minus infinity enlarges the magnitude of negative values and truncates
        // positive ones; an exact value, with rest = 0, is left alone.
        up = negative && rest != 0;
        break;
      case rounding::ru:
        // The mirror case: positive values grow and negative ones are truncated. As a half, 2^-25
        // has kept = 0 and rest = 2^52, so it becomes 0x0001 here but 0 under rounding::rn, being
        // a tie with an even kept.
        up = !negative && rest != 0;
        break;
    }
    // A normal result's kept bits include its leading one, which lands in the exponent field,
    // and a carry out of the fraction moves on into it.
    if (te - emin >= (1 << E)) return overflow(negative, mode);
    // For 1.0 as a half, te - emin = 14 and kept = 1024, so enc = 14 * 1024 + 1024 = 0x3c00. The
    // sum must be an addition, not an OR, because the leading one and any carry have to raise the
    // exponent. The same carry takes a subnormal across the boundary: kept = 1023 rounded up gives
    // 0x0400, the smallest normal half.
    const std::uint64_t enc = (static_cast<std::uint64_t>(te - emin) << M) + kept + (up ? 1 : 0);
    // Checked after rounding, because a carry alone can leave the range. As a half, 65520 gives 29
    // * 1024 + 2047 and lies on a tie with kept odd, so rounding::rn adds one and reaches 31744 =
    // 0x7c00. Under rounding::rz the same input stays at 0x7bff, which is 65504, and passes this
    // test.
    if (enc >= inf) return overflow(negative, mode);
    return static_cast<std::uint16_t>(s | enc);
  }

  // Picks the result for a finite input whose rounded magnitude does not fit. Nearest rounding
  // goes to infinity, and a directed mode does so when it points away from zero for this sign;
  // otherwise the value stops at the largest finite one. As halves, 70000 gives infinity under
  // rounding::ru and 65504 under rounding::rd, and -70000 gives the opposite pair.
  static std::uint16_t overflow(bool negative, rounding mode) {
    const bool to_inf = mode == rounding::rn || (mode == rounding::ru && !negative) ||
                        (mode == rounding::rd && negative);
    // The pattern just before infinity is the largest finite value, with the top finite exponent
    // and a full fraction: 0x7bff for half_format and 0x7f7f for bfloat16_format.
    return static_cast<std::uint16_t>((negative ? sign : 0) | (to_inf ? inf : inf - 1));
  }
};

using half_format = small_format<5, 10>;
using bfloat16_format = small_format<8, 7>;

// s + t, exact, as a double rounded to odd: truncated, with the last bit set when inexact. A
// second rounding to far fewer bits then rounds as the exact value would.
inline double to_odd(double s, double t) {
  // Requires s to be the double nearest to the exact sum and t its exact error. With t = 0 nothing
  // was lost, and setting a bit would spoil an exact result. Infinity must not reach the last
  // line, where setting the low bit of its pattern would make it a NaN.
  if (t == 0 || std::isinf(s) || s != s) return s;
  // Tells which way s was rounded: when t has the sign of s, the exact value lies further from
  // zero and s is already the truncated value.
  const bool same_sign = (t > 0) == (s > 0);
  // With opposite signs s overshot, so the truncated value is the next double towards zero. One
  // step is enough because t is at most half the spacing. For s = 1 and t = -2^-60 this gives 1 -
  // 2^-53.
  const double truncated = same_sign ? s : std::nextafter(s, 0.0);
  // A set last bit records that something nonzero was cut off, and it keeps the double away from
  // every midpoint of a much shorter format. For s = 1 and t = 2^-60 the result is 1 + 2^-52. A
  // truncated value that is already odd stays as it is.
  return bit_cast<double>(bit_cast<std::uint64_t>(truncated) | 1);
}
// The exact error of s = a + b (two-sum).
inline double sum_error(double a, double b, double s) {
  // The part of b that made it into s. The method works whichever of a and b is larger, but it
  // needs the operations carried out exactly as written: compiling with floating-point
  // reassociation allowed would cancel the terms and return zero. An infinite s would give NaN
  // here, so fused filters that case out first.
  const double bv = s - a;
  const double av = s - bv;
  // Adds up what each operand lost. For a = 1, b = 2^-60 and s = 1, bv is 0 and av is 1, so the
  // first term is 0 and the second gives back 2^-60.
  return (a - av) + (b - bv);
}
// The same rounding to odd for a value held in a long double, used for 64-bit integers, which can
// need more than double's 53 bits. The caller's conversion of the integer to long double must
// itself be exact, which takes a long double with at least 64 significant bits; otherwise the tail
// is gone before this function sees it.
inline double to_odd(long double x) {
  // Must truncate: rounding to nearest could already land on the far side of x, and then setting
  // the low bit would move further away from it.
  const double t = round_exact<double>(x, rounding::rz);
  // Widening t back to long double is exact, so equality means that no bits were dropped. Zero
  // leaves here unchanged.
  if (static_cast<long double>(t) == x) return t;
  // Take 2^60 + 2^52 + 1 going to bfloat16, where neighbours are 2^53 apart, so the value lies
  // just above a midpoint. Truncated to double it is 2^60 + 2^52, exactly the tie, which would
  // round down to even. The set bit makes it 2^60 + 2^52 + 256, and narrow rounds up as it should.
  return bit_cast<double>(bit_cast<std::uint64_t>(t) | 1);
}
// a b + c rounded once to the format, for a, b, c of that format: the product is exact in double.
template <class Format>
std::uint16_t fused(double a, double b, double c) {
  // Two significands of at most 11 bits multiply to at most 22, well inside 53, and the exponents
  // fit as well. The sum below is therefore the one place where double can lose anything.
  const double p = a * b;
  // Can be inexact when p and c are far apart in size, as in bfloat16 with its wide exponent
  // range.
  const double s = p + c;
  // Infinities and NaNs need no tail, and sum_error would turn an infinite s into NaN. narrow
  // passes an infinity through and makes any NaN, such as infinity minus infinity, the canonical
  // one.
  if (std::isinf(s) || s != s || std::isinf(c)) return Format::narrow(s, rounding::rn);
  // In bfloat16, 7 * (37/256) is 259/256, midway between 129/128 and 130/128. With c = -2^-100 the
  // double sum is still 259/256, and narrowing it directly would take the tie up to 130/128.
  // sum_error returns -2^-100, to_odd steps just below the midpoint, and the result is 129/128,
  // the correct single rounding.
  return Format::narrow(to_odd(s, sum_error(p, c, s)), rounding::rn);
}

}  // namespace hostrt
}  // namespace ravuzav

// The operators and functions __half and __nv_bfloat16 share by name; T2 is the pair type.
// Every result rounds to nearest, ties to even, and a NaN result is the canonical 0x7fff.
#define RAVUZAV_HOSTRT_SMALL_FLOAT_TYPE(T, T2, raw, raw2, Format)                    \
  struct raw {                                                                       \
    unsigned short x;                                                                \
  };                                                                                 \
  struct raw2 {                                                                      \
    unsigned short x, y;                                                             \
  };                                                                                 \
  struct T {                                                                         \
    unsigned short __x;                                                              \
    T() = default;                                                                   \
    constexpr T(const raw& r) : __x(r.x) {}                                          \
    T(float f) : __x(Format::narrow(f, ::ravuzav::hostrt::rounding::rn)) {}          \
    T(double d) : __x(Format::narrow(d, ::ravuzav::hostrt::rounding::rn)) {}         \
    T(short v) : T(static_cast<double>(v)) {}                                        \
    T(unsigned short v) : T(static_cast<double>(v)) {}                               \
    T(int v) : T(static_cast<double>(v)) {}                                          \
    T(unsigned int v) : T(static_cast<double>(v)) {}                                 \
    T(long long v)                                                                   \
        : __x(Format::narrow(::ravuzav::hostrt::to_odd(static_cast<long double>(v)), \
                             ::ravuzav::hostrt::rounding::rn)) {}                    \
    T(unsigned long long v)                                                          \
        : __x(Format::narrow(::ravuzav::hostrt::to_odd(static_cast<long double>(v)), \
                             ::ravuzav::hostrt::rounding::rn)) {}                    \
    T& operator=(const raw& r) {                                                     \
      __x = r.x;                                                                     \
      return *this;                                                                  \
    }                                                                                \
    operator raw() const { return raw{__x}; }                                        \
    operator float() const { return static_cast<float>(Format::widen(__x)); }        \
  };                                                                                 \
  struct __attribute__((aligned(4))) T2 {                                            \
    T x, y;                                                                          \
    T2() = default;                                                                  \
    constexpr T2(const T& a, const T& b) : x(a), y(b) {}                             \
    constexpr T2(const raw2& r) : x(raw{r.x}), y(raw{r.y}) {}                        \
    operator raw2() const { return raw2{x.__x, y.__x}; }                             \
  };

// Expand at global scope, since it opens and closes the namespace itself. Comparisons rest on
// double's NaN rules: __heq, __hlt and their kin are false on a NaN, __hne excludes NaNs
// explicitly, and each form ending in u negates the opposite ordered test, so it is true on a NaN.
// operator!= uses __hneu, so a NaN differs from itself. __hneg and __habs touch the sign bit
// alone, even on a NaN. In saturated a NaN fails both comparisons and lands on 0.0, as does -0.
// __hfma_relu instead returns a NaN unchanged and lets -0 through, because -0 < 0 is false.
#define RAVUZAV_HOSTRT_SMALL_FLOAT_OPS(T, T2, Format)                                        \
  namespace ravuzav {                                                                        \
  namespace hostrt {                                                                         \
  inline double wide(T a) {                                                                  \
    return Format::widen(a.__x);                                                             \
  }                                                                                          \
  inline bool is_nan(T a) {                                                                  \
    return (a.__x & 0x7fff) > Format::inf;                                                   \
  }                                                                                          \
  inline T saturated(T a) {                                                                  \
    const double v = wide(a);                                                                \
    return T(v >= 1 ? 1.0 : (v > 0 ? v : 0.0));                                              \
  }                                                                                          \
  }                                                                                          \
  }                                                                                          \
  inline T __hadd(T a, T b) {                                                                \
    return T(::ravuzav::hostrt::wide(a) + ::ravuzav::hostrt::wide(b));                       \
  }                                                                                          \
  inline T __hsub(T a, T b) {                                                                \
    return T(::ravuzav::hostrt::wide(a) - ::ravuzav::hostrt::wide(b));                       \
  }                                                                                          \
  inline T __hmul(T a, T b) {                                                                \
    return T(::ravuzav::hostrt::wide(a) * ::ravuzav::hostrt::wide(b));                       \
  }                                                                                          \
  inline T __hdiv(T a, T b) {                                                                \
    return T(::ravuzav::hostrt::wide(a) / ::ravuzav::hostrt::wide(b));                       \
  }                                                                                          \
  inline T __hadd_rn(T a, T b) {                                                             \
    return __hadd(a, b);                                                                     \
  }                                                                                          \
  inline T __hsub_rn(T a, T b) {                                                             \
    return __hsub(a, b);                                                                     \
  }                                                                                          \
  inline T __hmul_rn(T a, T b) {                                                             \
    return __hmul(a, b);                                                                     \
  }                                                                                          \
  inline T __hfma(T a, T b, T c) {                                                           \
    T r;                                                                                     \
    r.__x = ::ravuzav::hostrt::fused<Format>(                                                \
        ::ravuzav::hostrt::wide(a), ::ravuzav::hostrt::wide(b), ::ravuzav::hostrt::wide(c)); \
    return r;                                                                                \
  }                                                                                          \
  inline T __hneg(T a) {                                                                     \
    a.__x ^= 0x8000;                                                                         \
    return a;                                                                                \
  }                                                                                          \
  inline T __habs(T a) {                                                                     \
    a.__x &= 0x7fff;                                                                         \
    return a;                                                                                \
  }                                                                                          \
  /* Saturating forms clamp to [0, 1], NaN to +0. */                                         \
  inline T __hadd_sat(T a, T b) {                                                            \
    return ::ravuzav::hostrt::saturated(__hadd(a, b));                                       \
  }                                                                                          \
  inline T __hsub_sat(T a, T b) {                                                            \
    return ::ravuzav::hostrt::saturated(__hsub(a, b));                                       \
  }                                                                                          \
  inline T __hmul_sat(T a, T b) {                                                            \
    return ::ravuzav::hostrt::saturated(__hmul(a, b));                                       \
  }                                                                                          \
  inline T __hfma_sat(T a, T b, T c) {                                                       \
    return ::ravuzav::hostrt::saturated(__hfma(a, b, c));                                    \
  }                                                                                          \
  inline T __hfma_relu(T a, T b, T c) {                                                      \
    const T r = __hfma(a, b, c);                                                             \
    if (::ravuzav::hostrt::is_nan(r)) return r;                                              \
    return ::ravuzav::hostrt::wide(r) < 0 ? T(0.0) : r;                                      \
  }                                                                                          \
  inline bool __heq(T a, T b) {                                                              \
    return ::ravuzav::hostrt::wide(a) == ::ravuzav::hostrt::wide(b);                         \
  }                                                                                          \
  inline bool __hne(T a, T b) {                                                              \
    return !::ravuzav::hostrt::is_nan(a) && !::ravuzav::hostrt::is_nan(b) && !__heq(a, b);   \
  }                                                                                          \
  inline bool __hlt(T a, T b) {                                                              \
    return ::ravuzav::hostrt::wide(a) < ::ravuzav::hostrt::wide(b);                          \
  }                                                                                          \
  inline bool __hle(T a, T b) {                                                              \
    return ::ravuzav::hostrt::wide(a) <= ::ravuzav::hostrt::wide(b);                         \
  }                                                                                          \
  inline bool __hgt(T a, T b) {                                                              \
    return ::ravuzav::hostrt::wide(a) > ::ravuzav::hostrt::wide(b);                          \
  }                                                                                          \
  inline bool __hge(T a, T b) {                                                              \
    return ::ravuzav::hostrt::wide(a) >= ::ravuzav::hostrt::wide(b);                         \
  }                                                                                          \
  inline bool __hequ(T a, T b) {                                                             \
    return !__hne(a, b);                                                                     \
  }                                                                                          \
  inline bool __hneu(T a, T b) {                                                             \
    return !__heq(a, b);                                                                     \
  }                                                                                          \
  inline bool __hltu(T a, T b) {                                                             \
    return !__hge(a, b);                                                                     \
  }                                                                                          \
  inline bool __hleu(T a, T b) {                                                             \
    return !__hgt(a, b);                                                                     \
  }                                                                                          \
  inline bool __hgtu(T a, T b) {                                                             \
    return !__hle(a, b);                                                                     \
  }                                                                                          \
  inline bool __hgeu(T a, T b) {                                                             \
    return !__hlt(a, b);                                                                     \
  }                                                                                          \
  inline bool __hisnan(T a) {                                                                \
    return ::ravuzav::hostrt::is_nan(a);                                                     \
  }                                                                                          \
  inline int __hisinf(T a) {                                                                 \
    return a.__x == Format::inf ? 1 : (a.__x == (Format::inf | 0x8000) ? -1 : 0);            \
  }                                                                                          \
  /* A NaN operand loses to the other; +0 is above -0. */                                    \
  inline T __hmax(T a, T b) {                                                                \
    if (__hisnan(a)) return __hisnan(b) ? T(NAN) : b;                                        \
    if (__hisnan(b)) return a;                                                               \
    const double x = ::ravuzav::hostrt::wide(a), y = ::ravuzav::hostrt::wide(b);             \
    if (x == y) return (a.__x & 0x8000) ? b : a;                                             \
    return x > y ? a : b;                                                                    \
  }                                                                                          \
  inline T __hmin(T a, T b) {                                                                \
    if (__hisnan(a)) return __hisnan(b) ? T(NAN) : b;                                        \
    if (__hisnan(b)) return a;                                                               \
    const double x = ::ravuzav::hostrt::wide(a), y = ::ravuzav::hostrt::wide(b);             \
    if (x == y) return (a.__x & 0x8000) ? a : b;                                             \
    return x < y ? a : b;                                                                    \
  }                                                                                          \
  inline T __hmax_nan(T a, T b) {                                                            \
    return __hisnan(a) || __hisnan(b) ? T(NAN) : __hmax(a, b);                               \
  }                                                                                          \
  inline T __hmin_nan(T a, T b) {                                                            \
    return __hisnan(a) || __hisnan(b) ? T(NAN) : __hmin(a, b);                               \
  }                                                                                          \
  RAVUZAV_HOSTRT_ARITHMETIC_OPERATORS(T, __hadd, __hsub, __hmul, __hdiv, __hneg)             \
  inline T& operator++(T& a) {                                                               \
    return a = __hadd(a, T(1.0f));                                                           \
  }                                                                                          \
  inline T& operator--(T& a) {                                                               \
    return a = __hsub(a, T(1.0f));                                                           \
  }                                                                                          \
  inline T operator++(T& a, int) {                                                           \
    const T old = a;                                                                         \
    ++a;                                                                                     \
    return old;                                                                              \
  }                                                                                          \
  inline T operator--(T& a, int) {                                                           \
    const T old = a;                                                                         \
    --a;                                                                                     \
    return old;                                                                              \
  }                                                                                          \
  inline bool operator==(const T& a, const T& b) {                                           \
    return __heq(a, b);                                                                      \
  }                                                                                          \
  inline bool operator!=(const T& a, const T& b) {                                           \
    return __hneu(a, b);                                                                     \
  }                                                                                          \
  inline bool operator<(const T& a, const T& b) {                                            \
    return __hlt(a, b);                                                                      \
  }                                                                                          \
  inline bool operator<=(const T& a, const T& b) {                                           \
    return __hle(a, b);                                                                      \
  }                                                                                          \
  inline bool operator>(const T& a, const T& b) {                                            \
    return __hgt(a, b);                                                                      \
  }                                                                                          \
  inline bool operator>=(const T& a, const T& b) {                                           \
    return __hge(a, b);                                                                      \
  }                                                                                          \
  RAVUZAV_HOSTRT_SMALL_FLOAT_MATH(T)                                                         \
  RAVUZAV_HOSTRT_SMALL_FLOAT_PAIRS(T, T2)

// The arithmetic operators of a value or a pair, through its named functions.
#define RAVUZAV_HOSTRT_ARITHMETIC_OPERATORS(T, add, sub, mul, div, neg) \
  inline T operator+(const T& a, const T& b) {                          \
    return add(a, b);                                                   \
  }                                                                     \
  inline T operator-(const T& a, const T& b) {                          \
    return sub(a, b);                                                   \
  }                                                                     \
  inline T operator*(const T& a, const T& b) {                          \
    return mul(a, b);                                                   \
  }                                                                     \
  inline T operator/(const T& a, const T& b) {                          \
    return div(a, b);                                                   \
  }                                                                     \
  inline T& operator+=(T& a, const T& b) {                              \
    return a = add(a, b);                                               \
  }                                                                     \
  inline T& operator-=(T& a, const T& b) {                              \
    return a = sub(a, b);                                               \
  }                                                                     \
  inline T& operator*=(T& a, const T& b) {                              \
    return a = mul(a, b);                                               \
  }                                                                     \
  inline T& operator/=(T& a, const T& b) {                              \
    return a = div(a, b);                                               \
  }                                                                     \
  inline T operator+(const T& a) {                                      \
    return a;                                                           \
  }                                                                     \
  inline T operator-(const T& a) {                                      \
    return neg(a);                                                      \
  }

// Functions through double: each result is the double one rounded once more, correctly rounded
// for sqrt and nearly always for the others, inside CUDA's documented bounds.
#define RAVUZAV_HOSTRT_SMALL_FLOAT_MATH(T)                \
  inline T hsqrt(T a) {                                   \
    return T(std::sqrt(::ravuzav::hostrt::wide(a)));      \
  }                                                       \
  inline T hrsqrt(T a) {                                  \
    return T(1 / std::sqrt(::ravuzav::hostrt::wide(a)));  \
  }                                                       \
  inline T hrcp(T a) {                                    \
    return T(1 / ::ravuzav::hostrt::wide(a));             \
  }                                                       \
  inline T hexp(T a) {                                    \
    return T(std::exp(::ravuzav::hostrt::wide(a)));       \
  }                                                       \
  inline T hexp2(T a) {                                   \
    return T(std::exp2(::ravuzav::hostrt::wide(a)));      \
  }                                                       \
  inline T hexp10(T a) {                                  \
    return T(::exp10(::ravuzav::hostrt::wide(a)));        \
  }                                                       \
  inline T hlog(T a) {                                    \
    return T(std::log(::ravuzav::hostrt::wide(a)));       \
  }                                                       \
  inline T hlog2(T a) {                                   \
    return T(std::log2(::ravuzav::hostrt::wide(a)));      \
  }                                                       \
  inline T hlog10(T a) {                                  \
    return T(std::log10(::ravuzav::hostrt::wide(a)));     \
  }                                                       \
  inline T hsin(T a) {                                    \
    return T(std::sin(::ravuzav::hostrt::wide(a)));       \
  }                                                       \
  inline T hcos(T a) {                                    \
    return T(std::cos(::ravuzav::hostrt::wide(a)));       \
  }                                                       \
  inline T htanh(T a) {                                   \
    return T(std::tanh(::ravuzav::hostrt::wide(a)));      \
  }                                                       \
  inline T htrunc(T a) {                                  \
    return T(std::trunc(::ravuzav::hostrt::wide(a)));     \
  }                                                       \
  inline T hceil(T a) {                                   \
    return T(std::ceil(::ravuzav::hostrt::wide(a)));      \
  }                                                       \
  inline T hfloor(T a) {                                  \
    return T(std::floor(::ravuzav::hostrt::wide(a)));     \
  }                                                       \
  inline T hrint(T a) {                                   \
    return T(std::nearbyint(::ravuzav::hostrt::wide(a))); \
  }

// Pairs: each function applies to both halves; comparisons give 1.0 or 0.0 per half, and
// their __hb forms whether both halves compare true.
#define RAVUZAV_HOSTRT_PAIR_BINARY(T2, name, one) \
  inline T2 name(T2 a, T2 b) {                    \
    return T2(one(a.x, b.x), one(a.y, b.y));      \
  }
// The halves are computed independently, so a NaN or overflow in one leaves the other alone. The
// scalar function named by one must be declared before the expansion, because the generated body
// is an ordinary function and not a template.
#define RAVUZAV_HOSTRT_PAIR_UNARY(T2, name, one) \
  inline T2 name(T2 a) {                         \
    return T2(one(a.x), one(a.y));               \
  }
// The suffix is pasted into three names: eq calls the scalar __heq and defines __heq2 and __hbeq2.
// For (1, 2) against (1, 3), __heq2 returns (1.0, 0.0) and __hbeq2 returns false. With an
// unordered suffix such as ltu, a half holding a NaN counts as true, so it yields 1.0.
#define RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, suffix)                                             \
  inline T2 __h##suffix##2(T2 a, T2 b) {                                                       \
    return T2(T(__h##suffix(a.x, b.x) ? 1.0f : 0.0f), T(__h##suffix(a.y, b.y) ? 1.0f : 0.0f)); \
  }                                                                                            \
  inline bool __hb##suffix##2(T2 a, T2 b) {                                                    \
    return __h##suffix(a.x, b.x) && __h##suffix(a.y, b.y);                                     \
  }
// Expanded last by the operations macro, because its bodies call the scalar arithmetic, comparison
// and math functions generated before it. The pair operators == and != are not opposites: == wants
// both halves equal, while != goes through __hbneu2 and wants both halves to differ or hold a NaN.
// So (1, 2) and (1, 3) are neither == nor != to each other, and code that needs "not equal as a
// whole" has to write !(a == b).
#define RAVUZAV_HOSTRT_SMALL_FLOAT_PAIRS(T, T2)                                        \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __hadd2, __hadd)                                      \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __hsub2, __hsub)                                      \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __hmul2, __hmul)                                      \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __h2div, __hdiv)                                      \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __hadd2_sat, __hadd_sat)                              \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __hsub2_sat, __hsub_sat)                              \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __hmul2_sat, __hmul_sat)                              \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __hmax2, __hmax)                                      \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __hmin2, __hmin)                                      \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __hmax2_nan, __hmax_nan)                              \
  RAVUZAV_HOSTRT_PAIR_BINARY(T2, __hmin2_nan, __hmin_nan)                              \
  inline T2 __hfma2(T2 a, T2 b, T2 c) {                                                \
    return T2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));                           \
  }                                                                                    \
  inline T2 __hfma2_sat(T2 a, T2 b, T2 c) {                                            \
    return T2(__hfma_sat(a.x, b.x, c.x), __hfma_sat(a.y, b.y, c.y));                   \
  }                                                                                    \
  inline T2 __hfma2_relu(T2 a, T2 b, T2 c) {                                           \
    return T2(__hfma_relu(a.x, b.x, c.x), __hfma_relu(a.y, b.y, c.y));                 \
  }                                                                                    \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, __hneg2, __hneg)                                       \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, __habs2, __habs)                                       \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2sqrt, hsqrt)                                         \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2rsqrt, hrsqrt)                                       \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2rcp, hrcp)                                           \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2exp, hexp)                                           \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2exp2, hexp2)                                         \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2exp10, hexp10)                                       \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2log, hlog)                                           \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2log2, hlog2)                                         \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2log10, hlog10)                                       \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2sin, hsin)                                           \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2cos, hcos)                                           \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2trunc, htrunc)                                       \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2ceil, hceil)                                         \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2floor, hfloor)                                       \
  RAVUZAV_HOSTRT_PAIR_UNARY(T2, h2rint, hrint)                                         \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, eq)                                               \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, ne)                                               \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, lt)                                               \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, le)                                               \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, gt)                                               \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, ge)                                               \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, equ)                                              \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, neu)                                              \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, ltu)                                              \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, leu)                                              \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, gtu)                                              \
  RAVUZAV_HOSTRT_PAIR_COMPARE(T, T2, geu)                                              \
  inline T2 __hisnan2(T2 a) {                                                          \
    return T2(T(__hisnan(a.x) ? 1.0f : 0.0f), T(__hisnan(a.y) ? 1.0f : 0.0f));         \
  }                                                                                    \
  inline T2 __lowhigh2highlow(T2 a) {                                                  \
    return T2(a.y, a.x);                                                               \
  }                                                                                    \
  RAVUZAV_HOSTRT_ARITHMETIC_OPERATORS(T2, __hadd2, __hsub2, __hmul2, __h2div, __hneg2) \
  inline bool operator==(const T2& a, const T2& b) {                                   \
    return __hbeq2(a, b);                                                              \
  }                                                                                    \
  inline bool operator!=(const T2& a, const T2& b) {                                   \
    return __hbneu2(a, b);                                                             \
  }

// The conversions, packings and atomics whose names carry the type's: N and N2 are the words
// CUDA puts in them (half and half2, bfloat16 and bfloat162). The expansion uses float2 and
// atomic_update, so the header that expands it includes vector_types.hpp and atomics.hpp.
#define RAVUZAV_HOSTRT_SMALL_FLOAT_NAMES(T, T2, raw, Format, N, N2)                                \
  namespace ravuzav {                                                                              \
  namespace hostrt {                                                                               \
  inline T N##_bits(std::uint16_t b) {                                                             \
    return T(raw{b});                                                                              \
  }                                                                                                \
  inline T to_##N(double x, rounding mode) {                                                       \
    return N##_bits(Format::narrow(x, mode));                                                      \
  }                                                                                                \
  }                                                                                                \
  }                                                                                                \
  RAVUZAV_HOSTRT_TO_SMALL(T, N, __float2##N, float, x)                                             \
  RAVUZAV_HOSTRT_TO_SMALL(T, N, __double2##N, double, x)                                           \
  RAVUZAV_HOSTRT_TO_SMALL(T, N, __int2##N, int, x)                                                 \
  RAVUZAV_HOSTRT_TO_SMALL(T, N, __uint2##N, unsigned int, x)                                       \
  RAVUZAV_HOSTRT_TO_SMALL(T, N, __short2##N, short, x)                                             \
  RAVUZAV_HOSTRT_TO_SMALL(T, N, __ushort2##N, unsigned short, x)                                   \
  RAVUZAV_HOSTRT_TO_SMALL(T, N, __ll2##N, long long,                                               \
                          ::ravuzav::hostrt::to_odd(static_cast<long double>(x)))                  \
  RAVUZAV_HOSTRT_TO_SMALL(T, N, __ull2##N, unsigned long long,                                     \
                          ::ravuzav::hostrt::to_odd(static_cast<long double>(x)))                  \
  RAVUZAV_HOSTRT_FROM_SMALL(T, __##N##2int, int)                                                   \
  RAVUZAV_HOSTRT_FROM_SMALL(T, __##N##2uint, unsigned int)                                         \
  RAVUZAV_HOSTRT_FROM_SMALL(T, __##N##2short, short)                                               \
  RAVUZAV_HOSTRT_FROM_SMALL(T, __##N##2ushort, unsigned short)                                     \
  RAVUZAV_HOSTRT_FROM_SMALL(T, __##N##2ll, long long)                                              \
  RAVUZAV_HOSTRT_FROM_SMALL(T, __##N##2ull, unsigned long long)                                    \
  inline T __float2##N(float x) {                                                                  \
    return __float2##N##_rn(x);                                                                    \
  }                                                                                                \
  inline T __double2##N(double x) {                                                                \
    return __double2##N##_rn(x);                                                                   \
  }                                                                                                \
  inline float __##N##2float(T h) {                                                                \
    return static_cast<float>(::ravuzav::hostrt::wide(h));                                         \
  }                                                                                                \
  inline short __##N##_as_short(T h) {                                                             \
    return static_cast<short>(h.__x);                                                              \
  }                                                                                                \
  inline unsigned short __##N##_as_ushort(T h) {                                                   \
    return h.__x;                                                                                  \
  }                                                                                                \
  inline T __short_as_##N(short s) {                                                               \
    return ::ravuzav::hostrt::N##_bits(static_cast<std::uint16_t>(s));                             \
  }                                                                                                \
  inline T __ushort_as_##N(unsigned short s) {                                                     \
    return ::ravuzav::hostrt::N##_bits(s);                                                         \
  }                                                                                                \
  inline T2 make_##N2(T x, T y) {                                                                  \
    return T2(x, y);                                                                               \
  }                                                                                                \
  inline T2 __halves2##N2(T x, T y) {                                                              \
    return T2(x, y);                                                                               \
  }                                                                                                \
  inline T2 __##N##2##N2(T x) {                                                                    \
    return T2(x, x);                                                                               \
  }                                                                                                \
  inline T2 __float2##N2##_rn(float x) {                                                           \
    return __##N##2##N2(__float2##N##_rn(x));                                                      \
  }                                                                                                \
  inline T2 __floats2##N2##_rn(float x, float y) {                                                 \
    return T2(__float2##N##_rn(x), __float2##N##_rn(y));                                           \
  }                                                                                                \
  inline T2 __float22##N2##_rn(float2 v) {                                                         \
    return __floats2##N2##_rn(v.x, v.y);                                                           \
  }                                                                                                \
  inline float2 __##N2##2float2(T2 h) {                                                            \
    return make_float2(__##N##2float(h.x), __##N##2float(h.y));                                    \
  }                                                                                                \
  inline float __low2float(T2 h) {                                                                 \
    return __##N##2float(h.x);                                                                     \
  }                                                                                                \
  inline float __high2float(T2 h) {                                                                \
    return __##N##2float(h.y);                                                                     \
  }                                                                                                \
  inline T __low2##N(T2 h) {                                                                       \
    return h.x;                                                                                    \
  }                                                                                                \
  inline T __high2##N(T2 h) {                                                                      \
    return h.y;                                                                                    \
  }                                                                                                \
  inline T2 __low2##N2(T2 h) {                                                                     \
    return T2(h.x, h.x);                                                                           \
  }                                                                                                \
  inline T2 __high2##N2(T2 h) {                                                                    \
    return T2(h.y, h.y);                                                                           \
  }                                                                                                \
  inline T2 __lows2##N2(T2 a, T2 b) {                                                              \
    return T2(a.x, b.x);                                                                           \
  }                                                                                                \
  inline T2 __highs2##N2(T2 a, T2 b) {                                                             \
    return T2(a.y, b.y);                                                                           \
  }                                                                                                \
  /* Atomic additions by compare-and-swap on the value's own bits; a pair updates as one word. */  \
  inline T atomicAdd(T* address, T val) {                                                          \
    return ::ravuzav::hostrt::atomic_update(address, [val](T old) { return __hadd(old, val); });   \
  }                                                                                                \
  inline T2 atomicAdd(T2* address, T2 val) {                                                       \
    return ::ravuzav::hostrt::atomic_update(address, [val](T2 old) { return __hadd2(old, val); }); \
  }
// Passes one conversion to the per-rounding-direction expansion. The last argument is not a
// function but an expression written in terms of x, the parameter name used by the generated
// function, and it must produce a double. For float, double and integers of up to 32 bits it is
// plain x, which converts exactly; the 64-bit integers pass a to_odd call instead, because a
// direct conversion to double could round once before narrow rounds again.
#define RAVUZAV_HOSTRT_TO_SMALL(T, N, name, From, wide) \
  RAVUZAV_HOSTRT_EACH_ROUNDING(RAVUZAV_HOSTRT_TO_SMALL_IN, T, N, name, From, wide)
// With dir = rn and name = __float2half this defines __float2half_rn, which calls to_half with
// rounding::rn. The pasted dir serves both as the function's suffix and as the enumerator, so the
// two cannot drift apart. The parameter has to stay named x, since the wide expression refers to
// it. The suffix-free __float2 and __double2 forms and the pair builders call the _rn versions, so
// these expansions have to come before them.
#define RAVUZAV_HOSTRT_TO_SMALL_IN(dir, T, N, name, From, wide)               \
  inline T name##_##dir(From x) {                                             \
    return ::ravuzav::hostrt::to_##N(wide, ::ravuzav::hostrt::rounding::dir); \
  }
// The opposite direction needs no expression argument: each 16-bit value widens to double exactly,
// whichever integer type is the target.
#define RAVUZAV_HOSTRT_FROM_SMALL(T, name, To) \
  RAVUZAV_HOSTRT_EACH_ROUNDING(RAVUZAV_HOSTRT_FROM_SMALL_IN, T, name, To)
// The sole rounding is the one in round_to_integer, applied to the exact value in the direction
// named by the suffix. That function also decides what NaNs, infinities and values outside the
// range of To become, which matters for the narrow targets: a half reaches 65504, beyond what a
// short can hold, and a bfloat16 can exceed even the 64-bit types.
#define RAVUZAV_HOSTRT_FROM_SMALL_IN(dir, T, name, To)                                \
  inline To name##_##dir(T h) {                                                       \
    return ::ravuzav::hostrt::round_to_integer<To>(::ravuzav::hostrt::wide(h),        \
                                                   ::ravuzav::hostrt::rounding::dir); \
  }
