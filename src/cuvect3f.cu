#include "ravuzav/cuvect3f.hpp"

namespace ravuzav {

__host__ __device__ void mat3f_transpose(float* m) {
  detail::mat3_transpose(m);
}
__host__ __device__ void mat3f_copy(float* dst, const float* src) {
  detail::mat3_copy(dst, src);
}
__host__ __device__ float mat3f_det(const float* m) {
  return detail::mat3_det(m);
}
__host__ __device__ void mat3f_inverse(float* m) {
  detail::mat3_inverse(m);
}
__host__ __device__ cuvect3f mat3f_mult(const float* m, cuvect3f v) {
  return detail::mat3_mult(m, v);
}
__host__ __device__ void mat3f_mult(const float* a, const float* b, float* out) {
  detail::mat3_mult(a, b, out);
}
__host__ __device__ void mat3f_hodgedual(cuvect3f v, float* out) {
  detail::mat3_hodgedual(v, out);
}
__host__ __device__ void mat3f_hodgedual(const float* m, cuvect3f& v) {
  detail::mat3_hodgedual(m, v);
}
__host__ __device__ void mat3f_rot_from_axisangle(cuvect3f axis, float angle, float* out) {
  detail::mat3_rot_from_axisangle(axis, angle, out);
}

namespace {

// The draw in float, scaled by 2^-31 rather than divided by 2^31 - 1 as in double.
float unit_from_rand(int r) {
  return static_cast<float>(r) * 0x1p-31f;
}

}  // namespace

void test_cudavectf_logic1() {
  detail::print_vect_logic1<float>(unit_from_rand);
}

}  // namespace ravuzav
