#pragma once
// Shared memory: one object per block. A worker runs one block at a time with all its threads
// on the worker, so a thread_local object is exactly one block's, seen by all its threads.

#include <cstddef>

#include "ravuzav/hostrt/runtime.hpp"

// CUDA allows neither initialisers nor constructors on shared variables, so a thread_local
// needs no guard. `extern __shared__` does not compile here: use RAVUZAV_DYNAMIC_SHARED.
#define __shared__ static thread_local

namespace ravuzav {
namespace hostrt {

// The dynamic shared memory of the block running on this worker, sized by its launch.
inline RAVUZAV_HOSTRT_TLS void* dynamic_shared_base = nullptr;

// Sizes this worker's dynamic shared memory for a launch. Exactly the bytes asked for, so
// AddressSanitizer sees a kernel that overruns it.
void reserve_dynamic_shared(std::size_t bytes);

// What a launch may ask for without cudaFuncSetAttribute, as on every GPU since the first,
// and the most cudaFuncSetAttribute accepts (the opt-in limit of the largest GPUs).
constexpr std::size_t default_dynamic_shared = 48 * 1024;
constexpr std::size_t max_dynamic_shared = 227 * 1024;

}  // namespace hostrt
}  // namespace ravuzav

#define RAVUZAV_DYNAMIC_SHARED(T, name) \
  T* const name = static_cast<T*>(::ravuzav::hostrt::dynamic_shared_base)

// The attributes of kernels the runtime lets a program set.
enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
  cudaFuncAttributeClusterDimMustBeSet = 10,
  cudaFuncAttributeRequiredClusterWidth = 11,
  cudaFuncAttributeRequiredClusterHeight = 12,
  cudaFuncAttributeRequiredClusterDepth = 13,
  cudaFuncAttributeNonPortableClusterSizeAllowed = 14,
  cudaFuncAttributeClusterSchedulingPolicyPreference = 15,
};

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);

template <class T>
inline cudaError_t cudaFuncSetAttribute(T* entry, cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(entry), attr, value);
}
