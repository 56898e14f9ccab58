// A user's file: the whole library, the directive at file scope, then the standard math
// functions on doubles, in host code and in a kernel. Each must be the standard double routine,
// not a float overload of the library's that would round the argument.

#include <cmath>
#include <cstdint>

#include "ravuzav/ravuzav.hpp"
#include "support/support.hpp"

using namespace ravuzav;

namespace {

struct standard_math {
  double fabs_of, sqrt_of, floor_of, fmod_of;
  float fabsf_of;
  cuvect3 cross_of;
  cmp::cucomp128 squared;
};

// Both arguments need more than a float's 24 bits, so a detour through float shows.
__host__ __device__ standard_math evaluate(double x, double y) {
  standard_math r;
  r.fabs_of = fabs(-x);
  r.sqrt_of = sqrt(x);
  r.floor_of = floor(y);
  r.fmod_of = fmod(y, 3.0);
  r.fabsf_of = ravuzav::fabs(-0.1f);
  r.cross_of = cuvect3_cross(cuvect3(x, 0, 0), cuvect3(0, 1, 0));
  r.squared = cmp::pow(cmp::dtocomp(x, 0), 2.0);
  return r;
}

__global__ void evaluate_kf(double x, double y, standard_math* out) {
  if (blockIdx.x == 0 && threadIdx.x == 0) *out = evaluate(x, y);
}

const double operand = 0.1;
const double above_float = 16777217.5;  // 2^24 + 1.5 rounds to 2^24 in float

void expect_standard(const standard_math& r, const char* where) {
  SCOPED_TRACE(where);
  using ravuzav::test::bits;
  EXPECT_EQ(bits(r.fabs_of), bits(std::fabs(operand)));
  EXPECT_EQ(bits(r.sqrt_of), bits(std::sqrt(operand)));
  EXPECT_EQ(bits(r.floor_of), bits(std::floor(above_float)));
  EXPECT_EQ(bits(r.fmod_of), bits(std::fmod(above_float, 3.0)));
  EXPECT_EQ(bits(r.fabsf_of), bits(0.1f));
  EXPECT_EQ(bits(r.cross_of.z), bits(operand));
  EXPECT_GT(r.squared.re, 0.0099999);
  EXPECT_LT(r.squared.re, 0.0100001);
}

TEST(UsingNamespace, StandardMathOnDoublesIsTheStandardLibrarys) {
  // The values a float detour would give, so the comparisons above can tell the two apart.
  ASSERT_NE(std::fabs(operand), double(std::fabs(float(operand))));
  ASSERT_NE(std::sqrt(operand), double(std::sqrt(float(operand))));
  ASSERT_NE(std::floor(above_float), double(std::floor(float(above_float))));
  ASSERT_NE(std::fmod(above_float, 3.0), double(std::fmod(float(above_float), 3.0f)));
  expect_standard(evaluate(operand, above_float), "host");
}

TEST(UsingNamespace, StandardMathOnDoublesInAKernel) {
  RAVUZAV_REQUIRE_DEVICE();
  standard_math* d = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), sizeof(standard_math)), cudaSuccess);
  // The kernel stores members, never the padding after fabsf_of that the copy back reads.
  ASSERT_EQ(cudaMemset(d, 0, sizeof(standard_math)), cudaSuccess);
  launch(evaluate_kf, 1, 1, operand, above_float, d);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  standard_math r;
  ASSERT_EQ(cudaMemcpy(&r, d, sizeof r, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d);
  expect_standard(r, "device");
}

}  // namespace
