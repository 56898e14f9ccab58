#pragma once
// cuda::barrier of thread-block scope and the memcpy_async that signals it. The threads of a
// block are fibers of one worker, so the barrier's state needs no atomics; a thread that waits
// sleeps in the block's scheduler until the phase it arrived in completes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "ravuzav/hostrt/block.hpp"
#include "ravuzav/hostrt/cooperative_groups.hpp"

namespace cuda {

// Which threads an object synchronises; on the host backend barriers and pipelines take the
// block's only.
enum thread_scope {
  thread_scope_system = 0,
  thread_scope_device = 1,
  thread_scope_block = 2,
  thread_scope_thread = 3,
};

// A copy size that promises both pointers and the size are multiples of Align.
template <::std::size_t Align>
struct aligned_size_t {
  static_assert(Align != 0 && (Align & (Align - 1)) == 0, "aligned_size_t takes a power of two");
  static constexpr ::std::size_t align = Align;
  ::std::size_t value;
  explicit constexpr aligned_size_t(::std::size_t size) : value(size) {}
  constexpr operator ::std::size_t() const { return value; }
};

// Copies here are made when issued, so no barrier or pipeline is left owing one.
enum class async_contract_fulfillment { none, async };

namespace details {

struct empty_completion {
  void operator()() noexcept {}
};

template <thread_scope Scope>
constexpr bool block_scope = Scope == thread_scope_block;

// The copy of one member of a group of members: the bytes are shared among them by rank.
inline void copy_share(unsigned long long rank, unsigned long long members, void* dst,
                       const void* src, ::std::size_t bytes) {
  const ::std::size_t share = (bytes + members - 1) / members;
  const ::std::size_t first = ::std::min(bytes, share * static_cast<::std::size_t>(rank));
  const ::std::size_t last = ::std::min(bytes, first + share);
  if (last > first)
    ::std::memcpy(static_cast<unsigned char*>(dst) + first,
                  static_cast<const unsigned char*>(src) + first, last - first);
}

[[noreturn]] inline void refuse(const char* what) {
  ravuzav::hostrt::refuse_group(what);
}

}  // namespace details

// A split barrier: arrivals count down the phase's expected number, the last one runs the
// completion function and opens the next phase.
template <thread_scope Scope, class CompletionFunction = details::empty_completion>
class barrier {
  static_assert(details::block_scope<Scope>,
                "cuda::barrier of a scope other than thread_scope_block is not supported on the "
                "host backend");

 public:
  // The phase an arrival belongs to; waiting on it returns once that phase has completed.
  class arrival_token {
   public:
    arrival_token() = default;

   private:
    explicit arrival_token(unsigned phase) : phase_(phase) {}
    unsigned phase_ = 0;
    friend class barrier;
  };

  // Trivial, as CUDA needs of a __shared__ variable: init gives it its state.
  barrier() = default;
  barrier(const barrier&) = delete;
  barrier& operator=(const barrier&) = delete;
  barrier(::std::ptrdiff_t expected, CompletionFunction completion = CompletionFunction()) {
    start(expected, completion);
  }

  // What init does; init is a function of the namespace, so that cuda::init finds it too.
  void start(::std::ptrdiff_t expected, CompletionFunction& completion) {
    if (expected < 0) details::refuse("cuda::barrier with a negative expected count");
    expected_ = expected;
    pending_ = expected;
    phase_ = 0;
    new (&completion_) CompletionFunction(::std::move(completion));
  }

  static constexpr ::std::ptrdiff_t max() noexcept {
    return ::std::numeric_limits<::std::int32_t>::max();
  }

  [[nodiscard]] arrival_token arrive(::std::ptrdiff_t update = 1) {
    const unsigned phase = phase_;
    if (update <= 0 || update > pending_)
      details::refuse("arriving at a cuda::barrier more often than its phase expects");
    pending_ -= update;
    if (pending_ == 0) complete();
    return arrival_token(phase);
  }

