/*
 * Builds CUDA's global atomic functions out of macros, one overload per name and type. Integer
 * operations that have a compiler builtin call it directly; float and double arithmetic, minimum,
 * maximum and the wrapping counters go through the compare-and-swap loop in atomic_update. Beside
 * the overloads of a name stands a catch-all template that fails to compile when chosen, which
 * turns an unsupported type into a readable message. atomicCAS returns its compare argument, which
 * the builtin overwrites with the value found when the exchange fails and leaves equal to it when
 * it succeeds. The float2 and float4 forms at the end are built on the float atomicAdd.
 */
#pragma once
// Device atomics on plain memory, real across workers. Each returns the old value, as in CUDA;
// only the types CUDA gives each function have one, and any other is a compile error.

#include <type_traits>

#include "ravuzav/hostrt/vector_types.hpp"

namespace ravuzav {
namespace hostrt {

// Keeps a parameter out of template deduction, so T comes from the pointer alone. For a short* and
// the literal 1, T is short and the 1 converts; if both were deduced, short and int would conflict
// and the catch-all with its message would drop out.
template <class T>
struct no_deduce {
  using type = T;
};
// False for each T, yet dependent on it, so a static_assert using it fires only when the template
// is instantiated. A plain false could be rejected where the template is defined, even if nobody
// calls it.
template <class T>
struct no_atomic : std::false_type {};

// Read-modify-write by compare-and-swap, for what the processor has no instruction for.
template <class T, class Op>
T atomic_update(T* address, Op op) {
  // Op may run several times for one update, so it must depend on its argument alone and have no
  // side effects.
  T old;
  // Relaxed order is enough for this first read: it is only a guess, which the exchange below
  // confirms or replaces.
  __atomic_load(address, &old, __ATOMIC_RELAXED);
  T desired;
  // A failed exchange writes the value it found into old, so the next round starts from fresh data
  // without another load. Adding 3 to 5 while another thread stores 7: the exchange expecting 5
  // fails, old becomes 7, and the next try stores 10. The weak form (true) may also fail with no
  // change in memory, which the loop absorbs. The comparison is of bytes, not of values, so a NaN
  // in memory matches itself and cannot keep the loop spinning.
  do {
    desired = op(old);
  } while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED));
  // The value the successful exchange replaced, not the first one read.
  return old;
}

}  // namespace hostrt
}  // namespace ravuzav

