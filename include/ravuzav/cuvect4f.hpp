#pragma once
// The single-precision names of the 4-D family; the types are the templates of cuvect4.hpp.

#include "ravuzav/cuvect4.hpp"

namespace ravuzav {

inline namespace RAVUZAV_FP_ABI {
/// A 4-D vector of floats, the single-precision twin of cuvect4.
using cuvect4f = basic_cuvect4<float>;
/// A 4x4 column-major matrix of floats, the single-precision twin of cumat4.
using cumat4f = basic_cumat4<float>;

static_assert(sizeof(cuvect4f) == 4 * sizeof(float) && offsetof(cuvect4f, x) == 0 &&
                  offsetof(cuvect4f, y) == sizeof(float) &&
                  offsetof(cuvect4f, z) == 2 * sizeof(float) &&
                  offsetof(cuvect4f, w) == 3 * sizeof(float),
              "cuvect4f is exactly x, y, z, w");
static_assert(sizeof(cumat4f) == 16 * sizeof(float) && offsetof(cumat4f, data) == 0,
              "cumat4f is exactly its sixteen elements");
static_assert(std::is_trivially_copyable<cuvect4f>::value &&
                  std::is_trivially_copyable<cumat4f>::value,
              "copied bytewise between host and device");

__host__ __device__ inline float cuvect4f_dot(cuvect4f a, cuvect4f b) {
  return basic_cuvect4_dot(a, b);
}
__host__ __device__ inline float cuvect4f_norm(cuvect4f v) {
  return basic_cuvect4_norm(v);
}
__host__ __device__ inline cuvect4f cuvect4f_normalize(cuvect4f v) {
  return basic_cuvect4_normalize(v);
}
__host__ __device__ inline cuvect4f cuvect4f_proj(cuvect4f a, cuvect4f b) {
  return basic_cuvect4_proj(a, b);
}
__host__ __device__ inline cumat4f minverse(cumat4f m) {
  return basic_minverse(m);
}
}  // namespace RAVUZAV_FP_ABI

}  // namespace ravuzav
