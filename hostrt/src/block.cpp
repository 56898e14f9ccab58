// Blocks that meet: the threads of a block as fibers of one worker.
//
// Threads of a block are always resumed in index order, starting after the one that suspends,
// so every block meets in the same order on any worker and its results depend only on its
// indices. A thread that arrives switches straight to the next one that can run: one jump per
// thread per barrier, and nothing else on that path.

#include <sys/mman.h>
#include <pthread.h>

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

#include "context_switch.hpp"
#include "faults.hpp"
#include "ravuzav/hostrt/block.hpp"
#include "ravuzav/hostrt/float_controls.hpp"
#include "sanitizers.hpp"

#ifdef RAVUZAV_HOSTRT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef RAVUZAV_HOSTRT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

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

// at_object: waiting for another thread to wake what it waits on (block_wait_on).
enum thread_status : std::uint8_t { running, waiting, runnable, exited, at_activemask, at_object };
static_assert(running == thread_running && waiting == thread_waiting && runnable == thread_runnable,
              "the inline barrier reads the same statuses");
static_assert(sizeof(fiber::context) == sizeof(void*),
              "the inline barrier keeps contexts as void*");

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
  bool dropped = false;             // left with its frames in place (a thread stopped for good)
  fiber::context parked = nullptr;  // a fiber whose threads all ended, ready for the next
};

}  // namespace

struct block_state::detail {
  fiber::context context[max_block_threads];
  std::int16_t stack_of[max_block_threads];
  thread_status status[max_block_threads];
  warp_meeting warps[max_block_warps];
  coalesce_meeting coalescing[max_block_warps];
  const void* waits_on[max_block_threads];
  // Meetings of a run of threads (a tile wider than a warp), by the run's first thread.
  unsigned range_arrived[max_block_threads];
  unsigned range_round[max_block_threads];
  bool ranges_used = false;

  std::vector<fiber_stack> stacks;
  std::vector<int> free_stacks;
  // Stacks whose fibers wait, parked in run_fiber, to start a thread of a later block: the
  // start of a thread then costs one switch and no new fiber.
  std::vector<int> ready_stacks;
  std::vector<char*> groups;  // each stacks_per_group stacks of stack_bytes, a guard below each
  std::size_t stack_bytes = 0;
  int running_stack = home_stack;
  fiber::context home_context = nullptr;
  const void* home_bottom = nullptr;
  std::size_t home_size = 0;
  void* home_fiber = nullptr;

  // Where a fiber that ends is kept by whoever it switches to: never resumed.
  fiber::context dropped_context = nullptr;

  // The coordinates of thread coordinates_index of a block of coordinates_shape: threads start
  // in index order, so the next one's are a step on, not three divisions.
  uint3 coordinates{};
  unsigned coordinates_index = nobody;
  dim3 coordinates_shape{0, 0, 0};

  detail() { adopt_thread(); }

  uint3 coordinates_of(unsigned t, dim3 shape) {
    if (t != coordinates_index || shape.x != coordinates_shape.x ||
        shape.y != coordinates_shape.y || shape.z != coordinates_shape.z) {
      coordinates = thread_coordinates(t, shape);
      coordinates_shape = shape;
    }
    const uint3 c = coordinates;
    if (++coordinates.x == shape.x) {
      coordinates.x = 0;
      if (++coordinates.y == shape.y) {
        coordinates.y = 0;
        ++coordinates.z;
      }
    }
    coordinates_index = t + 1;
    return c;
  }

