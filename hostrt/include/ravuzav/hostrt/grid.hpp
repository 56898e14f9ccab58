#pragma once
// The grid runner: a kernel launch evaluated on CPU workers.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ravuzav/hostrt/atomics.hpp"
#include "ravuzav/hostrt/block.hpp"
#include "ravuzav/hostrt/coordinates.hpp"
#include "ravuzav/hostrt/device_functions.hpp"
#include "ravuzav/hostrt/float_controls.hpp"
#include "ravuzav/hostrt/rowwise.hpp"
#include "ravuzav/hostrt/runtime.hpp"
#include "ravuzav/hostrt/shared_memory.hpp"
#include "ravuzav/hostrt/warp.hpp"

namespace ravuzav {
namespace hostrt {

// Runs body(ctx, first, last) over chunks [first, last) of the items 0 .. total - 1 (emulated
// threads or whole blocks, as the caller counts them), about chunks_per_worker chunks for each
// worker; every item is covered exactly once. The body sets the coordinates its items need; the
// worker already runs on the launching thread's device. An exception escaping a chunk is
// reported as a launch failure at the next synchronisation. threads_per_item tells how many
// emulated threads an item holds, so a grid of a few large blocks still goes to the workers.
using chunk_fn = void (*)(void* ctx, std::uint64_t first, std::uint64_t last);
// Whether the calling thread runs a kernel's thread now.
bool in_kernel_thread();
void run_chunks(std::uint64_t total, chunk_fn body, void* ctx, int chunks_per_worker,
                std::uint64_t threads_per_item = 1);

struct launch_request {
  const void* kernel;
  extent grid, block;
  std::size_t dynamic_shared;
  const char* name = nullptr;  // as the launch site spells it; diagnostics fall back to symbols
  bool cooperative = false;    // every block live at once, so that the grid can meet
  dim3 cluster{1, 1, 1};       // blocks of one cluster live at once, so that the cluster can meet
};

// Set by cudaLaunchCooperativeKernel and the cooperative launch attribute for the launch that
// the calling thread makes next.
inline RAVUZAV_HOSTRT_TLS bool cooperative_next = false;
inline bool take_cooperative() {
  const bool c = cooperative_next;
  cooperative_next = false;
  return c;
}
// Set by the cluster-dimension launch attribute for the launch that the calling thread makes next.
inline RAVUZAV_HOSTRT_TLS dim3 cluster_next{1, 1, 1};
inline dim3 take_cluster() {
  const dim3 c = cluster_next;
  cluster_next = dim3(1, 1, 1);
  return c;
}
inline unsigned cluster_blocks(dim3 c) {
  return c.x * c.y * c.z;
}

// A launch made by a kernel's thread. It is queued on the grid that made it and runs once every
// block of that grid has finished, before the launch of that grid returns: a child grid is
// complete before its parent is, as CUDA promises, and a worker running a block never waits for
// a grid that needs the same worker.
struct child_launch {
  virtual ~child_launch() = default;
  virtual void run() = 0;
};
// Queues child on the grid the calling kernel thread runs (after the grid's other children when
// stream is cudaStreamTailLaunch); past CUDA's nesting depth it is dropped and the error, also
// the thread's last error, is cudaErrorLaunchMaxDepthExceeded.
cudaError_t queue_child_launch(child_launch* child, cudaStream_t stream);
// False in host code, where nothing is taken; otherwise f is queued and *result (when given)
// tells whether the launch was taken.
template <class F>
bool defer_launch(F&& f, cudaStream_t stream, cudaError_t* result = nullptr) {
  struct holder final : child_launch {
    std::decay_t<F> f;
    explicit holder(F&& g) : f(std::forward<F>(g)) {}
    void run() override { f(); }
  };
  if (!in_kernel_thread()) return false;
  const cudaError_t e = queue_child_launch(new holder(std::forward<F>(f)), stream);
  if (result != nullptr) *result = e;
  return true;
}

// run_chunks for a checked launch: faults, asserts and stalls are reported against it, and its
// fault (cudaErrorAssert, cudaErrorLaunchFailure, ...) is pending for the next synchronisation.
void run_launch(const launch_request& request, std::uint64_t total, chunk_fn body, void* ctx,
                int chunks_per_worker, std::uint64_t threads_per_item = 1);

// Whether a checked launch runs. Its blocks run whole, each on one worker: any kernel may meet
// at a barrier, even one that never did before.
struct launch_plan {
  cudaError_t error;                // a configuration the runtime refuses; nothing runs
  bool run;                         // false also when an argument faults
  cudaError_t fault = cudaSuccess;  // the argument's fault, which the stream meets in its turn
};

// Checks the configuration and the top-level pointer arguments the way the runtime and the
// GPU would; a refused configuration is recorded as the pending error.
launch_plan begin_launch(const launch_request& request, const void* const* pointers, int npointers);
// Makes e the calling thread's pending error (unless cudaSuccess) and returns it.
cudaError_t record_launch_error(cudaError_t e);
// What a launch whose argument faults runs in its place: the fault, pending as a kernel's.
void fail_launch(cudaError_t fault);

// Held by a launch from its checks to its end, and by every copy and fill: cudaDeviceReset on
// another host thread waits until none is held, so it never frees memory that work is using.
class running_work {
 public:
  running_work();
  ~running_work();
  running_work(const running_work&) = delete;
  running_work& operator=(const running_work&) = delete;
};

// False when bytes [p, p + n) are not inside one live allocation, with the illegal-address
// fault pending as a kernel running off its allocation would leave it; true when pointer checks
// are off.
bool check_device_range(const void* p, std::size_t n);

// The top-level pointer arguments of a launch, for its checks: volatile T* is a valid kernel
// parameter; function pointers are not memory.
template <class T>
const void* argument_pointer(const T& v) {
  if constexpr (std::is_pointer<T>::value && std::is_object<std::remove_pointer_t<T>>::value)
    return const_cast<const void*>(static_cast<const volatile void*>(v));
  else
    return nullptr;
}

template <class Params>
int argument_pointers(const Params& params, const void** out) {
  int n = 0;
  std::apply(
      [&](const auto&... v) { ((out[n] = argument_pointer(v), n += out[n] != nullptr), ...); },
      params);
  return n;
}

// Loop splitting and unswitching would copy a kernel's body, call sites and all, into versions
// that different threads of one warp take.
#if defined(__GNUC__) && !defined(__clang__)
#define RAVUZAV_HOSTRT_ONE_BODY \
  __attribute__((noclone, optimize("no-split-loops", "no-unswitch-loops")))
#else
#define RAVUZAV_HOSTRT_ONE_BODY
#endif

template <class Kernel, class Params>
struct grid_call {
  Kernel kernel;
  Params* params;
  dim3 grid, block;
  std::size_t dynamic_shared;

