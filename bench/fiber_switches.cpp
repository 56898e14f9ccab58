// The floor for a barrier: the raw Boost.Context switch, in a ring of fibers that each jump
// straight to the next, as the threads of a block do at a barrier.

#include <boost/context/detail/fcontext.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

#include "fiber_switches.hpp"

namespace ctx = boost::context::detail;

namespace bench {
namespace {

constexpr std::size_t ring_stack_bytes = 64 * 1024;

struct ring {
  std::vector<ctx::fcontext_t> contexts;  // one per fiber, then the caller's
  int fibers = 0;
  int from = 0;
  int current = 0;
  long long remaining = 0;
};

void keep_jumper(ring& r, ctx::fcontext_t jumper) {
  r.contexts[r.from] = jumper;
}

void fiber(ctx::transfer_t t) {
  ring& r = *static_cast<ring*>(t.data);
  keep_jumper(r, t.fctx);
  const int me = r.current;
  for (;;) {
    const int next = --r.remaining == 0 ? r.fibers : (me + 1) % r.fibers;
    r.from = me;
    r.current = next;
    keep_jumper(r, ctx::jump_fcontext(r.contexts[next], &r).fctx);
  }
}

}  // namespace

double ring_switch_ns(int fibers, int rounds, int repeats) {
  std::vector<std::vector<char>> stacks(static_cast<std::size_t>(fibers),
                                        std::vector<char>(ring_stack_bytes));
  ring r;
  r.fibers = fibers;
  r.contexts.resize(static_cast<std::size_t>(fibers) + 1);
  double best = 1e300;
  for (int k = 0; k < repeats; ++k) {
    for (int i = 0; i < fibers; ++i)
      r.contexts[i] =
          ctx::make_fcontext(stacks[i].data() + ring_stack_bytes, ring_stack_bytes, &fiber);
    r.remaining = static_cast<long long>(fibers) * rounds;
    r.from = fibers;
    r.current = 0;
    const auto start = std::chrono::steady_clock::now();
    ctx::jump_fcontext(r.contexts[0], &r);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    const double per = took.count() / (static_cast<double>(fibers) * rounds);
    if (per < best) best = per;
  }
  return best;
}

}  // namespace bench
