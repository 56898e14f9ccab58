#pragma once
// Linear congruential generators whose whole state is one caller-held seed, and stateless
// coordinate hashes. Everything here is called once per element inside kernels, so it is
// inline and compiled for both sides; host and device produce the same seed sequences.

#include <math.h>

#include "ravuzav/constants.hpp"

namespace ravuzav {

inline namespace RAVUZAV_FP_ABI {
RAVUZAV_SHARED_CONST int dpr32_mult = 25137;
RAVUZAV_SHARED_CONST int dpr32_mod = 536870912;  // 2^29
RAVUZAV_SHARED_CONST long long random_dpr64_mult = 1201633;
RAVUZAV_SHARED_CONST long long random_dpr64_mod = 4294967295LL;  // 2^32 - 1

/// seed = (seed * 25137 + 1) mod 2^29, the product wrapping in 32 bits; a null seed is left alone.
__host__ __device__ inline void dpr32_nextseed(int* seed) {
  if (seed == nullptr) return;
  // The product overflows for most seeds; the wrapped value is the one the sequence uses. As
  // 2^29 divides 2^32, the signed remainder made non-negative is the wrapped value's low 29
  // bits, which a mask gives without a branch (and so several seeds in one vector step).
  const unsigned p = static_cast<unsigned>(*seed) * static_cast<unsigned>(dpr32_mult) + 1u;
  *seed = static_cast<int>(p & static_cast<unsigned>(dpr32_mod - 1));
}

/// One step, then the new seed scaled into [0, 1]. A null seed steps a private seed of 1.
__host__ __device__ inline float dpr32_randf(int* seed) {
  int own = 1;
  int* s = seed != nullptr ? seed : &own;
  dpr32_nextseed(s);
  return static_cast<float>(*s) * 0x1p-29f;
}

/// The cosine half of Box-Muller; two steps per draw, the seed written back once after both.
__host__ __device__ inline float dpr32_randnf(int* seed) {
  int s = seed != nullptr ? *seed : 1;
  const float u1 = dpr32_randf(&s);
  const float u2 = dpr32_randf(&s);
  const float t = logf(u1) * -2.0f;
  const float r = sqrtf(t);
  const float c = cosf(u2 * 6.2831855f);
  if (seed != nullptr) *seed = s;
  return c * r;
}

/// seed = (seed * 1201633 + 1) mod (2^32 - 1), the product wrapping in 64 bits.
__host__ __device__ inline void dpr64_nextseed(long long* seed) {
  if (seed == nullptr) return;
  const unsigned long long p =
      static_cast<unsigned long long>(*seed) * static_cast<unsigned long long>(random_dpr64_mult) +
      1ull;
  long long r = static_cast<long long>(p) % random_dpr64_mod;
  if (r < 0) r += random_dpr64_mod;
  *seed = r;
}

/// The divisor is 2^32 - 2, so the largest seed maps to exactly 1.0. A null seed steps a private
/// seed of 0.
__host__ __device__ inline double dpr64_randd(long long* seed) {
  long long own = 0;
  long long* s = seed != nullptr ? seed : &own;
  dpr64_nextseed(s);
  return static_cast<double>(*s) / 4294967294.0;
}

/// Scaled by 2^-32, unlike dpr64_randd; seeds that round up to 2^32 give exactly 1.0.
__host__ __device__ inline float dpr64_randf(long long* seed) {
  long long own = 0;
  long long* s = seed != nullptr ? seed : &own;
  dpr64_nextseed(s);
  return static_cast<float>(*s) * 0x1p-32f;
}
}  // namespace RAVUZAV_FP_ABI

/// Print ten draws of each generator from seed 133.
void test_dprg64();
void test_dprg32();

inline namespace RAVUZAV_FP_ABI {
/// A repeatable value in [0, 1) tied to a coordinate; +-inf and NaN give NaN. Every step rounds
/// in single precision on the host; device builds fuse the multiply-adds, so the two sides
/// disagree for many inputs.
__host__ __device__ inline float fhash1d_su(float x) {
  constexpr float modulus = 10000.0f;
  constexpr float k1 = 3678.453f;
  constexpr float k2 = 7890.453f;
  constexpr float k3 = 8927.214f;
  constexpr float k4 = 3656.234f;
  // |x| built from products with zero, so that an infinity turns into NaN rather than passing.
  float a = (x > 0.0f ? x : 0.0f * x) + (x < 0.0f ? -x : -x * 0.0f);
  a = fmodf(a, modulus);
  const float b = fmodf((k1 + a) * a + k2, modulus);
  const float c = fmodf((k3 + b) * b, modulus);
  const float d = fmodf((k4 + c) * c, modulus);
  return d / modulus;
}

__host__ __device__ inline float fhash3d_su(float x, float y, float z) {
  float h = fhash1d_su(z);
  h = fhash1d_su(1000.0f * h * h + y);
  return fhash1d_su(1000.0f * h * h + x);
}

__host__ __device__ inline float fhash4d_su(float x, float y, float z, float w) {
  float h = fhash1d_su(w);
  h = fhash1d_su(1000.0f * h * h + z);
  h = fhash1d_su(1000.0f * h * h + y);
  return fhash1d_su(1000.0f * h * h + x);
}
}  // namespace RAVUZAV_FP_ABI

}  // namespace ravuzav
