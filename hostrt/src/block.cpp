// Blocks that meet: the threads of a block as fibers of one worker.
//
// Threads of a block are always resumed in index order, starting after the one that suspends,
// so every block meets in the same order on any worker and its results depend only on its
// indices. A thread that arrives switches straight to the next one that can run: one jump per
// thread per barrier, and nothing else on that path.

#include <sys/mman.h>
#include <pthread.h>

#include <boost/context/detail/fcontext.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "faults.hpp"
#include "ravuzav/hostrt/block.hpp"
#include "sanitizers.hpp"

#ifdef RAVUZAV_HOSTRT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef RAVUZAV_HOSTRT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace ctx = boost::context::detail;

namespace ravuzav {
namespace hostrt {

namespace {

constexpr std::size_t guard_bytes = 4096;
// Stacks are mapped this many at a time, one mapping each group, so a worker of a 1024-thread
// block holds 16 mappings, not 2048.
constexpr std::size_t stacks_per_group = 64;
#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

std::size_t page_rounded(std::size_t n) {
  return (n + guard_bytes - 1) / guard_bytes * guard_bytes;
}

// Sanitizers grow every frame, so their builds get roomier stacks. Pages are only committed
// when touched, so a block of 1024 threads costs what its threads use. The default leaves a
// kernel CUDA's largest local memory per thread (512 KiB) beside the runtime's own frames.
#if defined(RAVUZAV_HOSTRT_ASAN) || defined(RAVUZAV_HOSTRT_TSAN)
constexpr std::size_t default_stack_bytes = std::size_t{1} << 20;
#else
constexpr std::size_t default_stack_bytes = std::size_t{576} << 10;
#endif
constexpr std::size_t min_stack_bytes = std::size_t{64} << 10;
std::atomic<std::size_t> stack_bytes_setting{default_stack_bytes};

constexpr int home_stack = -1;
constexpr unsigned start_new = ~0u - 1;
constexpr unsigned nobody = ~0u;

enum thread_status : std::uint8_t { running, waiting, runnable, exited, at_activemask };

// Lanes of one warp that reached coalesced_threads(), by call site, until the warp's other lanes
// all wait elsewhere or have exited.
struct coalesce_meeting {
  unsigned waiting = 0;
  const void* site[lanes_per_warp];
  unsigned group[lanes_per_warp];
};

struct fiber_stack {
  char* base = nullptr;  // lowest usable byte, above the guard page
  void* tsan_fiber = nullptr;
  bool dropped = false;  // left with its frames in place (a thread stopped for good)
};

}  // namespace

struct block_state::detail {
  ctx::fcontext_t context[max_block_threads];
  std::int16_t stack_of[max_block_threads];
  thread_status status[max_block_threads];
  warp_meeting warps[max_block_warps];
  coalesce_meeting coalescing[max_block_warps];

  std::vector<fiber_stack> stacks;
  std::vector<int> free_stacks;
  std::vector<char*> groups;  // each stacks_per_group stacks of stack_bytes, a guard below each
  std::size_t stack_bytes = 0;
  int running_stack = home_stack;
  ctx::fcontext_t home_context = nullptr;
  const void* home_bottom = nullptr;
  std::size_t home_size = 0;
  void* home_fiber = nullptr;

  // Who jumped to the context now resuming, so it can keep the jumper's context or stack.
  enum { from_suspended, from_dying, from_home } from = from_home;
  unsigned from_thread = 0;
  int from_stack = home_stack;

  detail() { adopt_thread(); }

  // The stack and fiber of the thread that now owns this state.
  void adopt_thread() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      pthread_attr_getstack(&attr, &addr, &home_size);
      home_bottom = addr;
      pthread_attr_destroy(&attr);
    }
#ifdef RAVUZAV_HOSTRT_TSAN
    home_fiber = __tsan_get_current_fiber();
#endif
  }

  ~detail() {
    release_stacks();
  }

  std::size_t stride() const {
    return stack_bytes + guard_bytes;
  }

  // Only between blocks, when no fiber holds a stack.
  void release_stacks() {
    for (fiber_stack& s : stacks) {
#ifdef RAVUZAV_HOSTRT_TSAN
      __tsan_destroy_fiber(s.tsan_fiber);
#endif
      (void)s;
    }
    for (char* g : groups) {
      remove_stack_guards(g);
      munmap(g, stride() * stacks_per_group);
    }
    stacks.clear();
    free_stacks.clear();
    groups.clear();
  }

