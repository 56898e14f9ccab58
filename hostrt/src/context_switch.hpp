#pragma once
// The switch between the fibers of a block.
//
// On x86-64 and AArch64 the runtime has its own: it keeps only what the calling convention has
// the callee keep (the callee-saved integer registers, on AArch64 also d8-d15), the stack pointer
// and the resume address. Boost.Context's switch also saves and restores the floating-point
// control words (MXCSR and the x87 control word, or FPCR): the threads of a block never differ
// in them, as the runtime's rounded operations restore the mode they change.
// A kernel that sets the mode itself (fesetround) sets it for its worker: the block's threads
// that run after it see it too. Each block starts in the default mode (grid.hpp, grid.cpp).
// Every other target, and a build that asks for it, switches with Boost.Context.

#include <cstddef>

#include "sanitizers.hpp"

#if !defined(RAVUZAV_HOSTRT_BOOST_CONTEXT) && defined(__ELF__) && \
    (defined(__x86_64__) || defined(__aarch64__))
#define RAVUZAV_HOSTRT_OWN_SWITCH 1
#else
#include <boost/context/detail/fcontext.hpp>
#endif

namespace ravuzav {
namespace hostrt {
namespace fiber {

#ifdef RAVUZAV_HOSTRT_OWN_SWITCH

// A suspended fiber: its stack pointer, where its saved registers lie.
using context = void*;
// What a resumed fiber learns: the context of the one that switched to it, and what it passed.
struct transfer {
  context fctx;
  void* data;
};
using entry = void (*)(transfer);

extern "C" transfer ravuzav_hostrt_switch(context to, void* data);

// Suspends the caller and resumes to, which receives the caller's context and data.
inline transfer jump(context to, void* data) {
  return ravuzav_hostrt_switch(to, data);
}

// A fiber that runs fn on the stack below top (aligned down to 16) once jumped to; fn must never
// return.
context make_context(void* top, std::size_t size, entry fn);

#else

using context = boost::context::detail::fcontext_t;
using transfer = boost::context::detail::transfer_t;
using entry = void (*)(transfer);

// jump_fcontext resumes a context with an indirect jump, not a return, so a call to it leaves
// one return address behind in the processor's return predictor, and every return after a
// switch is then mispredicted (measured on one core: 33 ns per thread and barrier, 18.5 this
// way). Entering it by a jump, with the resume address pushed by hand, keeps the calls and
// returns of the threads of a block, which all take the same path, paired.
#if defined(__x86_64__) && !defined(RAVUZAV_HOSTRT_ASAN) && !defined(RAVUZAV_HOSTRT_TSAN)
inline transfer jump(context to, void* data) {
  context from;
  void* back;
  register context to_reg asm("rdi") = to;
  register void* data_reg asm("rsi") = data;
  asm volatile(
      "mov %%rsp, %%r12\n\t"
      "sub $128, %%rsp\n\t"  // past the red zone
      "and $-16, %%rsp\n\t"
      "lea 1f(%%rip), %%rcx\n\t"
      "push %%rcx\n\t"
      "jmp jump_fcontext@PLT\n"
      "1:\n\t"
      "mov %%r12, %%rsp"
      : "=a"(from), "=d"(back), "+r"(to_reg), "+r"(data_reg)
      :
      : "rcx", "r8", "r9", "r10", "r11", "r12", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
        "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "st",
        "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)", "cc", "memory");
  return transfer{from, back};
}
#else
inline transfer jump(context to, void* data) {
  return boost::context::detail::jump_fcontext(to, data);
}
#endif

inline context make_context(void* top, std::size_t size, entry fn) {
  return boost::context::detail::make_fcontext(top, size, fn);
}

#endif

}  // namespace fiber
}  // namespace hostrt
}  // namespace ravuzav
