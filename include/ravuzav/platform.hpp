#pragma once
// The one seam between the two backends. Everything else in the library is plain CUDA C++:
// on the cuda backend this header brings in the real runtime; on the host backend it brings in
// hostrt, which declares the same runtime names and runs kernels on CPU cores.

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

#else
#include "ravuzav/hostrt/grid.hpp"
#include "ravuzav/hostrt/runtime.hpp"
#endif

// Shared constants exist once per module on each side: a host read-only copy and, in device
// compilation, a copy in constant memory, so host and device code read the same names.
#if defined(__CUDA_ARCH__)
#define RAVUZAV_SHARED_CONST [[maybe_unused]] static __constant__ const
#else
#define RAVUZAV_SHARED_CONST [[maybe_unused]] static constexpr
#endif
