#pragma once
// The floating-point control words a block starts with: round to nearest, denormals kept and
// every exception masked, as a GPU computes whatever the host thread has set. Reading them
// costs a few cycles, so a block checks them and writes only what a kernel changed.

#include <cstdint>

#if !defined(__x86_64__) && !defined(__aarch64__)
#include <cfenv>
#endif

namespace ravuzav {
namespace hostrt {

#if defined(__x86_64__)
struct float_controls {
  std::uint32_t mxcsr;
  std::uint16_t x87;
};
// MXCSR's low six bits are the exception flags, which arithmetic raises; they are no mode.
constexpr std::uint32_t default_mxcsr = 0x1f80, mxcsr_flags = 0x3f;
constexpr std::uint16_t default_x87 = 0x037f;

inline float_controls read_float_controls() {
  float_controls c;
  asm volatile("stmxcsr %0" : "=m"(c.mxcsr));
  asm volatile("fnstcw %0" : "=m"(c.x87));
  return c;
}
inline void write_mxcsr(std::uint32_t m) {
  asm volatile("ldmxcsr %0" : : "m"(m) : "memory");
}
inline void write_x87(std::uint16_t w) {
  asm volatile("fldcw %0" : : "m"(w) : "memory");
}
inline void use_default_float_controls() {
  const float_controls c = read_float_controls();
  if ((c.mxcsr & ~mxcsr_flags) != default_mxcsr)
    write_mxcsr(default_mxcsr | (c.mxcsr & mxcsr_flags));
  if (c.x87 != default_x87) write_x87(default_x87);
}
// Back to what was read before, the host thread's SSE exception flags with it.
inline void restore_float_controls(const float_controls& saved) {
  const float_controls c = read_float_controls();
  if (c.mxcsr != saved.mxcsr) write_mxcsr(saved.mxcsr);
  if (c.x87 != saved.x87) write_x87(saved.x87);
}

#elif defined(__aarch64__)
struct float_controls {
  std::uint64_t fpcr;
};
// The rounding mode, flush-to-zero, default NaN, half-precision forms, the alternate
// behaviours and the trap enables; the other bits are reserved.
constexpr std::uint64_t fpcr_modes = 0x07c89f07;

inline float_controls read_float_controls() {
  float_controls c;
  asm volatile("mrs %0, fpcr" : "=r"(c.fpcr));
  return c;
}
inline void write_fpcr(std::uint64_t v) {
  asm volatile("msr fpcr, %0" : : "r"(v) : "memory");
}
inline void use_default_float_controls() {
  const float_controls c = read_float_controls();
  if ((c.fpcr & fpcr_modes) != 0) write_fpcr(c.fpcr & ~fpcr_modes);
}
inline void restore_float_controls(const float_controls& saved) {
  if (read_float_controls().fpcr != saved.fpcr) write_fpcr(saved.fpcr);
}

#else
// Elsewhere the rounding direction alone, through <cfenv>.
struct float_controls {
  int rounding;
};
inline float_controls read_float_controls() {
  return float_controls{std::fegetround()};
}
inline void use_default_float_controls() {
  if (std::fegetround() != FE_TONEAREST) std::fesetround(FE_TONEAREST);
}
inline void restore_float_controls(const float_controls& saved) {
  if (std::fegetround() != saved.rounding) std::fesetround(saved.rounding);
}
#endif

}  // namespace hostrt
}  // namespace ravuzav
