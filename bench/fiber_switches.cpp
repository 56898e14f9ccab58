// The floor for a barrier: a raw context switch, in a ring of fibers that each jump straight to
// the next, as the threads of a block do at a barrier. Boost.Context's switch, and the runtime's
// own where the host backend has one.

#include <boost/context/detail/fcontext.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

#include "fiber_switches.hpp"
#ifdef RAVUZAV_BENCH_HOSTRT_SWITCH
#include "context_switch.hpp"
#endif

namespace bench {
namespace {

// An odd number of pages apart: stacks a power of two of pages apart share a few sets of the
// TLB, and a ring of 256 then walks the page tables at every switch.
constexpr std::size_t ring_stack_bytes = 68 * 1024;

struct boost_switch {
  using context = boost::context::detail::fcontext_t;
  using transfer = boost::context::detail::transfer_t;
  static transfer jump(context to, void* data) {
    return boost::context::detail::jump_fcontext(to, data);
  }
  static context make(void* top, std::size_t size, void (*fn)(transfer)) {
    return boost::context::detail::make_fcontext(top, size, fn);
  }
};

#ifdef RAVUZAV_HOSTRT_OWN_SWITCH
struct own_switch {
  using context = ravuzav::hostrt::fiber::context;
  using transfer = ravuzav::hostrt::fiber::transfer;
  static transfer jump(context to, void* data) { return ravuzav::hostrt::fiber::jump(to, data); }
  static context make(void* top, std::size_t size, void (*fn)(transfer)) {
    return ravuzav::hostrt::fiber::make_context(top, size, fn);
  }
};
#endif

template <class S>
struct ring {
  std::vector<typename S::context> contexts;  // one per fiber, then the caller's
  int fibers = 0;
  int from = 0;
  int current = 0;
  long long remaining = 0;
};

template <class S>
void fiber(typename S::transfer t) {
  ring<S>& r = *static_cast<ring<S>*>(t.data);
  r.contexts[r.from] = t.fctx;
  const int me = r.current;
  for (;;) {
    const int next = --r.remaining == 0 ? r.fibers : me + 1 == r.fibers ? 0 : me + 1;
    r.from = me;
    r.current = next;
    r.contexts[r.from] = S::jump(r.contexts[next], &r).fctx;
  }
}

template <class S>
double ring_ns(int fibers, int rounds, int repeats) {
  std::vector<std::vector<char>> stacks(static_cast<std::size_t>(fibers),
                                        std::vector<char>(ring_stack_bytes));
  ring<S> r;
  r.fibers = fibers;
  r.contexts.resize(static_cast<std::size_t>(fibers) + 1);
  double best = 1e300;
  for (int k = 0; k < repeats; ++k) {
    // Tops staggered by cache lines, as the runtime's are: tops a page apart share one cache set.
    for (int i = 0; i < fibers; ++i) {
      const std::size_t stagger = static_cast<std::size_t>(i % 64) * 64;
      r.contexts[i] = S::make(stacks[i].data() + ring_stack_bytes - stagger,
                              ring_stack_bytes - stagger, &fiber<S>);
    }
    r.remaining = static_cast<long long>(fibers) * rounds;
    r.from = fibers;
    r.current = 0;
    const auto start = std::chrono::steady_clock::now();
    S::jump(r.contexts[0], &r);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    const double per = took.count() / (static_cast<double>(fibers) * rounds);
    if (per < best) best = per;
  }
  return best;
}

}  // namespace

double ring_switch_ns(int fibers, int rounds, int repeats) {
  return ring_ns<boost_switch>(fibers, rounds, repeats);
}

double own_ring_switch_ns(int fibers, int rounds, int repeats) {
#ifdef RAVUZAV_HOSTRT_OWN_SWITCH
  return ring_ns<own_switch>(fibers, rounds, repeats);
#else
  (void)fibers, (void)rounds, (void)repeats;
  return 0;
#endif
}

}  // namespace bench