  // Where a row's threads stop: at end, or at once when the block meets or fails. For a kernel
  // the launch site names it is arithmetic, not a branch, so a row of a kernel that cannot meet
  // is a loop with one exit, which the compiler may vectorise; a kernel called through its
  // address is a call per thread, which the branch costs less.
  static unsigned row_bound(const block_state& b, unsigned end) {
    if constexpr (std::is_pointer<Kernel>::value)
      return (b.meeting | b.failed) ? 0u : end;
    else
      return end & (0u - static_cast<unsigned>(!(b.meeting | b.failed)));
  }

  // Threads first .. last - 1 of the current block, c being first's coordinates, one after the
  // other until one of them meets the others or fails; returns the thread after the last one it
  // started. A kernel the launch site names is inlined here, and a block that starts here runs
  // every thread through this copy of its body, wherever the thread runs (the worker's stack or a
  // fiber): a call site inside the kernel (__activemask, coalesced_threads) is one code address
  // for all lanes. A kernel reaches b only through calls, which the compiler sees, so b is
  // restrict: a thread loop with no call in it records the current thread only on its way out.
  RAVUZAV_HOSTRT_ONE_BODY __attribute__((noinline)) unsigned run_threads(block_state& __restrict b,
                                                                         unsigned first,
                                                                         unsigned last, uint3 c) {
    const Params& given = *params;
    const unsigned bx = block.x, by = block.y;
    // The launch refused wider blocks. Knowing it, the compiler sees that threadIdx.x never
    // wraps, so an index a kernel widens from it steps evenly and the row's loop may vectorise.
    if (bx > max_block_x || c.x >= bx) __builtin_unreachable();
    unsigned row = first - c.x;  // the thread at x = 0 of c's row
    for (;;) {
      const unsigned end = last - row < bx ? last - row : bx;
      unsigned x = c.x;
      threadIdx.y = c.y;
      threadIdx.z = c.z;
      // The stop test folds into the bound, so a kernel that cannot meet runs a plain counted
      // loop: nothing in it can change the flags, and the compiler reads them once. Until the
      // block meets, the thread running is the last one started.
      do {
        threadIdx.x = x;
        b.current = row + x;
        try {
          // Each emulated thread receives its own copy of the arguments, as on a GPU.
          Params copy = given;
          std::apply(kernel, std::move(copy));
        } catch (...) {
          b.thread_threw();
          return row + x + 1;
        }
        ++x;
      } while (x < row_bound(b, end));
      row += bx;
      if ((b.meeting | b.failed) || row >= last) return row - bx + x;
      c.x = 0;
      if (++c.y == by) {
        c.y = 0;
        ++c.z;
      }
    }
  }
  // One thread on the shortest way to the kernel, a frame that touches little of a fiber's stack.
  // A kernel called through its address is one copy of its body anyway; a kernel the launch
  // site names has its second copy here, which every thread of a block uses once the worker's
  // blocks of this launch have met.
  __attribute__((noinline)) void run_thread_here() {
    Params copy = *params;
    std::apply(kernel, std::move(copy));
  }
  static void run_thread_lean(void* ctx, unsigned) {
    static_cast<grid_call*>(ctx)->run_thread_here();
  }
  static void run_thread(void* ctx, unsigned t) {
    auto& self = *static_cast<grid_call*>(ctx);
    if constexpr (std::is_pointer<Kernel>::value) {
      self.run_thread_here();
    } else {
      // The fiber has set the thread's coordinates.
      self.run_threads(*current_block, t, t + 1, threadIdx);
    }
  }
  static constexpr bool named = !std::is_pointer<Kernel>::value;

