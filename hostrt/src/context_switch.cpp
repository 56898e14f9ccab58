// The runtime's own context switch (see context_switch.hpp).

#include "context_switch.hpp"

#ifdef RAVUZAV_HOSTRT_OWN_SWITCH

#include <cstdint>

extern "C" void ravuzav_hostrt_fiber_start();

#if defined(__x86_64__)

// A suspended context is its stack pointer, at six saved registers and the resume address. The
// switch is called and returns, so the return predictor stays paired across it. A new fiber
// "returns" into fiber_start, which calls its entry (kept in r12) with the transfer.
asm(R"(
  .pushsection .text
  .p2align 4
  .globl ravuzav_hostrt_switch
  .hidden ravuzav_hostrt_switch
  .type ravuzav_hostrt_switch, @function
ravuzav_hostrt_switch:
  .cfi_startproc
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbp, 0
  pushq %rbx
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbx, 0
  pushq %r12
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r12, 0
  pushq %r13
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r13, 0
  pushq %r14
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r14, 0
  pushq %r15
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r15, 0
  movq %rsp, %rax
  movq %rdi, %rsp
  movq %rsi, %rdx
  popq %r15
  .cfi_adjust_cfa_offset -8
  popq %r14
  .cfi_adjust_cfa_offset -8
  popq %r13
  .cfi_adjust_cfa_offset -8
  popq %r12
  .cfi_adjust_cfa_offset -8
  popq %rbx
  .cfi_adjust_cfa_offset -8
  popq %rbp
  .cfi_adjust_cfa_offset -8
  ret
  .cfi_endproc
  .size ravuzav_hostrt_switch, .-ravuzav_hostrt_switch

  .p2align 4
  .globl ravuzav_hostrt_fiber_start
  .hidden ravuzav_hostrt_fiber_start
  .type ravuzav_hostrt_fiber_start, @function
ravuzav_hostrt_fiber_start:
  .cfi_startproc
  .cfi_undefined %rip
  movq %rax, %rdi
  movq %rdx, %rsi
  call *%r12
  ud2
  .cfi_endproc
  .size ravuzav_hostrt_fiber_start, .-ravuzav_hostrt_fiber_start
  .popsection
)");

namespace {
constexpr int frame_words = 9;  // r15 r14 r13 r12 rbx rbp, resume address, two words of padding
constexpr int entry_word = 3;   // r12
constexpr int resume_word = 6;
}  // namespace

#elif defined(__aarch64__)

// The saved registers lie in 160 bytes at the stack pointer: x19-x28, the frame pointer, the
// link register (the resume address) and d8-d15. A new fiber returns into fiber_start, which
// calls its entry (kept in x19) with the transfer already in x0 and x1.
asm(R"(
  .pushsection .text
  .p2align 4
  .globl ravuzav_hostrt_switch
  .hidden ravuzav_hostrt_switch
  .type ravuzav_hostrt_switch, %function
ravuzav_hostrt_switch:
  .cfi_startproc
  sub sp, sp, #160
  .cfi_adjust_cfa_offset 160
  stp x19, x20, [sp, #0]
  stp x21, x22, [sp, #16]
  stp x23, x24, [sp, #32]
  stp x25, x26, [sp, #48]
  stp x27, x28, [sp, #64]
  stp x29, x30, [sp, #80]
  .cfi_rel_offset x29, 80
  .cfi_rel_offset x30, 88
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  mov x2, sp
  mov sp, x0
  ldp x19, x20, [sp, #0]
  ldp x21, x22, [sp, #16]
  ldp x23, x24, [sp, #32]
  ldp x25, x26, [sp, #48]
  ldp x27, x28, [sp, #64]
  ldp x29, x30, [sp, #80]
  ldp d8, d9, [sp, #96]
  ldp d10, d11, [sp, #112]
  ldp d12, d13, [sp, #128]
  ldp d14, d15, [sp, #144]
  add sp, sp, #160
  .cfi_adjust_cfa_offset -160
  mov x0, x2
  ret
  .cfi_endproc
  .size ravuzav_hostrt_switch, .-ravuzav_hostrt_switch

  .p2align 4
  .globl ravuzav_hostrt_fiber_start
  .hidden ravuzav_hostrt_fiber_start
  .type ravuzav_hostrt_fiber_start, %function
ravuzav_hostrt_fiber_start:
  .cfi_startproc
  .cfi_undefined x30
  blr x19
  brk #0
  .cfi_endproc
  .size ravuzav_hostrt_fiber_start, .-ravuzav_hostrt_fiber_start
  .popsection
)");

namespace {
constexpr int frame_words = 20;
constexpr int entry_word = 0;    // x19
constexpr int resume_word = 11;  // x30
}  // namespace

#endif

// The inline barrier's switch (block.hpp) is the bare switch itself unless a sanitizer has to
// be told of it; block.cpp has that one.
#if !defined(RAVUZAV_HOSTRT_ASAN) && !defined(RAVUZAV_HOSTRT_TSAN)
asm(R"(
  .globl ravuzav_hostrt_barrier_jump
  .type ravuzav_hostrt_barrier_jump, %function
  .set ravuzav_hostrt_barrier_jump, ravuzav_hostrt_switch
)");
#endif

namespace ravuzav {
namespace hostrt {
namespace fiber {

// The frame is written on a stack that the sanitizer may still hold poisoned from an earlier
// fiber; only the switch, which it does not see, reads it.
__attribute__((no_sanitize_address)) context make_context(void* top, std::size_t, entry fn) {
  const std::uintptr_t aligned = reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{15};
  void** frame = reinterpret_cast<void**>(aligned) - frame_words;
  for (int i = 0; i < frame_words; ++i)
    frame[i] = nullptr;
  frame[entry_word] = reinterpret_cast<void*>(fn);
  frame[resume_word] = reinterpret_cast<void*>(&ravuzav_hostrt_fiber_start);
  return frame;
}

}  // namespace fiber
}  // namespace hostrt
}  // namespace ravuzav

#endif