  // Stacks made from now on are of the size set for the runtime.
  void use_stack_size(std::size_t bytes) {
    if (bytes == stack_bytes) return;
    release_stacks();
    stack_bytes = bytes;
  }

  // A stack the system refuses fails the launch, not the process.
  [[noreturn]] void refuse_stack(const char* call, int error) {
    if (launch_info* l = running_launch()) {
      l->fail(cudaErrorLaunchOutOfResources);
      diagnose(*l,
               "no stack for thread [%u,%u,%u] of block [%u,%u,%u]: %s refused %zu bytes (%s; "
               "cudaErrorLaunchOutOfResources)",
               threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z, call,
               stride(), std::strerror(error));
    }
    throw block_abort{};
  }

  int take_stack() {
    if (!free_stacks.empty()) {
      const int s = free_stacks.back();
      free_stacks.pop_back();
#ifdef RAVUZAV_HOSTRT_ASAN
      // A finished fiber left its last frames poisoned. They lie near the top: every kernel
      // frame below them had returned or unwound.
      constexpr std::size_t runner_frames = 64 << 10;
      const std::size_t poisoned = stacks[s].dropped ? stack_bytes : runner_frames;
      __asan_unpoison_memory_region(stacks[s].base + stack_bytes - poisoned, poisoned);
#endif
      stacks[s].dropped = false;
      return s;
    }
    const std::size_t index = stacks.size();
    if (index / stacks_per_group == groups.size()) {
      void* p = mmap(nullptr, stride() * stacks_per_group, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) refuse_stack("mmap", errno);
      groups.push_back(static_cast<char*>(p));
      add_stack_guards(p, guard_bytes, stride(), stacks_per_group);
    }
    char* const low = groups.back() + (index % stacks_per_group) * stride();
    // A guard kept in the page tables does not split the mapping; kernels without it take a
    // protected page, two mappings a stack.
    if (madvise(low, guard_bytes, MADV_GUARD_INSTALL) != 0 &&
        mprotect(low, guard_bytes, PROT_NONE) != 0)
      refuse_stack("mprotect", errno);
    fiber_stack s;
    s.base = low + guard_bytes;
#ifdef RAVUZAV_HOSTRT_TSAN
    s.tsan_fiber = __tsan_create_fiber(0);
#endif
    stacks.push_back(s);
    return static_cast<int>(stacks.size() - 1);
  }

  const void* bottom_of(int stack) const {
    return stack == home_stack ? home_bottom : stacks[stack].base;
  }
  std::size_t size_of(int stack) const {
    return stack == home_stack ? home_size : stack_bytes;
  }
  void* tsan_fiber_of(int stack) const {
    return stack == home_stack ? home_fiber : stacks[stack].tsan_fiber;
  }
};

namespace {

void fiber_main(ctx::transfer_t from);

// jump_fcontext resumes a context with an indirect jump, not a return, so a call to it leaves
// one return address behind in the processor's return predictor, and every return after a
// switch is then mispredicted (measured on one core: 33 ns per thread and barrier, 18.5 this way).
// Entering it by a jump, with the resume address pushed by hand, keeps the calls and returns of the
// threads of a block, which all take the same path, paired.
#if defined(__x86_64__) && !defined(RAVUZAV_HOSTRT_ASAN) && !defined(RAVUZAV_HOSTRT_TSAN)
inline ctx::transfer_t jump(ctx::fcontext_t to, void* data) {
  ctx::fcontext_t from;
  void* back;
  register ctx::fcontext_t to_reg asm("rdi") = to;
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
  return ctx::transfer_t{from, back};
}
#else
inline ctx::transfer_t jump(ctx::fcontext_t to, void* data) {
  return ctx::jump_fcontext(to, data);
}
#endif

// Runs whoever jumped here to ground: keeps a suspended thread's context, returns a finished
// fiber's stack, or remembers where the worker waits.
void arrived_from(block_state::detail& d, ctx::fcontext_t jumper) {
  switch (d.from) {
    case block_state::detail::from_suspended:
      d.context[d.from_thread] = jumper;
      break;
    case block_state::detail::from_dying:
      d.free_stacks.push_back(d.from_stack);
      break;
    case block_state::detail::from_home:
      d.home_context = jumper;
      break;
  }
}

// Switches to thread next (or a fresh fiber for the next unstarted thread, or the waiting
// worker when next is nobody). The caller has set d.from; a dying caller never returns.
inline __attribute__((always_inline)) void switch_to(block_state& b, unsigned next) {
  block_state::detail& d = *b.impl;
  ctx::fcontext_t target;
  int target_stack;
  if (next == nobody) {
    target = d.home_context;
    target_stack = home_stack;
  } else if (next == start_new) {
    target_stack = d.take_stack();
    // Stack tops a page apart would share one set of the L1 cache; staggered by cache lines,
    // the suspended threads of a block spread over all of them.
    const std::size_t stagger = (static_cast<std::size_t>(target_stack) % 64) * 64;
    target = ctx::make_fcontext(d.stacks[target_stack].base + d.stack_bytes - stagger,
                                d.stack_bytes - stagger, &fiber_main);
  } else {
    target = d.context[next];
    target_stack = d.stack_of[next];
  }
  const bool dying = d.from == block_state::detail::from_dying;
#ifdef RAVUZAV_HOSTRT_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(dying ? nullptr : &fake_stack, d.bottom_of(target_stack),
                                 d.size_of(target_stack));
#endif
#ifdef RAVUZAV_HOSTRT_TSAN
  __tsan_switch_to_fiber(d.tsan_fiber_of(target_stack), 0);
#endif
  d.running_stack = target_stack;
  const ctx::transfer_t back = jump(target, &b);
  (void)dying;
#ifdef RAVUZAV_HOSTRT_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  arrived_from(d, back.fctx);
}

