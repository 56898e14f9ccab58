#pragma once
// Kernels named by address: the C launch with an array of argument pointers, kernel attributes
// and occupancy. Included by grid.hpp; include that instead.
//
// A CPU cannot call a function through a void* without knowing its parameter types, so every
// place a kernel's own type is seen (cudaLaunchKernelEx, cudaLaunchKernel called with the kernel
// itself, cudaFuncSetAttribute, cudaFuncGetAttributes and the occupancy calls given the kernel)
// records how to call it. cudaLaunchKernel with a kernel cast to void* then finds it; one never
// seen with its type is refused with cudaErrorInvalidDeviceFunction and a line that says so.

#include <cstddef>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

struct cudaFuncAttributes {
  std::size_t sharedSizeBytes;
  std::size_t constSizeBytes;
  std::size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
  int clusterDimMustBeSet;
  int requiredClusterWidth;
  int requiredClusterHeight;
  int requiredClusterDepth;
  int clusterSchedulingPolicyPreference;
  int nonPortableClusterSizeAllowed;
  int reserved[16];
};

#define cudaOccupancyDefault 0x00
#define cudaOccupancyDisableCachingOverride 0x01

namespace ravuzav {
namespace hostrt {

using launch_trampoline = cudaError_t (*)(const void* kernel, dim3 grid, dim3 block, void** args,
                                          std::size_t shared, cudaStream_t stream);

// The argument copies a bound launch holds, and a pointer to each, as kernelParams shows them.
struct bound_args {
  std::shared_ptr<const void> values;
  std::vector<void*> pointers;
};

template <class Work>
void copy_work_args(const piece_fn& work, bound_args* out) {
  const Work* w = work.target<Work>();
  using values = decltype(w->params);
  auto shown = std::make_shared<values>(w->params);
  out->pointers.clear();
  std::apply([&](auto&... v) { (out->pointers.push_back(static_cast<void*>(&v)), ...); }, *shown);
  out->values = shown;
}

// A launch bound to copies of its arguments, to run later (a graph's kernel node); the
// configuration is the caller's to check.
using kernel_binder = work_fn (*)(const void* kernel, dim3 grid, dim3 block, void** args,
                                  std::size_t shared, bound_args* out);

// Records how to launch kernel from argument pointers, and how to bind such a launch; a kernel
// already recorded costs one lookup without locks.
void register_trampoline(const void* kernel, launch_trampoline launch, kernel_binder bind);
launch_trampoline find_trampoline(const void* kernel);
kernel_binder find_binder(const void* kernel);

// What cudaFuncSetAttribute allowed the kernel (48 KiB where nothing was set).
std::size_t dynamic_shared_limit(const void* kernel);
// The most blocks a cluster of kernel may have: 8, or 16 once non-portable sizes are allowed.
unsigned max_cluster_blocks(const void* kernel);
// The cluster scheduling policy cudaFuncSetAttribute set (the default where nothing was set).
int cluster_policy(const void* kernel);

template <class... P, std::size_t... I>
cudaError_t launch_with_args(void (*kernel)(P...), dim3 grid, dim3 block, void** args,
                             std::size_t shared, cudaStream_t stream, std::index_sequence<I...>) {
  return launch_kernel_on(stream, kernel, launch_extent(grid), launch_extent(block), shared,
                          *static_cast<std::decay_t<P>*>(args[I])...);
}

// args[i] points at the value of parameter i, as the runtime's C launch takes them.
template <class... P>
cudaError_t launch_from_pointers(const void* kernel, dim3 grid, dim3 block, void** args,
                                 std::size_t shared, cudaStream_t stream) {
  if (sizeof...(P) != 0 && args == nullptr) return record_launch_error(cudaErrorInvalidValue);
  // In device code the launch is queued with its arguments copied; the stream names a grid's own.
  if (!in_kernel_thread())
    if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return record_launch_error(e);
  auto* typed = reinterpret_cast<void (*)(P...)>(const_cast<void*>(kernel));
  return launch_with_args(typed, grid, block, args, shared, stream,
                          std::index_sequence_for<P...>{});
}

template <class... P, std::size_t... I>
work_fn bind_with_args(void (*kernel)(P...), dim3 g, dim3 b, void** args, std::size_t shared,
                       bound_args* out, std::index_sequence<I...>) {
  // Shared by every copy of the node; a grid copies them before its threads see them. The
  // values kernelParams shows are a copy apart, so a write through it changes no launch.
  using values = std::tuple<std::decay_t<P>...>;
  auto params = std::make_shared<values>(*static_cast<std::decay_t<P>*>(args[I])...);
  auto shown = std::make_shared<values>(*params);
  out->pointers = {static_cast<void*>(&std::get<I>(*shown))...};
  out->values = shown;
  // A graph's kernel node: the runner's diagnostics name it by its symbol.
  const launch_request request{reinterpret_cast<const void*>(kernel), launch_extent(g),
                               launch_extent(b), shared};
  return [request, kernel, params, g, b, shared]() {
    const running_work running;
    run_grid(request, kernel, *params, g, b, shared);
  };
}

template <class... P>
work_fn bind_from_pointers(const void* kernel, dim3 grid, dim3 block, void** args,
                           std::size_t shared, bound_args* out) {
  auto* typed = reinterpret_cast<void (*)(P...)>(const_cast<void*>(kernel));
  return bind_with_args(typed, grid, block, args, shared, out, std::index_sequence_for<P...>{});
}

template <class... P>
inline void register_kernel(void (*kernel)(P...)) {
  register_trampoline(reinterpret_cast<const void*>(kernel), &launch_from_pointers<P...>,
                      &bind_from_pointers<P...>);
}
template <class T>
inline void register_kernel(T*) {}  // not a kernel's type: nothing to record

}  // namespace hostrt
}  // namespace ravuzav

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                             std::size_t sharedMem = 0, cudaStream_t stream = 0);
template <class... P>
inline cudaError_t cudaLaunchKernel(void (*func)(P...), dim3 gridDim, dim3 blockDim, void** args,
                                    std::size_t sharedMem = 0, cudaStream_t stream = 0) {
  ravuzav::hostrt::register_kernel(func);
  return cudaLaunchKernel(reinterpret_cast<const void*>(func), gridDim, blockDim, args, sharedMem,
                          stream);
}

