#pragma once
// CUDA's integer intrinsics, with the results CUDA documents for every input (a count of 32 for
// __clz(0), shifts taken modulo 32 or clamped as each function says).

#include <cstdint>

inline int __popc(unsigned int x) {
  return __builtin_popcount(x);
}
inline int __popcll(unsigned long long x) {
  return __builtin_popcountll(x);
}
inline int __clz(int x) {
  return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x));
}
inline int __clzll(long long x) {
  return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
inline int __ffs(int x) {
  return __builtin_ffs(x);
}
inline int __ffsll(long long x) {
  return __builtin_ffsll(x);
}
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
  return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) |
         __brev(static_cast<unsigned>(x >> 32));
}

// Each of the four low selector nibbles picks a byte of y:x by its low three bits.
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
  const unsigned long long pool = (static_cast<unsigned long long>(y) << 32) | x;
  unsigned int out = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned sel = (s >> (4 * i)) & 0xfu;
    const unsigned byte = static_cast<unsigned>(pool >> (8 * (sel & 7u))) & 0xffu;
    out |= byte << (8 * i);
  }
  return out;
}

// The high (l) or low (r) word of hi:lo shifted by shift modulo 32, or clamped to 32 (c).
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>((v << (shift & 31u)) >> 32);
}
inline unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>((v << (shift < 32u ? shift : 32u)) >> 32);
}
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>(v >> (shift & 31u));
}
inline unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>(v >> (shift < 32u ? shift : 32u));
}

inline int __mulhi(int x, int y) {
  return static_cast<int>((static_cast<long long>(x) * y) >> 32);
}
inline unsigned int __umulhi(unsigned int x, unsigned int y) {
  return static_cast<unsigned>((static_cast<unsigned long long>(x) * y) >> 32);
}
inline long long __mul64hi(long long x, long long y) {
  return static_cast<long long>((static_cast<__int128>(x) * y) >> 64);
}
inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y) {
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}
// The low 24 bits of each operand (sign-extended for __mul24), the low 32 bits of the product.
inline int __mul24(int x, int y) {
  const long long a = static_cast<int>(static_cast<unsigned>(x) << 8) >> 8;
  const long long b = static_cast<int>(static_cast<unsigned>(y) << 8) >> 8;
  return static_cast<int>(static_cast<unsigned>(a * b));
}
inline unsigned int __umul24(unsigned int x, unsigned int y) {
  return (x & 0xffffffu) * (y & 0xffffffu);
}
inline unsigned int __sad(int x, int y, unsigned int z) {
  const long long d = static_cast<long long>(x) - y;
  return static_cast<unsigned>(d < 0 ? -d : d) + z;
}
inline unsigned int __usad(unsigned int x, unsigned int y, unsigned int z) {
  return (x > y ? x - y : y - x) + z;
}
// Averages without the intermediate sum overflowing; r rounds up.
inline int __hadd(int x, int y) {
  return static_cast<int>((static_cast<long long>(x) + y) >> 1);
}
inline int __rhadd(int x, int y) {
  return static_cast<int>((static_cast<long long>(x) + y + 1) >> 1);
}
inline unsigned int __uhadd(unsigned int x, unsigned int y) {
  return static_cast<unsigned>((static_cast<unsigned long long>(x) + y) >> 1);
}
inline unsigned int __urhadd(unsigned int x, unsigned int y) {
  return static_cast<unsigned>((static_cast<unsigned long long>(x) + y + 1) >> 1);
}

// Dot products of packed bytes (dp4a) or of two halfwords with two bytes of b (dp2a; lo or hi
// picks b's low or high pair), accumulated into c modulo 2^32.
namespace ravuzav {
namespace hostrt {
template <bool Signed>
inline int packed_part(unsigned v, int shift, int bits) {
  const unsigned field = (v >> shift) & ((1u << bits) - 1u);
  if (Signed && (field >> (bits - 1))) return static_cast<int>(field) - (1 << bits);
  return static_cast<int>(field);
}
template <bool SA, bool SB>
inline unsigned dp4a(unsigned a, unsigned b, unsigned c) {
  for (int i = 0; i < 4; ++i)
    c += static_cast<unsigned>(packed_part<SA>(a, 8 * i, 8) * packed_part<SB>(b, 8 * i, 8));
  return c;
}
template <bool SA, bool SB>
inline unsigned dp2a(unsigned a, unsigned b, bool hi, unsigned c) {
  for (int i = 0; i < 2; ++i)
    c += static_cast<unsigned>(packed_part<SA>(a, 16 * i, 16) *
                               packed_part<SB>(b, 8 * i + (hi ? 16 : 0), 8));
  return c;
}
}  // namespace hostrt
}  // namespace ravuzav

inline int __dp4a(int a, int b, int c) {
  return static_cast<int>(ravuzav::hostrt::dp4a<true, true>(
      static_cast<unsigned>(a), static_cast<unsigned>(b), static_cast<unsigned>(c)));
}
inline unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c) {
  return ravuzav::hostrt::dp4a<false, false>(a, b, c);
}
inline int __dp2a_lo(int a, int b, int c) {
  return static_cast<int>(ravuzav::hostrt::dp2a<true, true>(
      static_cast<unsigned>(a), static_cast<unsigned>(b), false, static_cast<unsigned>(c)));
}
inline unsigned int __dp2a_lo(unsigned int a, unsigned int b, unsigned int c) {
  return ravuzav::hostrt::dp2a<false, false>(a, b, false, c);
}
inline int __dp2a_hi(int a, int b, int c) {
  return static_cast<int>(ravuzav::hostrt::dp2a<true, true>(
      static_cast<unsigned>(a), static_cast<unsigned>(b), true, static_cast<unsigned>(c)));
}
inline unsigned int __dp2a_hi(unsigned int a, unsigned int b, unsigned int c) {
  return ravuzav::hostrt::dp2a<false, false>(a, b, true, c);
}