// The next thread to run after a thread left the processor, scanning in index order from start
// with the unstarted threads in their place; nobody when none can run. A failed block resumes
// its suspended threads only, so they unwind.
unsigned pick(const block_state& b, unsigned start) {
  const block_state::detail& d = *b.impl;
  const unsigned started = b.next_unstarted;
  if (b.failed) {
    for (unsigned i = 0; i < started; ++i)
      if (d.status[i] == waiting || d.status[i] == runnable || d.status[i] == at_activemask)
        return i;
    return nobody;
  }
  for (unsigned i = start; i < started; ++i)
    if (d.status[i] == runnable) return i;
  if (started < b.nthreads) return start_new;
  for (unsigned i = 0; i < start && i < started; ++i)
    if (d.status[i] == runnable) return i;
  return nobody;
}

// Once per launch: which threads of a block that cannot meet wait where, as linear indices.
void report_stuck(const block_state& b) {
  launch_info* l = running_launch();
  if (l == nullptr) return;
  const block_state::detail& d = *b.impl;
  unsigned count[3] = {}, first[3] = {nobody, nobody, nobody};  // barrier, warp, exited
  for (unsigned i = 0; i < b.next_unstarted; ++i) {
    int k;
    if (d.status[i] == exited)
      k = 2;
    else if (d.status[i] == waiting)
      k = (d.warps[i / lanes_per_warp].arrived >> (i % lanes_per_warp)) & 1u ? 1 : 0;
    else
      continue;
    ++count[k];
    if (first[k] == nobody) first[k] = i;
  }
  const auto shown = [](unsigned t) { return t == nobody ? -1 : static_cast<int>(t); };
  diagnose(*l,
           "block [%u,%u,%u] cannot meet: %u threads wait at a block barrier (first %d), %u in a "
           "warp function (first %d), %u have exited (first %d); every thread of the block must "
           "reach the same barrier (cudaErrorLaunchFailure)",
           blockIdx.x, blockIdx.y, blockIdx.z, count[0], shown(first[0]), count[1], shown(first[1]),
           count[2], shown(first[2]));
}

void first_meeting(block_state& b, unsigned thread) {
  block_state::detail& d = *b.impl;
  b.meeting = true;
  // Until now the threads ran one after the other on the worker's stack.
  b.next_unstarted = thread + 1;
  std::memset(d.status, exited, thread);
  d.status[thread] = running;
  // A block that failed left its lanes' arrivals behind.
  for (warp_meeting& w : d.warps)
    w.arrived = w.predicates = 0;
  for (coalesce_meeting& c : d.coalescing)
    c.waiting = 0;
  d.stack_of[thread] = home_stack;
  b.exited = thread;
}

