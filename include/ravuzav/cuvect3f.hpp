#pragma once
// The single-precision members of the 3-D family: the same templates as ravuzav/cuvect3.hpp,
// with float sine, cosine and square root and float infinity for a singular inverse.

#include "ravuzav/constants.hpp"
#include "ravuzav/cuvect3.hpp"

namespace ravuzav {

inline namespace RAVUZAV_FP_ABI {
/// A 3-D vector of floats, the single-precision twin of cuvect3.
using cuvect3f = basic_cuvect3<float>;
/// A 3x3 column-major matrix of floats, the single-precision twin of cumat3.
using cumat3f = basic_cumat3<float>;
static_assert(is_plain_cuvect3<float>(), "cuvect3f must be exactly x, y, z");
static_assert(is_plain_cumat3<float>(), "cumat3f must be exactly its nine elements");

__host__ __device__ inline float cuvect3f_dot(cuvect3f a, cuvect3f b) {
  return detail::dot(a, b);
}
__host__ __device__ inline cuvect3f cuvect3f_cross(cuvect3f a, cuvect3f b) {
  return detail::cross(a, b);
}
__host__ __device__ inline float cuvect3f_norm(cuvect3f v) {
  return detail::norm(v);
}
__host__ __device__ inline cuvect3f cuvect3f_normalize(cuvect3f v) {
  return detail::normalize(v);
}
__host__ __device__ inline cuvect3f cuvect3f_proj(cuvect3f a, cuvect3f b) {
  return detail::proj(a, b);
}

/// Routines on a caller's nine floats, column-major as cumat3f; as the mat3_ routines.
__host__ __device__ inline void mat3f_transpose(float* m) {
  detail::mat3_transpose(m);
}
__host__ __device__ inline void mat3f_copy(float* dst, const float* src) {
  detail::mat3_copy(dst, src);
}
__host__ __device__ inline float mat3f_det(const float* m) {
  return detail::mat3_det(m);
}
__host__ __device__ inline void mat3f_inverse(float* m) {
  detail::mat3_inverse(m);
}
__host__ __device__ inline cuvect3f mat3f_mult(const float* m, cuvect3f v) {
  return detail::mat3_mult(m, v);
}
__host__ __device__ inline void mat3f_mult(const float* a, const float* b, float* out) {
  detail::mat3_mult(a, b, out);
}
__host__ __device__ inline void mat3f_hodgedual(cuvect3f v, float* out) {
  detail::mat3_hodgedual(v, out);
}
__host__ __device__ inline void mat3f_hodgedual(const float* m, cuvect3f& v) {
  detail::mat3_hodgedual(m, v);
}
__host__ __device__ inline void mat3f_rot_from_axisangle(cuvect3f axis, float angle, float* out) {
  detail::mat3_rot_from_axisangle(axis, angle, out);
}
}  // namespace RAVUZAV_FP_ABI

/// test_cudavect_logic1 in single precision: the same 47 lines.
void test_cudavectf_logic1();

}  // namespace ravuzav
