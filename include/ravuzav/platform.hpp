#pragma once
// The one seam between the two backends. Everything else in the library is plain CUDA C++:
// on the cuda backend this header brings in the real runtime; on the host backend it brings in
// hostrt, which declares the same runtime names and runs kernels on CPU cores.

#include <cstddef>
#include <cstdint>

// The inline value routines are compiled in each file that calls them, with that file's
// floating-point contraction, and a copy the compiler keeps out of line is a weak symbol: the
// linker keeps one copy per name for the whole program. Builds that state the written order
// (the library itself, and users through the CMake target's RAVUZAV_STRICT_FP_ORDER) name them
// in one inline namespace, every other file in another, so a copy compiled with contraction can
// never stand in for one of the library's. Without the definition nothing is promised about the
// order, hence that is the default.
#if defined(RAVUZAV_STRICT_FP_ORDER)
#define RAVUZAV_FP_ABI fp_strict
#else
#define RAVUZAV_FP_ABI fp_free
#endif

#if defined(RAVUZAV_BACKEND_CUDA)
#include <cuda_runtime.h>
#include <utility>

#if defined(__CUDACC__)
namespace ravuzav {
/// Launches kernel on a grid of grid blocks of block threads (each an int or a dim3) on the
/// default stream, without dynamic shared memory. Errors surface through cudaDeviceSynchronize
/// and cudaGetLastError. For dynamic shared memory and streams, use cudaLaunchKernelEx.
template <class... P, class G, class B, class... A>
void launch(void (*kernel)(P...), G grid, B block, A&&... args) {
  kernel<<<dim3(grid), dim3(block)>>>(std::forward<A>(args)...);
}
}  // namespace ravuzav
#endif

/// A kernel's dynamic shared memory, sized by its launch, as an array of T.
#define RAVUZAV_DYNAMIC_SHARED(T, name) extern __shared__ T name[]

// Row-wise evaluation exists only where kernels run on CPU cores.
#define RAVUZAV_ROWWISE_KERNEL(kernel, ...)

namespace ravuzav {
/// Whether a kernel may touch bytes [p, p + n): a GPU finds out by faulting, so here always.
inline bool device_range_fits(const void*, std::size_t) {
  return true;
}
/// Runs body(ctx, first, last) over chunks covering [0, total) of host work, each item once.
/// The GPU does the device work here, and the host has no workers of its own: one chunk.
inline void host_parallel(std::uint64_t total, void (*body)(void*, std::uint64_t, std::uint64_t),
                          void* ctx) {
  body(ctx, 0, total);
}
}  // namespace ravuzav

#else
#include "ravuzav/hostrt/grid.hpp"
#include "ravuzav/hostrt/runtime.hpp"

namespace ravuzav {
/// Whether a kernel may touch bytes [p, p + n). The CPU runtime knows every allocation's
/// extent; where the range runs past it, it leaves the illegal-address fault pending, as the
/// kernel would on a GPU, and the caller must not launch.
inline bool device_range_fits(const void* p, std::size_t n) {
  return hostrt::check_device_range(p, n);
}
/// Runs body(ctx, first, last) over chunks covering [0, total) of host work, each item once,
/// on the runtime's workers.
inline void host_parallel(std::uint64_t total, void (*body)(void*, std::uint64_t, std::uint64_t),
                          void* ctx) {
  hostrt::run_chunks(total, body, ctx, 4);
}
}  // namespace ravuzav
#endif

// Shared constants exist once per module on each side: a host read-only copy and, in device
// compilation, a copy in constant memory, so host and device code read the same names.
#if defined(__CUDA_ARCH__)
#define RAVUZAV_SHARED_CONST [[maybe_unused]] static __constant__ const
#else
#define RAVUZAV_SHARED_CONST [[maybe_unused]] static constexpr
#endif