// Once no lane of the warp can run on to a call site, the lanes waiting at each site are the
// threads a GPU would have found converged there; each such group goes on together.
void settle_coalesced(block_state& b, unsigned warp) {
  block_state::detail& d = *b.impl;
  coalesce_meeting& c = d.coalescing[warp];
  if (c.waiting == 0) return;
  const unsigned first = warp * lanes_per_warp;
  for (unsigned l = 0; l < lanes_per_warp && first + l < b.nthreads; ++l) {
    if ((c.waiting >> l) & 1u) continue;
    const unsigned t = first + l;
    if (t >= b.next_unstarted || d.status[t] == running || d.status[t] == runnable) return;
  }
  while (c.waiting != 0) {
    const void* site = c.site[__builtin_ctz(c.waiting)];
    unsigned group = 0;
    for (unsigned m = c.waiting; m != 0; m &= m - 1)
      if (c.site[__builtin_ctz(m)] == site) group |= 1u << __builtin_ctz(m);
    for (unsigned m = group; m != 0; m &= m - 1) {
      c.group[__builtin_ctz(m)] = group;
      d.status[first + static_cast<unsigned>(__builtin_ctz(m))] = runnable;
    }
    c.waiting &= ~group;
  }
}

// Lanes waiting at __activemask learn who is with them once no lane of their warp can still
// come (every other one has exited or waits at a meeting): those that called it from the same
// place. Called whenever a lane of the warp stops running.
void settle_activemask(block_state& b, unsigned thread) {
  block_state::detail& d = *b.impl;
  const unsigned first = thread - thread % lanes_per_warp;
  const unsigned end = first + lanes_per_warp < b.nthreads ? first + lanes_per_warp : b.nthreads;
  if (end > b.next_unstarted) return;
  unsigned waiting_lanes = 0;
  for (unsigned t = first; t < end; ++t) {
    if (d.status[t] == running || d.status[t] == runnable) return;
    if (d.status[t] == at_activemask) waiting_lanes |= 1u << (t - first);
  }
  warp_meeting& w = d.warps[first / lanes_per_warp];
  while (waiting_lanes != 0) {
    const void* site = w.mask_site[__builtin_ctz(waiting_lanes)];
    unsigned together = 0;
    for (unsigned m = waiting_lanes; m != 0; m &= m - 1)
      if (w.mask_site[__builtin_ctz(m)] == site) together |= 1u << __builtin_ctz(m);
    for (unsigned m = together; m != 0; m &= m - 1) {
      w.mask[__builtin_ctz(m)] = together;
      d.status[first + static_cast<unsigned>(__builtin_ctz(m))] = runnable;
    }
    waiting_lanes &= ~together;
  }
}

// Suspends the current thread until next has run and the thread is resumed in turn.
inline __attribute__((always_inline)) void suspend(block_state& b, unsigned thread, unsigned next) {
  block_state::detail& d = *b.impl;
  if (next == nobody) {
    // Every thread left waits for one that has exited or waits elsewhere: the block cannot meet.
    if (!b.failed) report_stuck(b);
    b.failed = true;
    d.status[thread] = running;
    throw block_abort{};
  }
  if (next != thread) {
    const uint3 me = threadIdx;
    d.from = block_state::detail::from_suspended;
    d.from_thread = thread;
    switch_to(b, next);
    threadIdx = me;
    b.current = thread;
  }
  d.status[thread] = running;
  if (b.failed) throw block_abort{};
}

// What a runner does once its thread has exited: returns true when it should start the next
// unstarted thread itself, false when the block is done.
bool after_exit(block_state& b, unsigned thread) {
  block_state::detail& d = *b.impl;
  d.status[thread] = exited;
  ++b.exited;
  if (!b.failed) settle_activemask(b, thread);
  if (b.failed) {
    b.exited += b.nthreads - b.next_unstarted;
    b.next_unstarted = b.nthreads;
  }
  settle_coalesced(b, thread / lanes_per_warp);
  return b.next_unstarted < b.nthreads;
}

unsigned next_after_exit(block_state& b, unsigned thread) {
  unsigned next = pick(b, thread + 1);
  if (next == nobody) {
    if (!b.failed) report_stuck(b);
    b.failed = true;
    next = pick(b, 0);
  }
  return next;
}

[[noreturn]] void run_fiber(block_state& b, int stack) {
  block_state::detail& d = *b.impl;
  for (;;) {
    const unsigned t = b.next_unstarted++;
    d.status[t] = running;
    d.stack_of[t] = static_cast<std::int16_t>(stack);
    b.current = t;
    threadIdx = thread_coordinates(t, b.shape);
    try {
      b.body(b.call, t);
    } catch (...) {
      b.failed = true;
    }
    if (after_exit(b, t)) continue;
    d.from = block_state::detail::from_dying;
    d.from_stack = stack;
    switch_to(b, b.exited == b.nthreads ? nobody : next_after_exit(b, t));
    __builtin_unreachable();
  }
}

