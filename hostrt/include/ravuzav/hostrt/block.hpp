#pragma once
// Blocks whose threads meet: barriers, fences and the scheduler behind them.
//
// A worker runs one block at a time, its threads one after the other on the worker's own stack,
// so a kernel that never meets pays nothing. The first thread to reach a barrier keeps that
// stack as its own and a pooled fiber carries on with the next thread; from then on each thread
// that arrives switches straight to the next thread of its block that can run.

#include <cstdint>

#include "ravuzav/hostrt/runtime.hpp"

namespace ravuzav {
namespace hostrt {

constexpr unsigned max_block_threads = 1024;
constexpr unsigned lanes_per_warp = 32;
constexpr unsigned max_block_warps = max_block_threads / lanes_per_warp;

// Thrown through a kernel whose block can no longer meet, so its frames unwind before the
// block's fibers return to the pool.
struct block_abort {};

using thread_fn = void (*)(void* call, unsigned thread);
struct block_state;

// What a thread's status byte holds where the barrier's inline path reads it.
constexpr std::uint8_t thread_running = 0, thread_waiting = 1, thread_runnable = 2;

// The switch to a suspended thread's context; keep receives the caller's once the one resumed
// stores it (see block.cpp). Returns where the caller was resumed from.
struct fiber_resumed {
  void* from;
  void* keep;
};
extern "C" fiber_resumed ravuzav_hostrt_barrier_jump(void* to, void* keep);

// The block running on this worker, or null outside a launch.
inline RAVUZAV_HOSTRT_TLS block_state* current_block = nullptr;

// The warp-level exchanges of one warp. Lanes may meet in groups (masks) that differ; a group
// completes once all its lanes have arrived naming the same group.
struct warp_meeting {
  unsigned arrived = 0;
  unsigned predicates = 0;
  unsigned group[lanes_per_warp];
  unsigned source[lanes_per_warp];
  unsigned ballot[lanes_per_warp];
  std::uint64_t value[lanes_per_warp];
  std::uint64_t result[lanes_per_warp];
  // Lanes at __activemask: where each called it, and the lanes found there with it.
  const void* mask_site[lanes_per_warp];
  unsigned mask[lanes_per_warp];
};

struct block_state {
  // The per-thread work of the launch, for threads that start on a fiber.
  thread_fn body = nullptr;
  void* call = nullptr;
  dim3 shape;
  unsigned nthreads = 0;

  unsigned next_unstarted = 0;
  unsigned current = 0;  // the thread running now
  bool meeting = false;  // some thread of this block has suspended
  bool failed = false;

  unsigned exited = 0;
  unsigned arrived = 0;  // at the block barrier
  unsigned count = 0;    // predicates true at the block barrier
  unsigned barrier_result = 0;
  // Lanes waiting at __activemask or coalesced_threads(), which other lanes' arrivals may settle.
  unsigned settling = 0;

  // Each thread's suspended context and status, kept in block.cpp.
  void** contexts = nullptr;
  std::uint8_t* statuses = nullptr;

  // Filled in block.cpp: fibers, contexts and per-thread states.
  struct detail;
  detail* impl = nullptr;

  void begin_block() {
    next_unstarted = 0;
    meeting = false;
    failed = false;
    exited = 0;
    arrived = 0;
    count = 0;
  }

  // Bookkeeping after a thread that started on the worker's stack returns; only called once
  // the block is meeting. Returns when the worker's stack should start the next thread or the
  // block is done.
  void home_thread_exited(unsigned thread);
  // A kernel threw: the block fails and its other threads are unwound.
  void thread_threw();
};

// The state of this worker, created on first use.
block_state& worker_block();
// Sets what fibers of this worker run for the next blocks.
void set_block_work(block_state& b, thread_fn body, void* call, dim3 shape);

// Meetings; each returns after every thread of the block (or the warp's lanes in mask) arrived.
unsigned block_barrier_out_of_line(int predicate);
[[noreturn]] void block_barrier_failed();

// The common crossing inline: the next thread waits at this barrier too and this thread is not
// the last to arrive, so nothing settles and the next thread is the one to resume. Everything
// else (the first meeting, the last arrival, a failed block, lanes at warp functions) goes out
// of line.
inline unsigned block_barrier(int predicate) {
  block_state* const bp = current_block;
  if (bp != nullptr) {
    block_state& b = *bp;
    const unsigned t = b.current, next = t + 1;
    if ((b.meeting & !b.failed) && b.settling == 0 && next < b.next_unstarted &&
        b.arrived + 1 < b.nthreads && b.statuses[next] == thread_runnable) {
      b.count += predicate != 0;
      ++b.arrived;
      b.statuses[t] = thread_waiting;
      const uint3 me = threadIdx;
      b.current = next;
      const fiber_resumed back = ravuzav_hostrt_barrier_jump(b.contexts[next], &b.contexts[t]);
      *static_cast<void**>(back.keep) = back.from;
      threadIdx = me;
      b.current = t;
      b.statuses[t] = thread_running;
      if (b.failed) block_barrier_failed();
      return b.barrier_result;
    }
  }
  return block_barrier_out_of_line(predicate);
}
std::uint64_t warp_exchange(unsigned mask, std::uint64_t value, unsigned source, int predicate,
                            unsigned* ballot);
// The lanes of the caller's warp that reach __activemask at the same place in the kernel
// (told by the call's return address) while no other lane of the warp can still come.
unsigned active_lanes();
// The lanes of the caller's warp that reach the same call site (site) while the warp's other
// lanes wait elsewhere or have exited: the threads a GPU runs converged there.
unsigned coalesce_lanes(const void* site);
// The caller sleeps until another thread of its block calls block_wake(what); callers check
// what they wait for again on return. A block where no thread can still run fails.
void block_wait_on(const void* what);
void block_wake(const void* what);
// The caller stays ready to run and lets the block's other threads go first; false, at once,
// when none can run but threads that yield too.
bool block_yield();
// A meeting of the block's threads [first, first + count) only.
void range_barrier(unsigned first, unsigned count);
// Code outside any block reached a barrier or warp function.
[[noreturn]] void meeting_outside_block();

// ThreadSanitizer does not model fences, so under it a fence is a read-modify-write of one
// word every fence shares: ordered the same way, and visible to it.
#if defined(__SANITIZE_THREAD__)
inline int fence_word = 0;
inline void device_fence() {
  __atomic_fetch_add(&fence_word, 0, __ATOMIC_SEQ_CST);
}
#else
inline void device_fence() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#endif

inline uint3 thread_coordinates(unsigned t, dim3 shape) {
  return uint3{t % shape.x, (t / shape.x) % shape.y, t / (shape.x * shape.y)};
}

}  // namespace hostrt
}  // namespace ravuzav

inline void __syncthreads() {
  ravuzav::hostrt::block_barrier(1);
}
inline int __syncthreads_count(int predicate) {
  return static_cast<int>(ravuzav::hostrt::block_barrier(predicate));
}
inline int __syncthreads_and(int predicate) {
  return ravuzav::hostrt::block_barrier(predicate) ==
         static_cast<unsigned>(blockDim.x * blockDim.y * blockDim.z);
}
inline int __syncthreads_or(int predicate) {
  return ravuzav::hostrt::block_barrier(predicate) != 0;
}

// All threads of a block run on one worker, so the block needs only the compiler held back;
// other blocks may run on other cores at the same time.
inline void __threadfence_block() {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
inline void __threadfence() {
  ravuzav::hostrt::device_fence();
}
inline void __threadfence_system() {
  ravuzav::hostrt::device_fence();
}
