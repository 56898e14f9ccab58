#pragma once
// CUDA's integer min and max: plain overloads for each pair of types (a mix of signed and
// unsigned compares as unsigned, as C++'s usual conversions would), never templates, so they
// neither compete with std::min nor change what a call on other types finds.

#define RAVUZAV_HOSTRT_MINMAX(R, A, B)                    \
  inline R min(A a, B b) {                                \
    return static_cast<R>(a) < static_cast<R>(b) ? a : b; \
  }                                                       \
  inline R max(A a, B b) {                                \
    return static_cast<R>(a) > static_cast<R>(b) ? a : b; \
  }
RAVUZAV_HOSTRT_MINMAX(int, int, int)
RAVUZAV_HOSTRT_MINMAX(unsigned int, unsigned int, unsigned int)
RAVUZAV_HOSTRT_MINMAX(unsigned int, int, unsigned int)
RAVUZAV_HOSTRT_MINMAX(unsigned int, unsigned int, int)
RAVUZAV_HOSTRT_MINMAX(long, long, long)
RAVUZAV_HOSTRT_MINMAX(unsigned long, unsigned long, unsigned long)
RAVUZAV_HOSTRT_MINMAX(unsigned long, long, unsigned long)
RAVUZAV_HOSTRT_MINMAX(unsigned long, unsigned long, long)
RAVUZAV_HOSTRT_MINMAX(long long, long long, long long)
RAVUZAV_HOSTRT_MINMAX(unsigned long long, unsigned long long, unsigned long long)
RAVUZAV_HOSTRT_MINMAX(unsigned long long, long long, unsigned long long)
RAVUZAV_HOSTRT_MINMAX(unsigned long long, unsigned long long, long long)
#undef RAVUZAV_HOSTRT_MINMAX

inline unsigned int umin(unsigned int a, unsigned int b) {
  return min(a, b);
}
inline unsigned int umax(unsigned int a, unsigned int b) {
  return max(a, b);
}
inline long long llmin(long long a, long long b) {
  return min(a, b);
}
inline long long llmax(long long a, long long b) {
  return max(a, b);
}
inline unsigned long long ullmin(unsigned long long a, unsigned long long b) {
  return min(a, b);
}
inline unsigned long long ullmax(unsigned long long a, unsigned long long b) {
  return max(a, b);
}