void fiber_main(ctx::transfer_t from) {
  block_state& b = *static_cast<block_state*>(from.data);
#ifdef RAVUZAV_HOSTRT_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  arrived_from(*b.impl, from.fctx);
  run_fiber(b, b.impl->running_stack);
}

}  // namespace

void block_state::home_thread_exited(unsigned thread) {
  if (after_exit(*this, thread)) {
    impl->status[next_unstarted] = running;
    impl->stack_of[next_unstarted] = home_stack;
    return;
  }
  if (exited == nthreads) return;
  impl->from = detail::from_home;
  switch_to(*this, next_after_exit(*this, thread));
}

void block_state::thread_threw() {
  failed = true;
  if (!meeting) next_unstarted = nthreads;
}

namespace {
struct worker_state {
  block_state block;
  block_state::detail detail;
  worker_state() { block.impl = &detail; }
};

// A worker thread that ends hands its state (and its fibers' stacks) to the next one, so a
// runner that starts threads per launch does not map stacks per launch.
struct idle_workers {
  std::mutex lock;
  std::vector<std::unique_ptr<worker_state>> states;
};
idle_workers& idle() {
  static idle_workers* pool = new idle_workers;  // outlives every thread that returns to it
  return *pool;
}

struct worker_slot {
  std::unique_ptr<worker_state> state;
  ~worker_slot() {
    if (!state) return;
    std::lock_guard<std::mutex> guard(idle().lock);
    idle().states.push_back(std::move(state));
  }
};
thread_local worker_slot this_worker;
}  // namespace

block_state& worker_block() {
  if (!this_worker.state) {
    {
      std::lock_guard<std::mutex> guard(idle().lock);
      if (!idle().states.empty()) {
        this_worker.state = std::move(idle().states.back());
        idle().states.pop_back();
      }
    }
    if (this_worker.state)
      this_worker.state->detail.adopt_thread();
    else
      this_worker.state = std::make_unique<worker_state>();
  }
  return this_worker.state->block;
}

void set_block_work(block_state& b, thread_fn body, void* call, dim3 shape) {
  b.impl->use_stack_size(stack_bytes_setting.load(std::memory_order_relaxed));
  b.body = body;
  b.call = call;
  b.shape = shape;
  b.nthreads = shape.x * shape.y * shape.z;
}

void stop_kernel_thread() {
  block_state* bp = current_block;
  if (bp != nullptr && bp->meeting && bp->impl->running_stack != home_stack) {
    // A fiber: leave the block as a thread that exited, and the block fails.
    block_state& b = *bp;
    block_state::detail& d = *b.impl;
    const unsigned t = b.current;
    b.failed = true;
    after_exit(b, t);
    d.stacks[d.running_stack].dropped = true;
    d.from = block_state::detail::from_dying;
    d.from_stack = d.running_stack;
    switch_to(b, b.exited == b.nthreads ? nobody : next_after_exit(b, t));
    __builtin_unreachable();
  }
  if (bp != nullptr) {
    // The worker's own stack: every fiber of the block is dropped with it.
    block_state::detail& d = *bp->impl;
    d.free_stacks.clear();
    for (int i = 0; i < static_cast<int>(d.stacks.size()); ++i) {
#ifdef RAVUZAV_HOSTRT_ASAN
      __asan_unpoison_memory_region(d.stacks[i].base, d.stack_bytes);
#endif
      d.free_stacks.push_back(i);
    }
    d.running_stack = home_stack;
    bp->meeting = false;
    bp->failed = true;
    current_block = nullptr;
  }
  std::longjmp(*chunk_start(), 1);
}

std::size_t fiber_stack_size() {
  return stack_bytes_setting.load(std::memory_order_relaxed);
}

void set_fiber_stack_size(std::size_t bytes) {
  stack_bytes_setting.store(page_rounded(std::max(bytes, min_stack_bytes)));
}