  // The threads of the current block on this worker's stack until one meets the others;
  // block.cpp takes over from there.
  void run_block(block_state& b) {
    const unsigned next = run_threads(b, 0, b.nthreads, uint3{0, 0, 0});
    // A block that failed before meeting runs no further threads.
    if (b.meeting) run_block_meeting(b, next - 1, false);
  }

  // The same through run_thread_here, for blocks of a kernel that meets.
  void run_block_lean(block_state& b) {
    unsigned t = 0;
    for (unsigned z = 0; z < block.z; ++z)
      for (unsigned y = 0; y < block.y; ++y)
        for (unsigned x = 0; x < block.x; ++x, ++t) {
          threadIdx = uint3{x, y, z};
          b.current = t;
          try {
            run_thread_here();
          } catch (...) {
            b.thread_threw();
          }
          if (b.meeting || b.failed) {
            if (b.meeting) run_block_meeting(b, t, true);
            return;
          }
        }
  }

  // The rest of a block that has met: other fibers may have started threads meanwhile.
  void run_block_meeting(block_state& b, unsigned t, bool lean) {
    for (;;) {
      b.home_thread_exited(t);
      if ((t = b.next_unstarted) >= b.nthreads) return;
      b.next_unstarted = t + 1;
      if (!lean) {
        run_threads(b, t, t + 1, thread_coordinates(t, block));
        continue;
      }
      threadIdx = thread_coordinates(t, block);
      b.current = t;
      try {
        run_thread_here();
      } catch (...) {
        b.thread_threw();
      }
    }
  }

  static void run_blocks(void* ctx, std::uint64_t first, std::uint64_t last) {
    auto& self = *static_cast<grid_call*>(ctx);
    block_state& b = worker_block();
    set_block_work(b, &run_thread, ctx, self.block);
    reserve_dynamic_shared(self.dynamic_shared);
    blockDim = self.block;
    gridDim = self.grid;
    struct scope {
      scope(block_state* b) { current_block = b; }
      ~scope() { current_block = nullptr; }
    } in_block(&b);
    bool failed = false, met = false;
    for (std::uint64_t g = first; g < last; ++g) {
      // The chunk starts in the default controls; a block that changed them keeps them.
      if (g != first) use_default_float_controls();
      blockIdx = block_coordinates(g, self.grid);
      b.begin_block();
      if (named && met) {
        self.run_block_lean(b);
      } else {
        self.run_block(b);
        if (named && b.meeting) {
          // Its threads meet, so the loop gains them nothing and costs each fiber its frame.
          met = true;
          b.body = &run_thread_lean;
        }
      }
      failed |= b.failed;
    }
    if (failed) throw block_abort{};
  }
};

template <class Params>
struct rowwise_call {
  rowwise_fn run;
  const Params* params;
  unsigned nblocks, nthreads;
  rowwise_launch shared{};

