#pragma once
// cuda::pipeline: of one thread, and of a block's group through a shared state of stages. A
// stage is a pair of block barriers, one its producers arrive at when they commit it and one
// its consumers arrive at when they release it; copies are made when issued, so a stage is
// ready once every producer has committed it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ravuzav/hostrt/cuda_barrier.hpp"

namespace cuda {

// What a member of a partitioned pipeline does: fill stages or use them.
enum class pipeline_role { producer, consumer };

template <thread_scope Scope>
class pipeline;

namespace details {
struct pipeline_access;
}

// The stages a block's pipeline cycles through, in shared memory, set up by make_pipeline.
template <thread_scope Scope, ::std::uint8_t StagesCount>
class pipeline_shared_state {
  static_assert(details::block_scope<Scope>,
                "cuda::pipeline_shared_state of a scope other than thread_scope_block is not "
                "supported on the host backend");
  static_assert(StagesCount >= 1, "a pipeline has at least one stage");

 public:
  // Trivial, as CUDA needs of a __shared__ variable: make_pipeline gives it its state.
  pipeline_shared_state() = default;
  pipeline_shared_state(const pipeline_shared_state&) = delete;
  pipeline_shared_state& operator=(const pipeline_shared_state&) = delete;

  barrier<thread_scope_block> produced_[StagesCount];
  barrier<thread_scope_block> consumed_[StagesCount];
  unsigned producers_;
  unsigned members_;
};

// A thread's own pipeline: its copies are complete when issued, so every stage it commits is
// ready at once and waiting has nothing to wait for.
template <>
class pipeline<thread_scope_thread> {
 public:
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;
  pipeline(pipeline&&) = default;

  void producer_acquire() {}
  void producer_commit() {}
  void consumer_wait() {}
  template <class Rep, class Period>
  bool consumer_wait_for(const ::std::chrono::duration<Rep, Period>&) {
    return true;
  }
  template <class Clock, class Duration>
  bool consumer_wait_until(const ::std::chrono::time_point<Clock, Duration>&) {
    return true;
  }
  void consumer_release() {}
  bool quit() { return true; }

 private:
  pipeline() = default;
  friend pipeline<thread_scope_thread> make_pipeline();
};

inline pipeline<thread_scope_thread> make_pipeline() {
  return pipeline<thread_scope_thread>();
}

// Waits for all but the Prior most recent committed stages: with copies made when issued,
// they are all complete.
template <::std::uint8_t Prior>
void pipeline_consumer_wait_prior(pipeline<thread_scope_thread>&) {}

// Commits the thread's stage and binds its copies to the barrier's phase, which then cannot
// complete before they do; made when issued, they are complete already. It is no arrival.
template <thread_scope Scope, class Completion>
void pipeline_producer_commit(pipeline<thread_scope_thread>& pipe, barrier<Scope, Completion>&) {
  pipe.producer_commit();
}

// One member's view of a block's pipeline: the stage it acquires next (head) and the one it
// waits for next (tail), as counts of stages since the pipeline was made.
template <>
class pipeline<thread_scope_block> {
 public:
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;
  pipeline(pipeline&& other) = default;

  // The stage at the head is free once every consumer released its previous use.
  void producer_acquire() {
    if (!producer_) details::refuse("cuda::pipeline::producer_acquire by a consumer");
    consumed_[head_ % stages_].wait_for_phase(head_ / stages_);
  }
  void producer_commit() {
    if (!producer_) details::refuse("cuda::pipeline::producer_commit by a consumer");
    (void)produced_[head_ % stages_].arrive();
    ++head_;
  }
  void consumer_wait() {
    if (!consumer_) details::refuse("cuda::pipeline::consumer_wait by a producer");
    produced_[tail_ % stages_].wait_for_phase(tail_ / stages_ + 1);
  }
  // True once the stage is ready, false when the time runs out first.
  template <class Rep, class Period>
  bool consumer_wait_for(const ::std::chrono::duration<Rep, Period>& timeout) {
    // Past a year the deadline could overflow the clock: that is no time limit.
    if (::std::chrono::duration<double>(timeout).count() > 3.2e7) {
      consumer_wait();
      return true;
    }
    return consumer_wait_until(::std::chrono::steady_clock::now() +
                               ::std::chrono::duration_cast<::std::chrono::nanoseconds>(timeout));
  }
  template <class Clock, class Duration>
  bool consumer_wait_until(const ::std::chrono::time_point<Clock, Duration>& deadline) {
    if (!consumer_) details::refuse("cuda::pipeline::consumer_wait_until by a producer");
    return produced_[tail_ % stages_].wait_for_phase_until(tail_ / stages_ + 1, deadline);
  }
  void consumer_release() {
    if (!consumer_) details::refuse("cuda::pipeline::consumer_release by a producer");
    (void)consumed_[tail_ % stages_].arrive();
    ++tail_;
  }