// Every block of the grid runs at once, so the grid may meet (this_grid().sync()); a grid of
// more blocks than the occupancy calls allow at once is refused
// (cudaErrorCooperativeLaunchTooLarge).
cudaError_t cudaLaunchCooperativeKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                        std::size_t sharedMem = 0, cudaStream_t stream = 0);
template <class... P>
inline cudaError_t cudaLaunchCooperativeKernel(void (*func)(P...), dim3 gridDim, dim3 blockDim,
                                               void** args, std::size_t sharedMem = 0,
                                               cudaStream_t stream = 0) {
  ravuzav::hostrt::register_kernel(func);
  return cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(func), gridDim, blockDim, args,
                                     sharedMem, stream);
}

// Any kernel may have 1024 threads per block here (registers do not run out), and the static
// shared memory of a kernel cannot be seen, so sharedSizeBytes is 0.
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
template <class T>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, T* entry) {
  ravuzav::hostrt::register_kernel(entry);
  return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(entry));
}
template <class... P>
inline cudaError_t cudaFuncSetAttribute(void (*entry)(P...), cudaFuncAttribute attr, int value) {
  ravuzav::hostrt::register_kernel(entry);
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(entry), attr, value);
}

// A multiprocessor is a worker, which runs one block at a time: one block of any allowed size
// and shared memory is resident per multiprocessor, none of a size the launch would refuse.
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func,
                                                          int blockSize,
                                                          std::size_t dynamicSMemSize);
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func,
                                                                   int blockSize,
                                                                   std::size_t dynamicSMemSize,
                                                                   unsigned int flags);
cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(std::size_t* dynamicSmemSize,
                                                      const void* func, int numBlocks,
                                                      int blockSize);

template <class T>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, T func,
                                                                 int blockSize,
                                                                 std::size_t dynamicSMemSize) {
  ravuzav::hostrt::register_kernel(func);
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
      numBlocks, reinterpret_cast<const void*>(func), blockSize, dynamicSMemSize,
      cudaOccupancyDefault);
}
template <class T>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
    int* numBlocks, T func, int blockSize, std::size_t dynamicSMemSize, unsigned int flags) {
  ravuzav::hostrt::register_kernel(func);
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
      numBlocks, reinterpret_cast<const void*>(func), blockSize, dynamicSMemSize, flags);
}
template <class T>
inline cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(std::size_t* dynamicSmemSize, T func,
                                                             int numBlocks, int blockSize) {
  ravuzav::hostrt::register_kernel(func);
  return cudaOccupancyAvailableDynamicSMemPerBlock(
      dynamicSmemSize, reinterpret_cast<const void*>(func), numBlocks, blockSize);
}

// Clusters run one per group of as many workers as it has blocks; the cluster size is that of
// config's cluster-dimension attribute, which must be given (cudaErrorInvalidClusterSize).
cudaError_t cudaOccupancyMaxActiveClusters(int* numClusters, const void* func,
                                           const cudaLaunchConfig_t* launchConfig);
// 8 blocks, or 16 once the kernel allows non-portable cluster sizes.
cudaError_t cudaOccupancyMaxPotentialClusterSize(int* clusterSize, const void* func,
                                                 const cudaLaunchConfig_t* launchConfig);