  static void run_chunk(void* ctx, std::uint64_t first, std::uint64_t last) {
    auto& self = *static_cast<rowwise_call*>(ctx);
    self.run(self.params, self.nblocks, self.nthreads, first, last, &self.shared);
  }
};

inline bool one_dimensional(dim3 d) {
  return d.y == 1 && d.z == 1;
}

// Runs a checked launch's grid on the calling thread and the workers.
template <class... P, class Params>
void run_grid(const launch_request& request, void (*kernel)(P...), Params& params, dim3 g, dim3 b,
              std::size_t dynamic_shared) {
  const std::uint64_t nblocks = std::uint64_t{g.x} * g.y * g.z;
  const unsigned nthreads = b.x * b.y * b.z;
  if (one_dimensional(g) && one_dimensional(b) && dynamic_shared == 0 && !request.cooperative &&
      cluster_blocks(request.cluster) == 1) {
    if (rowwise_fn rows = find_rowwise(reinterpret_cast<const void*>(kernel))) {
      // Row-wise work is even across threads, and every chunk boundary shortens the rows, so
      // each worker takes one run of threads.
      rowwise_call<Params> call{rows, &params, g.x, b.x};
      run_launch(request, nblocks * nthreads, &decltype(call)::run_chunk, &call, 1);
      return;
    }
  }
  // A few chunks per worker even out threads of uneven cost.
  grid_call<void (*)(P...), Params> call{kernel, &params, g, b, dynamic_shared};
  run_launch(request, nblocks, &decltype(call)::run_blocks, &call, 4, nthreads);
}

// A launch's queued work, its arguments kept where a captured node can copy them.
template <class Params, class Run>
struct kernel_work {
  Params params;
  Run run;
  void operator()() { run(params); }
};

// The arguments of the kernel_work of type Work that work holds, copied as kernelParams shows
// them.
template <class Work>
void copy_work_args(const piece_fn& work, bound_args* out);

template <class Params, class Run>
kernel_work<Params, Run> make_kernel_work(Params&& params, Run run) {
  return {std::move(params), std::move(run)};
}

// Launches kernel as configured on stream, name (may be null) naming it in diagnostics; returns
// the configuration error, if any (faults found while running surface at the next
// synchronisation). The arguments are copied into the launch, so queued and captured launches
// hold their own.
template <class... P, class... A>
cudaError_t launch_kernel_named(const char* name, cudaStream_t stream, void (*kernel)(P...),
                                extent grid, extent block, std::size_t dynamic_shared,
                                A&&... args) {
  static_assert(sizeof...(P) == sizeof...(A), "kernel argument count mismatch");
  using params_t = std::tuple<std::decay_t<P>...>;
  params_t params(static_cast<std::decay_t<P>>(std::forward<A>(args))...);
  const bool cooperative = take_cooperative();
  const dim3 cluster = take_cluster();
  cudaError_t deferred = cudaSuccess;
  // A launch in device code runs once its parent grid is done, with the arguments as given.
  if (defer_launch(
          [=]() {
            std::apply(
                [&](const auto&... p) {
                  cooperative_next = cooperative;
                  cluster_next = cluster;
                  launch_kernel_named(name, nullptr, kernel, grid, block, dynamic_shared, p...);
                },
                params);
          },
          stream, &deferred))
    return deferred;
  const launch_request request{reinterpret_cast<const void*>(kernel),
                               grid,
                               block,
                               dynamic_shared,
                               name,
                               cooperative,
                               cluster};
  cudaError_t fault = cudaSuccess;
  {
    const running_work running;
    const void* pointers[sizeof...(P) + 1] = {};
    const int n = argument_pointers(params, pointers);
    const launch_plan plan = begin_launch(request, pointers, n);
    if (!plan.run && plan.fault == cudaSuccess) return plan.error;
    fault = plan.fault;
  }
  if (fault != cudaSuccess)
    return record_launch_error(issue_work(
        stream, work_kind::kernel, [fault] { fail_launch(fault); },
        reinterpret_cast<const void*>(kernel)));
  const dim3 g = grid.dims, b = block.dims;
  auto work =
      make_kernel_work(std::move(params), [request, kernel, g, b, dynamic_shared](params_t& p) {
        const running_work running;
        run_grid(request, kernel, p, g, b, dynamic_shared);
      });
  const launch_shape shape{g, b, dynamic_shared, &copy_work_args<decltype(work)>};
  return record_launch_error(issue_work(stream, work_kind::kernel, std::move(work),
                                        reinterpret_cast<const void*>(kernel), &shape));
}

template <class... P, class... A>
cudaError_t launch_kernel_on(cudaStream_t stream, void (*kernel)(P...), extent grid, extent block,
                             std::size_t dynamic_shared, A&&... args) {
  return launch_kernel_named(nullptr, stream, kernel, grid, block, dynamic_shared,
                             std::forward<A>(args)...);
}

template <class... P, class... A>
cudaError_t launch_kernel(void (*kernel)(P...), extent grid, extent block,
                          std::size_t dynamic_shared, A&&... args) {
  return launch_kernel_named(nullptr, nullptr, kernel, grid, block, dynamic_shared,
                             std::forward<A>(args)...);
}

}  // namespace hostrt

// Launches kernel on a grid of grid blocks of block threads (each an int or a dim3) on the
// default stream; errors surface through cudaDeviceSynchronize and cudaGetLastError as with a
// real launch.
template <class... P, class G, class B, class... A>
void launch(void (*kernel)(P...), G grid, B block, A&&... args) {
  hostrt::launch_kernel(kernel, hostrt::launch_extent(grid), hostrt::launch_extent(block), 0,
                        std::forward<A>(args)...);
}

}  // namespace ravuzav

