#pragma once
// The single-precision names of the 2-D family; the types are the templates of cuvect2.hpp.

#include "ravuzav/cuvect2.hpp"

namespace ravuzav {

inline namespace RAVUZAV_FP_ABI {
/// A 2-D vector of floats, the single-precision twin of cuvect2.
using cuvect2f = basic_cuvect2<float>;
/// A 2x2 column-major matrix of floats, the single-precision twin of cumat2.
using cumat2f = basic_cumat2<float>;

static_assert(sizeof(cuvect2f) == 2 * sizeof(float) && offsetof(cuvect2f, x) == 0 &&
                  offsetof(cuvect2f, y) == sizeof(float),
              "cuvect2f is exactly x then y");
static_assert(sizeof(cumat2f) == 4 * sizeof(float) && offsetof(cumat2f, data) == 0,
              "cumat2f is exactly its four elements");
static_assert(std::is_trivially_copyable<cuvect2f>::value &&
                  std::is_trivially_copyable<cumat2f>::value,
              "copied bytewise between host and device");

__host__ __device__ inline float cuvect2f_dot(cuvect2f a, cuvect2f b) {
  return basic_cuvect2_dot(a, b);
}
__host__ __device__ inline float cuvect2f_cross(cuvect2f a, cuvect2f b) {
  return basic_cuvect2_cross(a, b);
}
__host__ __device__ inline float cuvect2f_norm(cuvect2f v) {
  return basic_cuvect2_norm(v);
}
__host__ __device__ inline cuvect2f cuvect2f_normalize(cuvect2f v) {
  return basic_cuvect2_normalize(v);
}
__host__ __device__ inline cuvect2f cuvect2f_proj(cuvect2f a, cuvect2f b) {
  return basic_cuvect2_proj(a, b);
}

__host__ __device__ inline void mat2f_copy(float* dst, const float* src) {
  basic_mat2_copy(dst, src);
}
__host__ __device__ inline void mat2f_transpose(float* m) {
  basic_mat2_transpose(m);
}
__host__ __device__ inline void mat2f_inverse(float* m) {
  basic_mat2_inverse(m);
}
/// Single-precision sine and cosine, not the double ones rounded.
__host__ __device__ inline void mat2f_rot_from_angle(float theta, float* m) {
  basic_mat2_rot(cosf(theta), sinf(theta), m);
}
__host__ __device__ inline void mat2f_mult(const float* a, const float* b, float* out) {
  basic_mat2_mult(a, b, out);
}
__host__ __device__ inline cuvect2f mat2f_mult(const float* m, cuvect2f v) {
  return basic_mat2_mult(m, v);
}
}  // namespace RAVUZAV_FP_ABI

/// Empty by design; kept so the self-test table names every module.
void test_cuvect2f_1();

}  // namespace ravuzav