  // Leaves the pipeline: later phases of every stage expect this member no more, and the
  // phases now open stop waiting for it where it has not arrived. True for the last to quit.
  bool quit() {
    if (quit_) return false;
    quit_ = true;
    for (unsigned s = 0; s < stages_; ++s) {
      if (producer_) leave(produced_[s], uses_of(head_, s));
      if (consumer_) leave(consumed_[s], uses_of(tail_, s));
    }
    return --*members_ == 0;
  }

 private:
  pipeline(barrier<thread_scope_block>* produced, barrier<thread_scope_block>* consumed,
           unsigned stages, unsigned* members, bool producer, bool consumer)
      : produced_(produced),
        consumed_(consumed),
        members_(members),
        stages_(stages),
        producer_(producer),
        consumer_(consumer) {}

  // How many times stage s was used by the first n uses of the pipeline's stages.
  unsigned uses_of(unsigned n, unsigned s) const { return n / stages_ + (s < n % stages_); }
  // A member that arrived at a stage's barrier `arrivals` times, leaving it.
  static void leave(barrier<thread_scope_block>& b, unsigned arrivals) {
    b.leave(arrivals > b.completed_phases());
  }

  barrier<thread_scope_block>* produced_;
  barrier<thread_scope_block>* consumed_;
  unsigned* members_;
  unsigned stages_;
  unsigned head_ = 0, tail_ = 0;
  bool producer_, consumer_;
  bool quit_ = false;

  friend struct details::pipeline_access;
};

namespace details {
struct pipeline_access {
  template <::std::uint8_t S>
  static pipeline<thread_scope_block> member(pipeline_shared_state<thread_scope_block, S>* state,
                                             bool producer, bool consumer) {
    return pipeline<thread_scope_block>(state->produced_, state->consumed_, S, &state->members_,
                                        producer, consumer);
  }
};
}  // namespace details

// Every member of group calls it; each says whether it produces or consumes.
template <class Group, ::std::uint8_t S>
pipeline<thread_scope_block> make_pipeline(const Group& group,
                                           pipeline_shared_state<thread_scope_block, S>* state,
                                           pipeline_role role) {
  const bool first = group.thread_rank() == 0;
  if (first) {
    state->producers_ = 0;
    state->members_ = static_cast<unsigned>(group.num_threads());
  }
  group.sync();
  const bool producer = role == pipeline_role::producer;
  state->producers_ += producer;
  group.sync();
  const unsigned producers = state->producers_;
  const unsigned consumers = static_cast<unsigned>(group.num_threads()) - producers;
  if (first)
    for (unsigned s = 0; s < S; ++s) {
      init(&state->produced_[s], producers);
      init(&state->consumed_[s], consumers);
    }
  group.sync();
  return details::pipeline_access::member(state, producer, !producer);
}

// Every member both produces and consumes.
template <class Group, ::std::uint8_t S>
pipeline<thread_scope_block> make_pipeline(const Group& group,
                                           pipeline_shared_state<thread_scope_block, S>* state) {
  const unsigned members = static_cast<unsigned>(group.num_threads());
  if (group.thread_rank() == 0) {
    state->members_ = members;
    for (unsigned s = 0; s < S; ++s) {
      init(&state->produced_[s], members);
      init(&state->consumed_[s], members);
    }
  }
  group.sync();
  return details::pipeline_access::member(state, true, true);
}

// The members of rank below producer_count produce, the others consume.
template <class Group, ::std::uint8_t S>
pipeline<thread_scope_block> make_pipeline(const Group& group,
                                           pipeline_shared_state<thread_scope_block, S>* state,
                                           ::std::size_t producer_count) {
  return make_pipeline(
      group, state,
      group.thread_rank() < producer_count ? pipeline_role::producer : pipeline_role::consumer);
}

template <class Size>
async_contract_fulfillment memcpy_async(void* dst, const void* src, Size size,
                                        pipeline<thread_scope_thread>&) {
  const ::std::size_t bytes = details::byte_count(dst, src, size);
  if (bytes != 0) ::std::memcpy(dst, src, bytes);
  return async_contract_fulfillment::none;
}

template <class Size>
async_contract_fulfillment memcpy_async(void* dst, const void* src, Size size,
                                        pipeline<thread_scope_block>&) {
  const ::std::size_t bytes = details::byte_count(dst, src, size);
  if (bytes != 0) ::std::memcpy(dst, src, bytes);
  return async_contract_fulfillment::none;
}

template <class Group, class Size, thread_scope Scope>
async_contract_fulfillment memcpy_async(const Group& group, void* dst, const void* src, Size size,
                                        pipeline<Scope>&) {
  details::copy_share(group.thread_rank(), group.num_threads(), dst, src,
                      details::byte_count(dst, src, size));
  return async_contract_fulfillment::none;
}

}  // namespace cuda