  void wait(arrival_token&& token) const { wait_for_phase(token.phase_ + 1); }

  void arrive_and_wait() { wait(arrive()); }

  // Counts as an arrival now and leaves the expected count of every later phase one smaller.
  void arrive_and_drop() {
    if (expected_ <= 0)
      details::refuse("cuda::barrier::arrive_and_drop on a barrier that expects no arrivals");
    --expected_;
    (void)arrive();
  }

  // Returns once phase p has begun (phases count completions since init).
  void wait_for_phase(unsigned p) const {
    while (static_cast<int>(phase_ - p) < 0)
      ravuzav::hostrt::block_wait_on(this);
  }
  // As wait_for_phase, but false once deadline has passed with phase p not begun. Only the
  // block's own threads can complete a phase: when none of them can run, the wait never ends
  // and the block fails as at any meeting it cannot make.
  template <class Clock, class Duration>
  bool wait_for_phase_until(unsigned p,
                            const ::std::chrono::time_point<Clock, Duration>& deadline) const {
    while (static_cast<int>(phase_ - p) < 0) {
      if (Clock::now() >= deadline) return false;
      if (!ravuzav::hostrt::block_yield()) ravuzav::hostrt::block_wait_on(this);
    }
    return true;
  }
  unsigned completed_phases() const { return phase_; }
  // One member less from the next phase on, and from the phase now open too unless the
  // member already arrived in it.
  void leave(bool arrived_in_open_phase) {
    --expected_;
    if (!arrived_in_open_phase && --pending_ == 0) complete();
  }

 private:
  void complete() {
    completion_();
    pending_ = expected_;
    ++phase_;
    ravuzav::hostrt::block_wake(this);
  }

  ::std::ptrdiff_t expected_;
  ::std::ptrdiff_t pending_;
  unsigned phase_;
  CompletionFunction completion_;
};

template <thread_scope Scope, class CompletionFunction>
void init(barrier<Scope, CompletionFunction>* bar, ::std::ptrdiff_t expected,
          CompletionFunction completion = CompletionFunction()) {
  bar->start(expected, completion);
}

}  // namespace cuda

namespace ravuzav {
namespace hostrt {
// A copy whose pointers or size break the alignment its size promised: the launch fails as a
// GPU's misaligned access fails it, with a line saying so.
[[noreturn]] void misaligned_copy(const void* dst, const void* src, std::size_t bytes,
                                  std::size_t align);
}  // namespace hostrt
}  // namespace ravuzav

namespace cuda {

namespace details {
template <class Size>
::std::size_t byte_count(const void*, const void*, const Size& size) {
  return static_cast<::std::size_t>(size);
}
template <::std::size_t Align>
::std::size_t byte_count(const void* dst, const void* src, const aligned_size_t<Align>& size) {
  const auto at = [](const void* p) { return reinterpret_cast<::std::uintptr_t>(p); };
  if (((at(dst) | at(src) | size.value) & (Align - 1)) != 0)
    ravuzav::hostrt::misaligned_copy(dst, src, size.value, Align);
  return size.value;
}
}  // namespace details

// The calling thread's copy, complete before the barrier's phase can.
template <class Size, thread_scope Scope, class Completion>
async_contract_fulfillment memcpy_async(void* dst, const void* src, Size size,
                                        barrier<Scope, Completion>&) {
  const ::std::size_t bytes = details::byte_count(dst, src, size);
  if (bytes != 0) ::std::memcpy(dst, src, bytes);
  return async_contract_fulfillment::none;
}

// A group's copy, every member calling it with the same arguments; each makes its share.
template <class Group, class Size, thread_scope Scope, class Completion>
async_contract_fulfillment memcpy_async(const Group& group, void* dst, const void* src, Size size,
                                        barrier<Scope, Completion>&) {
  details::copy_share(group.thread_rank(), group.num_threads(), dst, src,
                      details::byte_count(dst, src, size));
  return async_contract_fulfillment::none;
}

}  // namespace cuda