  // The stack and fiber of the thread that now owns this state. Parked fibers may keep the
  // addresses of the last owner's thread-local variables, so their stacks start afresh.
  void adopt_thread() {
    forget_parked();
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

  void forget_parked() {
    free_stacks.insert(free_stacks.end(), ready_stacks.begin(), ready_stacks.end());
    ready_stacks.clear();
  }

  // Only between blocks, when no fiber but a parked one holds a stack.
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
    ready_stacks.clear();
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

void fiber_main(fiber::transfer from);

// Every switch hands over where the one resumed keeps the context it was switched from: a
// suspended thread's slot, a parked fiber's, the waiting worker's, or one never read for a
// fiber that ends.
inline void keep_jumper(const fiber::transfer& back) {
  *static_cast<fiber::context*>(back.data) = back.fctx;
}

// Switches to thread next (or a fresh fiber for the next unstarted thread, or the waiting
// worker when next is nobody); the caller's context goes to keep once the switch is made. A
// fiber that ends passes its stack as dying_stack and never returns.
inline __attribute__((always_inline)) void switch_to(block_state& b, unsigned next,
                                                     fiber::context* keep,
                                                     int dying_stack = home_stack) {
  block_state::detail& d = *b.impl;
  fiber::context target;
  int target_stack;
  if (next == nobody) {
    target = d.home_context;
    target_stack = home_stack;
  } else if (next == start_new && !d.ready_stacks.empty()) {
    target_stack = d.ready_stacks.back();
    d.ready_stacks.pop_back();
    target = d.stacks[target_stack].parked;
  } else if (next == start_new) {
    target_stack = d.take_stack();
    // Stack tops a page apart would share one set of the L1 cache; staggered by cache lines,
    // the suspended threads of a block spread over all of them.
    const std::size_t stagger = (static_cast<std::size_t>(target_stack) % 64) * 64;
    target = fiber::make_context(d.stacks[target_stack].base + d.stack_bytes - stagger,
                                 d.stack_bytes - stagger, &fiber_main);
  } else {
    target = d.context[next];
    target_stack = d.stack_of[next];
  }
  const bool dying = dying_stack != home_stack;
  // Taken for good once the switch is made; no other fiber runs until then.
  if (dying) d.free_stacks.push_back(dying_stack);
#ifdef RAVUZAV_HOSTRT_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(dying ? nullptr : &fake_stack, d.bottom_of(target_stack),
                                 d.size_of(target_stack));
#endif
#ifdef RAVUZAV_HOSTRT_TSAN
  __tsan_switch_to_fiber(d.tsan_fiber_of(target_stack), 0);
#endif
  d.running_stack = target_stack;
  const fiber::transfer back = fiber::jump(target, keep);
#ifdef RAVUZAV_HOSTRT_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  keep_jumper(back);
}

// The next thread to run after a thread left the processor, scanning in index order from start
// with the unstarted threads in their place; nobody when none can run. A failed block resumes
// its suspended threads only, so they unwind.
unsigned pick(const block_state& b, unsigned start) {
  const block_state::detail& d = *b.impl;
  const unsigned started = b.next_unstarted;
  if (b.failed) {
    for (unsigned i = 0; i < started; ++i)
      if (d.status[i] == waiting || d.status[i] == runnable || d.status[i] == at_activemask ||
          d.status[i] == at_object)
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
  // barrier, warp, exited, tile or cuda::barrier
  unsigned count[4] = {}, first[4] = {nobody, nobody, nobody, nobody};
  for (unsigned i = 0; i < b.next_unstarted; ++i) {
    int k;
    if (d.status[i] == exited)
      k = 2;
    else if (d.status[i] == at_object)
      k = 3;
    else if (d.status[i] == waiting)
      k = (d.warps[i / lanes_per_warp].arrived >> (i % lanes_per_warp)) & 1u ? 1 : 0;
    else
      continue;
    ++count[k];
    if (first[k] == nobody) first[k] = i;
  }
  const auto shown = [](unsigned t) { return t == nobody ? -1 : static_cast<int>(t); };
  char objects[160] = "";
  if (count[3] != 0)
    std::snprintf(objects, sizeof objects,
                  " %u at a tile's sync, a cuda::barrier or a cuda::pipeline (first %d),", count[3],
                  shown(first[3]));
  diagnose(*l,
           "block [%u,%u,%u] cannot meet: %u threads wait at a block barrier (first %d), %u in a "
           "warp function (first %d),%s %u have exited (first %d); every thread of the block must "
           "reach the same barrier (cudaErrorLaunchFailure)",
           blockIdx.x, blockIdx.y, blockIdx.z, count[0], shown(first[0]), count[1], shown(first[1]),
           objects, count[2], shown(first[2]));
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
  b.settling = 0;
  if (d.ranges_used) {
    std::memset(d.range_arrived, 0, sizeof d.range_arrived);
    d.ranges_used = false;
  }
  d.stack_of[thread] = home_stack;
  b.exited = thread;
}

// Lanes of the warp from first that wait (bits of waiting) go on in groups, one for each call
// site they wait at; each learns its group in group_of.
void release_by_site(block_state& b, unsigned first, unsigned waiting, const void* const* site_of,
                     unsigned* group_of) {
  if (waiting == 0) return;
  block_state::detail& d = *b.impl;
  b.settling -= static_cast<unsigned>(__builtin_popcount(waiting));
  while (waiting != 0) {
    const void* site = site_of[__builtin_ctz(waiting)];
    unsigned group = 0;
    for (unsigned m = waiting; m != 0; m &= m - 1)
      if (site_of[__builtin_ctz(m)] == site) group |= 1u << __builtin_ctz(m);
    for (unsigned m = group; m != 0; m &= m - 1) {
      group_of[__builtin_ctz(m)] = group;
      d.status[first + static_cast<unsigned>(__builtin_ctz(m))] = runnable;
    }
    waiting &= ~group;
  }
}

// Once no lane of the warp can run on to a call site, the lanes waiting at each site are the
// threads a GPU would have found converged there; each such group goes on together.
__attribute__((noinline)) void settle_coalesced_lanes(block_state& b, unsigned warp) {
  block_state::detail& d = *b.impl;
  coalesce_meeting& c = d.coalescing[warp];
  if (c.waiting == 0) return;
  const unsigned first = warp * lanes_per_warp;
  for (unsigned l = 0; l < lanes_per_warp && first + l < b.nthreads; ++l) {
    if ((c.waiting >> l) & 1u) continue;
    const unsigned t = first + l;
    if (t >= b.next_unstarted || d.status[t] == running || d.status[t] == runnable) return;
  }
  release_by_site(b, first, c.waiting, c.site, c.group);
  c.waiting = 0;
}

// Lanes waiting at __activemask learn who is with them once no lane of their warp can still
// come (every other one has exited or waits at a meeting): those that called it from the same
// place. Called whenever a lane of the warp stops running.
__attribute__((noinline)) void settle_activemask_lanes(block_state& b, unsigned thread) {
  block_state::detail& d = *b.impl;
  const unsigned first = thread - thread % lanes_per_warp;
  const unsigned end = first + lanes_per_warp < b.nthreads ? first + lanes_per_warp : b.nthreads;
  if (end > b.next_unstarted) return;
  // At a barrier the next lane is most often the one that can still come.
  if (thread + 1 < end && (d.status[thread + 1] == running || d.status[thread + 1] == runnable))
    return;
  unsigned waiting_lanes = 0;
  for (unsigned t = first; t < end; ++t) {
    if (d.status[t] == running || d.status[t] == runnable) return;
    if (d.status[t] == at_activemask) waiting_lanes |= 1u << (t - first);
  }
  warp_meeting& w = d.warps[first / lanes_per_warp];
  release_by_site(b, first, waiting_lanes, w.mask_site, w.mask);
}

// With no lane waiting at either, nothing can settle.
inline void settle_coalesced(block_state& b, unsigned warp) {
  if (b.settling != 0) settle_coalesced_lanes(b, warp);
}
inline void settle_activemask(block_state& b, unsigned thread) {
  if (b.settling != 0) settle_activemask_lanes(b, thread);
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
    switch_to(b, next, &d.context[thread]);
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
    threadIdx = d.coordinates_of(t, b.shape);
#ifndef RAVUZAV_HOSTRT_OWN_SWITCH
    // Boost.Context gives each fiber its own control words, kept while it is parked: a thread
    // starting on one would otherwise compute in what a thread of an earlier block set.
    use_default_float_controls();
#endif
    try {
      b.body(b.call, t);
    } catch (...) {
      b.failed = true;
    }
    if (after_exit(b, t)) continue;
    // Parked here until a thread, of this block or a later one, needs a fiber.
    const unsigned next = b.exited == b.nthreads ? nobody : next_after_exit(b, t);
    d.ready_stacks.push_back(stack);
    switch_to(b, next, &d.stacks[stack].parked);
  }
}

void fiber_main(fiber::transfer from) {
  block_state& b = *current_block;
#ifdef RAVUZAV_HOSTRT_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  keep_jumper(from);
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
  switch_to(*this, next_after_exit(*this, thread), &impl->home_context);
}

void block_state::thread_threw() {
  failed = true;
  if (!meeting) next_unstarted = nthreads;
}

namespace {
struct worker_state {
  block_state block;
  block_state::detail detail;
  worker_state() {
    block.impl = &detail;
    block.contexts = detail.context;
    block.statuses = reinterpret_cast<std::uint8_t*>(detail.status);
  }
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
  // The inline barrier leaves running_stack behind; the running thread's own entry is current.
  if (bp != nullptr && bp->meeting && bp->impl->stack_of[bp->current] != home_stack) {
    // A fiber: leave the block as a thread that exited, and the block fails.
    block_state& b = *bp;
    block_state::detail& d = *b.impl;
    const unsigned t = b.current;
    b.failed = true;
    after_exit(b, t);
    const int stack = d.stack_of[t];
    d.stacks[stack].dropped = true;
    switch_to(b, b.exited == b.nthreads ? nobody : next_after_exit(b, t), &d.dropped_context,
              stack);
    __builtin_unreachable();
  }
  if (bp != nullptr) {
    // The worker's own stack: every fiber of the block is dropped with it.
    block_state::detail& d = *bp->impl;
    d.free_stacks.clear();
    d.ready_stacks.clear();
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

namespace {
// The block of the thread that calls a meeting, meeting from now on.
inline block_state& enter_meeting() {
  block_state* bp = current_block;
  if (bp == nullptr) meeting_outside_block();
  if (!bp->meeting) first_meeting(*bp, bp->current);
  return *bp;
}
}  // namespace

#if !defined(RAVUZAV_HOSTRT_OWN_SWITCH) || defined(RAVUZAV_HOSTRT_ASAN) || \
    defined(RAVUZAV_HOSTRT_TSAN)
// Where the switch is no bare jump, the inline barrier's goes through the same steps as
// switch_to; the thread to resume is already current.
extern "C" fiber_resumed ravuzav_hostrt_barrier_jump(void* to, void* keep) {
  block_state& b = *current_block;
  block_state::detail& d = *b.impl;
  const int target_stack = d.stack_of[b.current];
#ifdef RAVUZAV_HOSTRT_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, d.bottom_of(target_stack), d.size_of(target_stack));
#endif
#ifdef RAVUZAV_HOSTRT_TSAN
  __tsan_switch_to_fiber(d.tsan_fiber_of(target_stack), 0);
#endif
  d.running_stack = target_stack;
  const fiber::transfer back = fiber::jump(static_cast<fiber::context>(to), keep);
#ifdef RAVUZAV_HOSTRT_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  return fiber_resumed{back.fctx, back.data};
}
#endif

void block_barrier_failed() {
  throw block_abort{};
}

unsigned block_barrier_out_of_line(int predicate) {
  block_state& b = enter_meeting();
  block_state::detail& d = *b.impl;
  const unsigned t = b.current;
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
  block_state& b = enter_meeting();
  block_state::detail& d = *b.impl;
  const unsigned t = b.current;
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

void block_wait_on(const void* what) {
  block_state& b = enter_meeting();
  block_state::detail& d = *b.impl;
  const unsigned t = b.current;
  d.waits_on[t] = what;
  d.status[t] = at_object;
  settle_coalesced(b, t / lanes_per_warp);
  settle_activemask(b, t);
  suspend(b, t, pick(b, t + 1));
}

// What a yielding thread's waits_on holds: it is runnable, but runs on only to look again.
const char yield_mark = 0;

bool block_yield() {
  block_state& b = enter_meeting();
  block_state::detail& d = *b.impl;
  const unsigned t = b.current;
  const unsigned started = b.next_unstarted;
  unsigned next = nobody;
  for (unsigned k = 1; k < started && next == nobody; ++k) {
    const unsigned i = (t + k) % started;
    if (d.status[i] == runnable && d.waits_on[i] != &yield_mark) next = i;
  }
  if (next == nobody && started < b.nthreads) next = start_new;
  if (next == nobody) return false;
  d.status[t] = runnable;
  d.waits_on[t] = &yield_mark;
  // Cleared on the way out of a block that failed too: the slot serves the next block.
  struct unmark {
    const void*& slot;
    ~unmark() { slot = nullptr; }
  } mark{d.waits_on[t]};
  suspend(b, t, next);
  return true;
}

void block_wake(const void* what) {
  block_state* bp = current_block;
  // Before the first suspension nobody can be waiting.
  if (bp == nullptr || !bp->meeting) return;
  block_state::detail& d = *bp->impl;
  for (unsigned i = 0; i < bp->next_unstarted; ++i)
    if (d.status[i] == at_object && d.waits_on[i] == what) d.status[i] = runnable;
}

void range_barrier(unsigned first, unsigned count) {
  block_state* bp = current_block;
  if (bp == nullptr) meeting_outside_block();
  block_state& b = *bp;
  if (first == 0 && count >= b.nthreads) {
    block_barrier(1);
    return;
  }
  enter_meeting();
  block_state::detail& d = *b.impl;
  d.ranges_used = true;
  if (++d.range_arrived[first] == count) {
    d.range_arrived[first] = 0;
    ++d.range_round[first];
    block_wake(&d.range_round[first]);
    return;
  }
  const unsigned round = d.range_round[first];
  while (d.range_round[first] == round)
    block_wait_on(&d.range_round[first]);
}

unsigned coalesce_lanes(const void* site) {
  block_state& b = enter_meeting();
  block_state::detail& d = *b.impl;
  const unsigned t = b.current;
  const unsigned lane = t % lanes_per_warp, warp = t / lanes_per_warp;
  coalesce_meeting& c = d.coalescing[warp];
  c.site[lane] = site;
  c.waiting |= 1u << lane;
  ++b.settling;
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
  block_state& b = enter_meeting();
  block_state::detail& d = *b.impl;
  const unsigned t = b.current;
  warp_meeting& w = d.warps[t / lanes_per_warp];
  w.mask_site[t % lanes_per_warp] = site;
  d.status[t] = at_activemask;
  ++b.settling;
  settle_activemask(b, t);
  suspend(b, t, pick(b, t + 1));
  return w.mask[t % lanes_per_warp];
}

}  // namespace hostrt
}  // namespace ravuzav
