#pragma once
// Loads and stores with cache hints. A CPU has one coherent memory, so each is a plain access;
// the types are those CUDA gives them (any trivially copyable T here, a superset).

#include "ravuzav/hostrt/atomics.hpp"

template <class T>
inline T __ldg(const T* p) {
  return *p;
}
template <class T>
inline T __ldcg(const T* p) {
  return *p;
}
template <class T>
inline T __ldca(const T* p) {
  return *p;
}
template <class T>
inline T __ldcs(const T* p) {
  return *p;
}
template <class T>
inline T __ldlu(const T* p) {
  return *p;
}
// A load that must see other threads' latest writes is never kept in a register across a spin.
template <class T>
inline T __ldcv(const T* p) {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  const T v = *p;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  return v;
}
template <class T>
inline void __stwb(T* p, typename ravuzav::hostrt::no_deduce<T>::type v) {
  *p = v;
}
template <class T>
inline void __stcg(T* p, typename ravuzav::hostrt::no_deduce<T>::type v) {
  *p = v;
}
template <class T>
inline void __stcs(T* p, typename ravuzav::hostrt::no_deduce<T>::type v) {
  *p = v;
}
template <class T>
inline void __stwt(T* p, typename ravuzav::hostrt::no_deduce<T>::type v) {
  *p = v;
}