unsigned block_barrier(int predicate) {
  block_state* bp = current_block;
  if (bp == nullptr) meeting_outside_block();
  block_state& b = *bp;
  block_state::detail& d = *b.impl;
  const unsigned t = b.current;
  if (!b.meeting) first_meeting(b, t);
  b.count += predicate != 0;
  d.status[t] = waiting;
  unsigned next;
  if (++b.arrived == b.nthreads) {
    b.barrier_result = b.count;
    b.count = 0;
    b.arrived = 0;
    std::memset(d.status, runnable, b.nthreads);
    next = 0;
  } else {
    settle_coalesced(b, t / lanes_per_warp);
    settle_activemask(b, t);
    next = pick(b, t + 1);
  }
  suspend(b, t, next);
  return b.barrier_result;
}

std::uint64_t warp_exchange(unsigned mask, std::uint64_t value, unsigned source, int predicate,
                            unsigned* ballot) {
  block_state* bp = current_block;
  if (bp == nullptr) meeting_outside_block();
  block_state& b = *bp;
  block_state::detail& d = *b.impl;
  const unsigned t = b.current;
  if (!b.meeting) first_meeting(b, t);
  const unsigned lane = t % lanes_per_warp;
  const unsigned first = t - lane;
  warp_meeting& w = d.warps[t / lanes_per_warp];
  const unsigned present = b.nthreads - first;
  const unsigned existing = present >= lanes_per_warp ? ~0u : (1u << present) - 1;
  const unsigned members = mask & existing;
  const unsigned bit = 1u << lane;
  // A lane outside its own mask cannot meet on a GPU either.
  if ((members & bit) == 0) {
    if (launch_info* l = running_launch())
      diagnose(*l,
               "thread [%u,%u,%u] of block [%u,%u,%u] called a warp function with mask 0x%08x, "
               "which leaves out its own lane %u (cudaErrorLaunchFailure)",
               threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z, mask,
               lane);
    b.failed = true;
    throw block_abort{};
  }
  w.group[lane] = members;
  w.value[lane] = value;
  w.source[lane] = source;
  if (predicate) w.predicates |= bit;
  w.arrived |= bit;
  d.status[t] = waiting;
  bool complete = (w.arrived & members) == members;
  for (unsigned m = members; complete && m != 0; m &= m - 1)
    complete = w.group[__builtin_ctz(m)] == members;
  unsigned next;
  if (complete) {
    const unsigned votes = w.predicates & members;
    for (unsigned m = members; m != 0; m &= m - 1) {
      const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
      const unsigned s = w.source[l];
      // Reading a lane that takes no part gives the reader's own value.
      w.result[l] = s < lanes_per_warp && ((members >> s) & 1u) ? w.value[s] : w.value[l];
      w.ballot[l] = votes;
      d.status[first + l] = runnable;
    }
    w.arrived &= ~members;
    w.predicates &= ~members;
    next = first + static_cast<unsigned>(__builtin_ctz(members));
  } else {
    settle_coalesced(b, t / lanes_per_warp);
    settle_activemask(b, t);
    next = pick(b, t + 1);
  }
  suspend(b, t, next);
  if (ballot != nullptr) *ballot = w.ballot[lane];
  return w.result[lane];
}

unsigned coalesce_lanes(const void* site) {
  block_state* bp = current_block;
  if (bp == nullptr) meeting_outside_block();
  block_state& b = *bp;
  block_state::detail& d = *b.impl;
  const unsigned t = b.current;
  if (!b.meeting) first_meeting(b, t);
  const unsigned lane = t % lanes_per_warp, warp = t / lanes_per_warp;
  coalesce_meeting& c = d.coalescing[warp];
  c.site[lane] = site;
  c.waiting |= 1u << lane;
  d.status[t] = waiting;
  settle_coalesced(b, warp);
  suspend(b, t, pick(b, t + 1));
  return c.group[lane];
}

// Out of line, so that the return address names the place in the kernel that asked.
__attribute__((noinline)) unsigned active_lanes() {
  const void* site = __builtin_return_address(0);
  block_state* bp = current_block;
  if (bp == nullptr) {
    const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned present = blockDim.x * blockDim.y * blockDim.z - (t - t % lanes_per_warp);
    return present >= lanes_per_warp ? ~0u : (1u << present) - 1;
  }
  block_state& b = *bp;
  block_state::detail& d = *b.impl;
  const unsigned t = b.current;
  if (!b.meeting) first_meeting(b, t);
  warp_meeting& w = d.warps[t / lanes_per_warp];
  w.mask_site[t % lanes_per_warp] = site;
  d.status[t] = at_activemask;
  settle_activemask(b, t);
  suspend(b, t, pick(b, t + 1));
  return w.mask[t % lanes_per_warp];
}

}  // namespace hostrt
}  // namespace ravuzav
