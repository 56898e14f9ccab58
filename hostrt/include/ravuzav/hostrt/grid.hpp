#pragma once
// The grid runner: a kernel launch evaluated on CPU workers.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ravuzav/hostrt/rowwise.hpp"
#include "ravuzav/hostrt/runtime.hpp"

namespace ravuzav {
namespace hostrt {

// Runs body(ctx, first, last) over chunks [first, last) of the items 0 .. total - 1 (emulated
// threads or whole blocks, as the caller counts them), about chunks_per_worker chunks for each
// worker; every item is covered exactly once. The body sets the coordinates its items need; the
// worker already runs on the launching thread's device. An exception escaping a chunk is
// reported as a launch failure at the next synchronisation.
using chunk_fn = void (*)(void* ctx, std::uint64_t first, std::uint64_t last);
void run_chunks(std::uint64_t total, chunk_fn body, void* ctx, int chunks_per_worker);

// Checks the configuration and the top-level pointer arguments the way the runtime and the
// GPU would; false means nothing may run (the error is already pending).
bool begin_launch(long long nblocks, long long nthreads, const void* const* pointers,
                  int npointers);

// False when bytes [p, p + n) are not inside one live allocation, with the illegal-address
// fault pending as a kernel running off its allocation would leave it; true when pointer checks
// are off.
bool check_device_range(const void* p, std::size_t n);

template <class Kernel, class Params>
struct grid_call {
  Kernel kernel;
  Params* params;
  unsigned nthreads;

  unsigned nblocks;

  static void run_chunk(void* ctx, std::uint64_t first, std::uint64_t last) {
    auto& self = *static_cast<grid_call*>(ctx);
    const unsigned nt = self.nthreads;
    blockDim = dim3(nt);
    gridDim = dim3(self.nblocks);
    blockIdx = uint3{0, 0, 0};
    threadIdx = uint3{0, 0, 0};
    unsigned block = static_cast<unsigned>(first / nt);
    unsigned thread = static_cast<unsigned>(first % nt);
    for (std::uint64_t g = first; g < last; ++g) {
      blockIdx.x = block;
      threadIdx.x = thread;
      // Each emulated thread receives its own copy of the arguments, as on a GPU.
      Params copy = *self.params;
      std::apply(self.kernel, std::move(copy));
      if (++thread == nt) {
        thread = 0;
        ++block;
      }
    }
  }
};

template <class Params>
struct rowwise_call {
  rowwise_fn run;
  const Params* params;
  unsigned nblocks, nthreads;

  static void run_chunk(void* ctx, std::uint64_t first, std::uint64_t last) {
    const auto& self = *static_cast<const rowwise_call*>(ctx);
    self.run(self.params, self.nblocks, self.nthreads, first, last);
  }
};

template <class T>
constexpr int count_pointers() {
  return std::is_pointer<T>::value ? 1 : 0;
}

}  // namespace hostrt

// Launches kernel on a one-dimensional grid of nblocks blocks of nthreads threads. The call
// returns when the grid is done; errors surface through cudaDeviceSynchronize and
// cudaGetLastError as with a real launch.
template <class... P, class... A>
void launch(void (*kernel)(P...), int nblocks, int nthreads, A&&... args) {
  static_assert(sizeof...(P) == sizeof...(A), "kernel argument count mismatch");
  using params_t = std::tuple<std::decay_t<P>...>;
  params_t params(static_cast<std::decay_t<P>>(std::forward<A>(args))...);

  constexpr int npointers = (0 + ... + hostrt::count_pointers<std::decay_t<P>>());
  const void* pointers[npointers + 1] = {};
  int n = 0;
  std::apply(
      [&](const auto&... p) {
        (
            [&](const auto& v) {
              if constexpr (std::is_pointer<std::decay_t<decltype(v)>>::value)
                pointers[n++] = static_cast<const void*>(v);
            }(p),
            ...);
      },
      params);
  if (!hostrt::begin_launch(nblocks, nthreads, pointers, n)) return;

  const auto grid_blocks = static_cast<unsigned>(nblocks);
  const auto block_threads = static_cast<unsigned>(nthreads);
  if (hostrt::rowwise_fn rows = hostrt::find_rowwise(reinterpret_cast<const void*>(kernel))) {
    // Row-wise work is even across threads, and every chunk boundary shortens the rows, so each
    // worker takes one run of threads.
    hostrt::rowwise_call<params_t> call{rows, &params, grid_blocks, block_threads};
    hostrt::run_chunks(std::uint64_t{grid_blocks} * block_threads, &decltype(call)::run_chunk,
                       &call, 1);
    return;
  }

  // A few chunks per worker even out threads of uneven cost.
  hostrt::grid_call<void (*)(P...), params_t> call{kernel, &params, block_threads, grid_blocks};
  hostrt::run_chunks(std::uint64_t{grid_blocks} * block_threads, &decltype(call)::run_chunk, &call,
                     4);
}

}  // namespace ravuzav
