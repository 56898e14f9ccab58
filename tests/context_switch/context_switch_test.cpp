// The host runtime's own context switch on its own, without the library: built natively and with
// a cross compiler, so that each architecture's switch runs where it can (AArch64 under
// qemu-user).

#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "context_switch.hpp"

#ifndef RAVUZAV_HOSTRT_OWN_SWITCH
#error "this target switches with Boost.Context; the test is for the runtime's own switch"
#endif

namespace fiber = ravuzav::hostrt::fiber;

// Named by the assembly below.
extern "C" {
fiber::transfer switch_holding(fiber::context to, void* data, const std::uint64_t* in,
                               std::uint64_t* out);
std::uintptr_t entry_sp = 1;
void aligned_entry(fiber::transfer);
__attribute__((used)) void aligned_body(fiber::transfer t) {
  fiber::jump(t.fctx, nullptr);
}
}

namespace {

int passed = 0, failed = 0;

void check(bool ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what);
  }
}

constexpr std::size_t stack_bytes = std::size_t{8} << 20;

struct stack {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(stack_bytes);
  void* top(std::size_t below = 0) { return bytes.data() + bytes.size() - below; }
};

// Ring: each fiber adds its number to the value it is handed and passes it on, lap after lap;
// the last hop goes back to the caller.
constexpr int ring_fibers = 5, ring_laps = 3;
fiber::context ring_contexts[ring_fibers + 1];
int ring_from = 0, ring_me = 0, ring_hops = 0;
std::vector<int> ring_visits;

void ring_fiber(fiber::transfer t) {
  const int me = ring_me;
  for (;;) {
    ring_contexts[ring_from] = t.fctx;
    ring_visits.push_back(me);
    const long value = reinterpret_cast<long>(t.data) * 10 + me;
    const int next = ++ring_hops == ring_fibers * ring_laps ? ring_fibers : (me + 1) % ring_fibers;
    ring_from = me;
    ring_me = next;
    t = fiber::jump(ring_contexts[next], reinterpret_cast<void*>(value));
  }
}

void test_ring() {
  std::vector<stack> stacks(ring_fibers);
  for (int i = 0; i < ring_fibers; ++i)
    ring_contexts[i] = fiber::make_context(stacks[i].top(), stack_bytes, &ring_fiber);
  ring_from = ring_fibers;
  ring_me = 0;
  const fiber::transfer back = fiber::jump(ring_contexts[0], reinterpret_cast<void*>(long{7}));
  long expected = 7;
  std::vector<int> order;
  for (int lap = 0; lap < ring_laps; ++lap)
    for (int i = 0; i < ring_fibers; ++i) {
      expected = expected * 10 + i;
      order.push_back(i);
    }
  check(reinterpret_cast<long>(back.data) == expected, "the ring hands each value on in order");
  check(ring_visits == order, "the ring resumes each fiber in turn");
}