template <class T>
inline cudaError_t cudaOccupancyMaxActiveClusters(int* numClusters, T func,
                                                  const cudaLaunchConfig_t* launchConfig) {
  ravuzav::hostrt::register_kernel(func);
  return cudaOccupancyMaxActiveClusters(numClusters, reinterpret_cast<const void*>(func),
                                        launchConfig);
}
template <class T>
inline cudaError_t cudaOccupancyMaxPotentialClusterSize(int* clusterSize, T func,
                                                        const cudaLaunchConfig_t* launchConfig) {
  ravuzav::hostrt::register_kernel(func);
  return cudaOccupancyMaxPotentialClusterSize(clusterSize, reinterpret_cast<const void*>(func),
                                              launchConfig);
}

// The block size with the most resident threads per multiprocessor, trying sizes from the
// largest allowed down in steps of a warp, and the grid that fills every multiprocessor with
// blocks of it; the shared memory of each size is what the caller's function says.
template <class UnaryFunction, class T>
cudaError_t cudaOccupancyMaxPotentialBlockSizeVariableSMemWithFlags(
    int* minGridSize, int* blockSize, T func, UnaryFunction blockSizeToDynamicSMemSize,
    int blockSizeLimit = 0, unsigned int flags = cudaOccupancyDefault) {
  if (minGridSize == nullptr || blockSize == nullptr)
    return ravuzav::hostrt::record_launch_error(cudaErrorInvalidValue);
  if (func == nullptr) return ravuzav::hostrt::record_launch_error(cudaErrorInvalidDeviceFunction);
  ravuzav::hostrt::register_kernel(func);
  int device = 0, max_block = 0, sms = 0, threads_per_sm = 0, warp = 0;
  cudaFuncAttributes attr;
  cudaError_t e = cudaGetDevice(&device);
  if (e == cudaSuccess)
    e = cudaDeviceGetAttribute(&max_block, cudaDevAttrMaxThreadsPerBlock, device);
  if (e == cudaSuccess) e = cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device);
  if (e == cudaSuccess)
    e = cudaDeviceGetAttribute(&threads_per_sm, cudaDevAttrMaxThreadsPerMultiProcessor, device);
  if (e == cudaSuccess) e = cudaDeviceGetAttribute(&warp, cudaDevAttrWarpSize, device);
  if (e == cudaSuccess) e = cudaFuncGetAttributes(&attr, reinterpret_cast<const void*>(func));
  if (e != cudaSuccess) return e;
  if (attr.maxThreadsPerBlock < max_block) max_block = attr.maxThreadsPerBlock;
  if (blockSizeLimit > 0 && blockSizeLimit < max_block) max_block = blockSizeLimit;
  int best_size = 0, best_blocks = 0, best_threads = 0;
  for (int size = max_block; size > 0; size -= size % warp != 0 ? size % warp : warp) {
    int blocks = 0;
    e = cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
        &blocks, reinterpret_cast<const void*>(func), size,
        static_cast<std::size_t>(blockSizeToDynamicSMemSize(size)), flags);
    if (e != cudaSuccess) return e;
    if (blocks * size > best_threads) {
      best_size = size;
      best_blocks = blocks;
      best_threads = blocks * size;
    }
    if (best_threads == threads_per_sm) break;
  }
  *minGridSize = best_blocks * sms;
  *blockSize = best_size;
  return cudaSuccess;
}

template <class UnaryFunction, class T>
inline cudaError_t cudaOccupancyMaxPotentialBlockSizeVariableSMem(
    int* minGridSize, int* blockSize, T func, UnaryFunction blockSizeToDynamicSMemSize,
    int blockSizeLimit = 0) {
  return cudaOccupancyMaxPotentialBlockSizeVariableSMemWithFlags(
      minGridSize, blockSize, func, blockSizeToDynamicSMemSize, blockSizeLimit,
      cudaOccupancyDefault);
}

template <class T>
inline cudaError_t cudaOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize,
                                                               T func,
                                                               std::size_t dynamicSMemSize = 0,
                                                               int blockSizeLimit = 0,
                                                               unsigned int flags = 0) {
  return cudaOccupancyMaxPotentialBlockSizeVariableSMemWithFlags(
      minGridSize, blockSize, func, [dynamicSMemSize](int) { return dynamicSMemSize; },
      blockSizeLimit, flags);
}

template <class T>
inline cudaError_t cudaOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, T func,
                                                      std::size_t dynamicSMemSize = 0,
                                                      int blockSizeLimit = 0) {
  return cudaOccupancyMaxPotentialBlockSizeWithFlags(minGridSize, blockSize, func, dynamicSMemSize,
                                                     blockSizeLimit, cudaOccupancyDefault);
}