// The typed overloads are not templates, so they win when both match equally well: an unsigned
// int* with the literal 1 still reaches the unsigned int overload, though the 1 must convert in
// either. The return after the assertion only completes the body.
#define RAVUZAV_HOSTRT_NO_ATOMIC_ONE(name)                                                   \
  template <class T>                                                                         \
  T name(T*, typename ::ravuzav::hostrt::no_deduce<T>::type) {                               \
    static_assert(::ravuzav::hostrt::no_atomic<T>::value,                                    \
                  #name " does not exist for this type in CUDA, so not on the CPU runtime"); \
    return T();                                                                              \
  }
// Every atomic also comes scoped to the block and to the system; on one coherent memory the
// scopes are the same operation.
#define RAVUZAV_HOSTRT_NO_ATOMIC(name) \
  RAVUZAV_HOSTRT_NO_ATOMIC_ONE(name)   \
  RAVUZAV_HOSTRT_NO_ATOMIC_ONE(name##_block) RAVUZAV_HOSTRT_NO_ATOMIC_ONE(name##_system)

// For integer types only: the __atomic fetch and exchange_n builtins used here do not take
// floating-point operands, which is why the float atomicExch is an UPDATE instead. With 5 in
// memory, atomicAdd of 3 returns 5 and leaves 8.
#define RAVUZAV_HOSTRT_FETCH_ONE(name, builtin, T)  \
  inline T name(T* address, T val) {                \
    return builtin(address, val, __ATOMIC_SEQ_CST); \
  }
// Fetch on atomicAdd defines atomicAdd, atomicAdd_block and atomicAdd_system with identical
// bodies.
#define RAVUZAV_HOSTRT_FETCH(name, builtin, T)       \
  RAVUZAV_HOSTRT_FETCH_ONE(name, builtin, T)         \
  RAVUZAV_HOSTRT_FETCH_ONE(name##_block, builtin, T) \
  RAVUZAV_HOSTRT_FETCH_ONE(name##_system, builtin, T)
// expr is pasted into the lambda, so it must spell its operands old and val. A comma at its top
// level would split the macro argument, hence the outer parentheses in atomicExch's ((void)old,
// val).
#define RAVUZAV_HOSTRT_UPDATE_ONE(name, T, expr)                                          \
  inline T name(T* address, T val) {                                                      \
    return ::ravuzav::hostrt::atomic_update(address, [val](T old) -> T { return expr; }); \
  }
// The result is stored even when it equals the old value, so an atomicMin that changes nothing
// still performs a write.
#define RAVUZAV_HOSTRT_UPDATE(name, T, expr)       \
  RAVUZAV_HOSTRT_UPDATE_ONE(name, T, expr)         \
  RAVUZAV_HOSTRT_UPDATE_ONE(name##_block, T, expr) \
  RAVUZAV_HOSTRT_UPDATE_ONE(name##_system, T, expr)

// Each group pairs one catch-all with the overloads for its supported types. With val 3, atomicInc
// steps 0, 1, 2, 3, 0, a period of val + 1; atomicDec takes 2 to 1, and both 0 and 5 to 3.
RAVUZAV_HOSTRT_NO_ATOMIC(atomicAdd)
RAVUZAV_HOSTRT_FETCH(atomicAdd, __atomic_fetch_add, int)
RAVUZAV_HOSTRT_FETCH(atomicAdd, __atomic_fetch_add, unsigned int)
RAVUZAV_HOSTRT_FETCH(atomicAdd, __atomic_fetch_add, unsigned long long)
RAVUZAV_HOSTRT_UPDATE(atomicAdd, float, old + val)
RAVUZAV_HOSTRT_UPDATE(atomicAdd, double, old + val)

RAVUZAV_HOSTRT_NO_ATOMIC(atomicSub)
RAVUZAV_HOSTRT_FETCH(atomicSub, __atomic_fetch_sub, int)
RAVUZAV_HOSTRT_FETCH(atomicSub, __atomic_fetch_sub, unsigned int)

RAVUZAV_HOSTRT_NO_ATOMIC(atomicExch)
RAVUZAV_HOSTRT_FETCH(atomicExch, __atomic_exchange_n, int)
RAVUZAV_HOSTRT_FETCH(atomicExch, __atomic_exchange_n, unsigned int)
RAVUZAV_HOSTRT_FETCH(atomicExch, __atomic_exchange_n, unsigned long long)
RAVUZAV_HOSTRT_UPDATE(atomicExch, float, ((void)old, val))

RAVUZAV_HOSTRT_NO_ATOMIC(atomicMin)
RAVUZAV_HOSTRT_UPDATE(atomicMin, int, old < val ? old : val)
RAVUZAV_HOSTRT_UPDATE(atomicMin, unsigned int, old < val ? old : val)
RAVUZAV_HOSTRT_UPDATE(atomicMin, long long, old < val ? old : val)
RAVUZAV_HOSTRT_UPDATE(atomicMin, unsigned long long, old < val ? old : val)

RAVUZAV_HOSTRT_NO_ATOMIC(atomicMax)
RAVUZAV_HOSTRT_UPDATE(atomicMax, int, old > val ? old : val)
RAVUZAV_HOSTRT_UPDATE(atomicMax, unsigned int, old > val ? old : val)
RAVUZAV_HOSTRT_UPDATE(atomicMax, long long, old > val ? old : val)
RAVUZAV_HOSTRT_UPDATE(atomicMax, unsigned long long, old > val ? old : val)

// CUDA's wrapping counters: atomicInc counts up to val and wraps to 0; atomicDec counts down
// and wraps to val from 0 or from anything above val.
RAVUZAV_HOSTRT_NO_ATOMIC(atomicInc)
RAVUZAV_HOSTRT_UPDATE(atomicInc, unsigned int, old >= val ? 0u : old + 1u)
RAVUZAV_HOSTRT_NO_ATOMIC(atomicDec)
RAVUZAV_HOSTRT_UPDATE(atomicDec, unsigned int, old == 0u || old > val ? val : old - 1u)

RAVUZAV_HOSTRT_NO_ATOMIC(atomicAnd)
RAVUZAV_HOSTRT_FETCH(atomicAnd, __atomic_fetch_and, int)
RAVUZAV_HOSTRT_FETCH(atomicAnd, __atomic_fetch_and, unsigned int)
RAVUZAV_HOSTRT_FETCH(atomicAnd, __atomic_fetch_and, unsigned long long)
RAVUZAV_HOSTRT_FETCH(atomicAnd, __atomic_fetch_and, long long)
RAVUZAV_HOSTRT_NO_ATOMIC(atomicOr)
RAVUZAV_HOSTRT_FETCH(atomicOr, __atomic_fetch_or, int)
RAVUZAV_HOSTRT_FETCH(atomicOr, __atomic_fetch_or, unsigned int)
RAVUZAV_HOSTRT_FETCH(atomicOr, __atomic_fetch_or, unsigned long long)
RAVUZAV_HOSTRT_FETCH(atomicOr, __atomic_fetch_or, long long)
RAVUZAV_HOSTRT_NO_ATOMIC(atomicXor)
RAVUZAV_HOSTRT_FETCH(atomicXor, __atomic_fetch_xor, int)
RAVUZAV_HOSTRT_FETCH(atomicXor, __atomic_fetch_xor, unsigned int)
RAVUZAV_HOSTRT_FETCH(atomicXor, __atomic_fetch_xor, unsigned long long)
RAVUZAV_HOSTRT_FETCH(atomicXor, __atomic_fetch_xor, long long)

#undef RAVUZAV_HOSTRT_NO_ATOMIC
#undef RAVUZAV_HOSTRT_NO_ATOMIC_ONE
#undef RAVUZAV_HOSTRT_FETCH
#undef RAVUZAV_HOSTRT_FETCH_ONE
#undef RAVUZAV_HOSTRT_UPDATE
#undef RAVUZAV_HOSTRT_UPDATE_ONE

#define RAVUZAV_HOSTRT_NO_CAS(name)                                                          \
  template <class T>                                                                         \
  T name(T*, typename ::ravuzav::hostrt::no_deduce<T>::type,                                 \
         typename ::ravuzav::hostrt::no_deduce<T>::type) {                                   \
    static_assert(::ravuzav::hostrt::no_atomic<T>::value,                                    \
                  #name " does not exist for this type in CUDA, so not on the CPU runtime"); \
    return T();                                                                              \
  }
RAVUZAV_HOSTRT_NO_CAS(atomicCAS)
RAVUZAV_HOSTRT_NO_CAS(atomicCAS_block)
RAVUZAV_HOSTRT_NO_CAS(atomicCAS_system)
#undef RAVUZAV_HOSTRT_NO_CAS
#define RAVUZAV_HOSTRT_CAS(name, T)                                              \
  inline T name(T* address, T compare, T val) {                                  \
    __atomic_compare_exchange_n(address, &compare, val, false, __ATOMIC_SEQ_CST, \
                                __ATOMIC_SEQ_CST);                               \
    return compare;                                                              \
  }
RAVUZAV_HOSTRT_CAS(atomicCAS, int)
RAVUZAV_HOSTRT_CAS(atomicCAS, unsigned int)
RAVUZAV_HOSTRT_CAS(atomicCAS, unsigned long long)
RAVUZAV_HOSTRT_CAS(atomicCAS, unsigned short)
RAVUZAV_HOSTRT_CAS(atomicCAS_block, int)
RAVUZAV_HOSTRT_CAS(atomicCAS_block, unsigned int)
RAVUZAV_HOSTRT_CAS(atomicCAS_block, unsigned long long)
RAVUZAV_HOSTRT_CAS(atomicCAS_system, int)
RAVUZAV_HOSTRT_CAS(atomicCAS_system, unsigned int)
RAVUZAV_HOSTRT_CAS(atomicCAS_system, unsigned long long)
#undef RAVUZAV_HOSTRT_CAS

// Pairs and quadruples of floats add element by element, each element atomically, as CUDA
// guarantees them.
inline float2 atomicAdd(float2* address, float2 val) {
  // The pair is not updated as a unit, and the order of the two additions is unspecified. Two
  // threads adding (1, 1) to (0, 0) leave (2, 2), but may get back (0, 1) and (1, 0), a pair that
  // was never in memory as such.
  return make_float2(atomicAdd(&address->x, val.x), atomicAdd(&address->y, val.y));
}
// Only the unsuffixed name has vector forms; atomicAdd_block on a float4* selects the catch-all
// and does not compile.
inline float4 atomicAdd(float4* address, float4 val) {
  // Four separate compare-and-swap loops, so a concurrent reader can see some elements already
  // added and others not.
  return make_float4(atomicAdd(&address->x, val.x), atomicAdd(&address->y, val.y),
                     atomicAdd(&address->z, val.z), atomicAdd(&address->w, val.w));
}
