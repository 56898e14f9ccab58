#pragma once
// What a rewritten `extern __shared__ T name[]` declares: in a function, a reference to the
// block's dynamic shared memory as an array of T; at namespace scope, where it must be read at
// each use, an empty object that converts to a pointer to it.

#include <cstddef>
#include <type_traits>

#include "ravuzav/hostrt/shared_memory.hpp"

namespace ravuzav {
namespace hostrt {

// The memory comes from operator new[]: aligned to 16 bytes, enough for every CUDA vector type,
// and no further.
template <class T>
constexpr bool fits_dynamic_shared = alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;

template <class T>
using unbounded_array = T[];

template <class T>
unbounded_array<T>& dynamic_shared() {
  static_assert(fits_dynamic_shared<T>,
                "extern __shared__ arrays of types aligned beyond 16 bytes are not supported on "
                "the host backend");
  return *static_cast<unbounded_array<T>*>(dynamic_shared_base);
}

template <class T>
struct dynamic_shared_array {
  static_assert(fits_dynamic_shared<T>,
                "extern __shared__ arrays of types aligned beyond 16 bytes are not supported on "
                "the host backend");

  constexpr dynamic_shared_array() = default;
  T* data() const { return static_cast<T*>(dynamic_shared_base); }
  // Indexing, arithmetic and passing it on all go through the pointer, as with an array.
  operator T*() const { return data(); }
};

}  // namespace hostrt
}  // namespace ravuzav
