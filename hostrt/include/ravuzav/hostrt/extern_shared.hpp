#pragma once
// What a rewritten `extern __shared__ T name[]` declares: an empty object that reads as the
// block's dynamic shared memory, an array of T, wherever the declaration stands (a kernel, a
// device function, namespace scope).

#include <cstddef>
#include <type_traits>

#include "ravuzav/hostrt/shared_memory.hpp"

namespace ravuzav {
namespace hostrt {

template <class T>
struct dynamic_shared_array {
  // The memory comes from operator new[], so it is aligned as the runtime guarantees CUDA's
  // dynamic shared memory to be (16 bytes), and no further.
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "extern __shared__ arrays of types aligned beyond 16 bytes are not supported on "
                "the host backend");

  constexpr dynamic_shared_array() = default;
  T* data() const { return static_cast<T*>(dynamic_shared_base); }
  // Indexing, arithmetic and passing it on all go through the pointer, as with an array.
  operator T*() const { return data(); }
};

}  // namespace hostrt
}  // namespace ravuzav