// Registers a function keeps for its caller, loaded from in before a switch and stored to out
// after it, with nothing of the compiler in between. x86-64: rbx rbp r12-r15; AArch64: x19-x29
// and d8-d15.
constexpr int saved_words = 20;
#if defined(__x86_64__)
asm(R"(
  .pushsection .text
  .p2align 4
  .globl switch_holding
  .hidden switch_holding
  .type switch_holding, @function
switch_holding:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  pushq %rcx
  movq 0(%rdx), %rbx
  movq 8(%rdx), %rbp
  movq 16(%rdx), %r12
  movq 24(%rdx), %r13
  movq 32(%rdx), %r14
  movq 40(%rdx), %r15
  call ravuzav_hostrt_switch
  popq %rcx
  movq %rbx, 0(%rcx)
  movq %rbp, 8(%rcx)
  movq %r12, 16(%rcx)
  movq %r13, 24(%rcx)
  movq %r14, 32(%rcx)
  movq %r15, 40(%rcx)
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size switch_holding, .-switch_holding
  .popsection
)");
constexpr int held_words = 6;
constexpr int unused_word = -1;
#elif defined(__aarch64__)
asm(R"(
  .pushsection .text
  .p2align 4
  .globl switch_holding
  .hidden switch_holding
  .type switch_holding, %function
  // x19-x28 at base+at on, d8-d15 at base+96 on: where the frame and the arrays both keep them.
  .macro kept_pairs op, base, at
  \op x19, x20, [\base, #\at]
  \op x21, x22, [\base, #\at + 16]
  \op x23, x24, [\base, #\at + 32]
  \op x25, x26, [\base, #\at + 48]
  \op x27, x28, [\base, #\at + 64]
  \op d8, d9, [\base, #96]
  \op d10, d11, [\base, #112]
  \op d12, d13, [\base, #128]
  \op d14, d15, [\base, #144]
  .endm
switch_holding:
  stp x29, x30, [sp, #-176]!
  kept_pairs stp, sp, 16
  str x3, [sp, #160]
  kept_pairs ldp, x2, 0
  ldr x29, [x2, #80]
  bl ravuzav_hostrt_switch
  ldr x3, [sp, #160]
  kept_pairs stp, x3, 0
  stp x29, xzr, [x3, #80]
  kept_pairs ldp, sp, 16
  ldp x29, x30, [sp], #176
  ret
  .size switch_holding, .-switch_holding
  .popsection
)");
constexpr int held_words = saved_words;
constexpr int unused_word = 11;  // beside x29, stored as zero
#endif

std::uint64_t pattern(int i, std::uint64_t salt) {
  if (i == unused_word) return 0;
  return (0x9e3779b97f4a7c15u * static_cast<std::uint64_t>(i + 1)) ^ salt;
}

// Values for the kept registers, and what came back in them.
struct held {
  std::uint64_t in[saved_words], out[saved_words];
  explicit held(std::uint64_t salt) {
    for (int i = 0; i < saved_words; ++i)
      in[i] = pattern(i, salt);
    std::memset(out, 0, sizeof out);
  }
  // Switches to the other side holding in; the other side's context when it switches back.
  fiber::context switch_to(fiber::context other) {
    return switch_holding(other, nullptr, in, out).fctx;
  }
  bool kept() const { return std::memcmp(in, out, held_words * sizeof(std::uint64_t)) == 0; }
};

held clobbered(0x5555aaaa5555aaaau);

// The other side fills every kept register with its own values before it switches back, and
// must find them again when resumed.
void clobbering_fiber(fiber::transfer t) {
  clobbered.switch_to(clobbered.switch_to(t.fctx));
}

void test_kept_registers() {
  stack s;
  held first(0x0123456789abcdefu), second(0x7777u);
  const fiber::context other =
      first.switch_to(fiber::make_context(s.top(), stack_bytes, &clobbering_fiber));
  check(first.kept(), "kept registers survive a switch to a fiber that changes them all");
  second.switch_to(other);
  check(clobbered.kept(), "the resumed fiber finds its own kept registers");
  check(second.kept(), "and the caller its own once more");
}

// Stack alignment at a fiber's entry, read before the compiler's prologue: 16 at the call, so
// 8 below it on x86-64 (the return address) and 0 on AArch64.
#if defined(__x86_64__)
asm(R"(
  .pushsection .text
  .globl aligned_entry
  .hidden aligned_entry
  .type aligned_entry, @function
aligned_entry:
  movq %rsp, entry_sp(%rip)
  jmp aligned_body
  .size aligned_entry, .-aligned_entry
  .popsection
)");
constexpr std::uintptr_t entry_rest = 8;
#else
asm(R"(
  .pushsection .text
  .globl aligned_entry
  .hidden aligned_entry
  .type aligned_entry, %function
aligned_entry:
  mov x9, sp
  adrp x10, entry_sp
  str x9, [x10, :lo12:entry_sp]
  b aligned_body
  .size aligned_entry, .-aligned_entry
  .popsection
)");
constexpr std::uintptr_t entry_rest = 0;
#endif

void test_alignment() {
  stack s;
  bool ok = true;
  for (std::size_t below : {0, 1, 3, 8, 9, 15}) {
    entry_sp = 1;
    fiber::jump(fiber::make_context(s.top(64 + below), stack_bytes - 64 - below, &aligned_entry),
                nullptr);
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(s.top(64 + below));
    ok = ok && entry_sp % 16 == entry_rest && entry_sp <= top && top - entry_sp < 128;
  }
  check(ok, "a fiber starts on its stack's top, aligned as the calling convention asks");
}

// Deep recursion on a fiber's stack, switched away from at its deepest and resumed there; an
// exception thrown at the bottom unwinds to a handler on the same stack.
constexpr int depth = 4000;
const volatile char* deepest = nullptr;
fiber::context deep_caller = nullptr;

__attribute__((noinline)) long descend(int n, volatile char* above) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  frame[1023] = above[0];
  if (n == 0) {
    deepest = frame;
    deep_caller = fiber::jump(deep_caller, nullptr).fctx;
    throw std::runtime_error("bottom");
  }
  const long below = descend(n - 1, frame);
  return below + frame[0] + frame[1023];
}

void deep_fiber(fiber::transfer t) {
  deep_caller = t.fctx;
  long r = 0;
  try {
    r = descend(depth, reinterpret_cast<volatile char*>(&r));
  } catch (const std::runtime_error& e) {
    r = std::strcmp(e.what(), "bottom") == 0 ? -1 : -2;
  }
  fiber::jump(deep_caller, reinterpret_cast<void*>(r));
}

void test_deep_recursion() {
  stack s;
  fiber::context f = fiber::make_context(s.top(), stack_bytes, &deep_fiber);
  f = fiber::jump(f, nullptr).fctx;
  const auto* low = reinterpret_cast<const volatile char*>(s.bytes.data());
  check(deepest >= low && deepest < low + stack_bytes - std::size_t{depth} * 1024,
        "a fiber recurses 4000 frames of 1 KiB deep on its own stack");
  const fiber::transfer back = fiber::jump(f, nullptr);
  check(reinterpret_cast<long>(back.data) == -1,
        "an exception unwinds to its handler on the fiber");
}

// The floating-point mode is the worker's, not a fiber's: the switch leaves it alone.
void rounding_fiber(fiber::transfer t) {
  const int seen = std::fegetround();
  std::fesetround(FE_TOWARDZERO);
  fiber::jump(t.fctx, reinterpret_cast<void*>(static_cast<long>(seen)));
}

void test_rounding_mode_is_shared() {
  stack s;
  std::fesetround(FE_UPWARD);
  const fiber::transfer back =
      fiber::jump(fiber::make_context(s.top(), stack_bytes, &rounding_fiber), nullptr);
  const int after = std::fegetround();
  std::fesetround(FE_TONEAREST);
  check(reinterpret_cast<long>(back.data) == FE_UPWARD && after == FE_TOWARDZERO,
        "a fiber runs in the mode its switcher left, and leaves its own behind");
}

}  // namespace

int main() {
  test_ring();
  test_kept_registers();
  test_alignment();
  test_deep_recursion();
  test_rounding_mode_is_shared();
  std::printf("context switch: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
