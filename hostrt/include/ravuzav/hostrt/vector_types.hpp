/*
 * Stamps out plain aggregate structs of one to four elements per scalar type, each with a
 * constexpr function that brace-initialises it. One macro does the work and takes the alignments
 * of the 2- and 4-element forms as arguments; a second macro wraps it for the 8-byte types and
 * adds the two 4-element forms that carry their alignment in their names. Both macros are
 * undefined once the last type is expanded, so they do not reach the files that include this one.
 * The grid size type at the end converts to and from the generated three-element unsigned vector,
 * so it has to come after the expansions.
 */
#pragma once
// CUDA's built-in vector types with its sizes and alignments (a 2- or 4-element type is aligned
// to its whole size up to 16 bytes, a 3-element one to its element), and their make_ functions.

#define RAVUZAV_HOSTRT_VECTORS(name, T, a2, a4)                 \
  struct name##1 {                                              \
    T x;                                                        \
  };                                                            \
  struct __attribute__((aligned(a2))) name##2 {                 \
    T x, y;                                                     \
  };                                                            \
  struct name##3 {                                              \
    T x, y, z;                                                  \
  };                                                            \
  struct __attribute__((aligned(a4))) name##4 {                 \
    T x, y, z, w;                                               \
  };                                                            \
  constexpr inline name##1 make_##name##1(T x) {                \
    return name##1 {x};                                         \
  }                                                             \
  constexpr inline name##2 make_##name##2(T x, T y) {           \
    return name##2 {x, y};                                      \
  }                                                             \
  constexpr inline name##3 make_##name##3(T x, T y, T z) {      \
    return name##3 {x, y, z};                                   \
  }                                                             \
  constexpr inline name##4 make_##name##4(T x, T y, T z, T w) { \
    return name##4 {x, y, z, w};                                \
  }

// The element type is spelled signed char because the signedness of plain char depends on the
// platform. The last two arguments are twice and four times the element size, capped at 16: short
// gives 4 and 8, int gives 8 and 16. The 3-element form takes no alignment, so an int3 is 12 bytes
// and an array of them has no padding.
RAVUZAV_HOSTRT_VECTORS(char, signed char, 2, 4)
RAVUZAV_HOSTRT_VECTORS(uchar, unsigned char, 2, 4)
RAVUZAV_HOSTRT_VECTORS(short, short, 4, 8)
RAVUZAV_HOSTRT_VECTORS(ushort, unsigned short, 4, 8)
RAVUZAV_HOSTRT_VECTORS(int, int, 8, 16)
RAVUZAV_HOSTRT_VECTORS(uint, unsigned int, 8, 16)
RAVUZAV_HOSTRT_VECTORS(float, float, 8, 16)

// The 4-element forms of the 8-byte types keep their 16-byte alignment; CUDA 13 deprecates
// them in favour of the _16a and _32a forms, which say their alignment.
#define RAVUZAV_HOSTRT_WIDE_VECTORS(name, T)                            \
  RAVUZAV_HOSTRT_VECTORS(name, T, 16, 16)                               \
  struct __attribute__((aligned(16))) name##4_16a {                     \
    T x, y, z, w;                                                       \
  };                                                                    \
  struct __attribute__((aligned(32))) name##4_32a {                     \
    T x, y, z, w;                                                       \
  };                                                                    \
  constexpr inline name##4_16a make_##name##4_16a(T x, T y, T z, T w) { \
    return {x, y, z, w};                                                \
  }                                                                     \
  constexpr inline name##4_32a make_##name##4_32a(T x, T y, T z, T w) { \
    return {x, y, z, w};                                                \
  }
RAVUZAV_HOSTRT_WIDE_VECTORS(long, long)
RAVUZAV_HOSTRT_WIDE_VECTORS(ulong, unsigned long)
RAVUZAV_HOSTRT_WIDE_VECTORS(longlong, long long)
RAVUZAV_HOSTRT_WIDE_VECTORS(ulonglong, unsigned long long)
RAVUZAV_HOSTRT_WIDE_VECTORS(double, double)
#undef RAVUZAV_HOSTRT_WIDE_VECTORS
#undef RAVUZAV_HOSTRT_VECTORS

struct dim3 {
  unsigned int x, y, z;
  // Left-out extents become 1, not 0, so the product of the three stays the intended count:
  // dim3(8) is 8 by 1 by 1. The constructor is not explicit, so a plain integer converts wherever
  // a dim3 is expected.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  // Together with the constructor above, this lets dim3 and uint3 stand in for each other without
  // a cast.
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