#include "ravuzav/hostrt/launch_attributes.hpp"
#include "ravuzav/hostrt/kernel_api.hpp"
template <class... P, class... A>
cudaError_t cudaLaunchKernelEx(const cudaLaunchConfig_t* config, void (*kernel)(P...),
                               A&&... args) {
  if (config == nullptr) return ravuzav::hostrt::record_launch_error(cudaErrorInvalidValue);
  if (ravuzav::hostrt::in_kernel_thread()) {
    // The configuration and its attributes may live on the launching thread's stack.
    cudaLaunchConfig_t c = *config;
    c.stream = 0;
    std::vector<cudaLaunchAttribute> attrs(config->attrs, config->attrs + config->numAttrs);
    std::tuple<std::decay_t<P>...> params(static_cast<std::decay_t<P>>(std::forward<A>(args))...);
    cudaError_t e = cudaSuccess;
    ravuzav::hostrt::defer_launch(
        [=]() mutable {
          c.attrs = attrs.data();
          std::apply([&](const auto&... p) { cudaLaunchKernelEx(&c, kernel, p...); }, params);
        },
        config->stream, &e);
    return e;
  }
  if (const cudaError_t e =
          ravuzav::hostrt::check_launch_attributes(*config, reinterpret_cast<const void*>(kernel));
      e != cudaSuccess)
    return ravuzav::hostrt::record_launch_error(e);
  ravuzav::hostrt::register_kernel(kernel);
  if (const cudaError_t e = ravuzav::hostrt::check_stream(config->stream); e != cudaSuccess)
    return ravuzav::hostrt::record_launch_error(e);
  ravuzav::hostrt::cooperative_next = ravuzav::hostrt::cooperative_attribute(*config);
  ravuzav::hostrt::cluster_next = ravuzav::hostrt::cluster_attribute(*config);
  return ravuzav::hostrt::launch_kernel_on(config->stream, kernel,
                                           ravuzav::hostrt::launch_extent(config->gridDim),
                                           ravuzav::hostrt::launch_extent(config->blockDim),
                                           config->dynamicSmemBytes, std::forward<A>(args)...);
}
