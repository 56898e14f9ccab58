// A user's kernels under a register cap and under launch bounds, device-linked against the
// installed library: every value routine they call must be compiled into them, so the cap
// applies, rather than be a library function with a register count of its own.

#include "ravuzav/ravuzav.hpp"

using namespace ravuzav;

__global__ void capped_kf(const cumat3* m, const cuvect4* a, cmp::cucomp128* z, double* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  cumat3 inv = m[i];
  mat3_inverse(inv.data);
  double rot[9];
  mat3_rot_from_axisangle(cuvect3(a[i].x, a[i].y, a[i].z), a[i].w, rot);
  int seed = i;
  const cumat4 m4 = minverse(cumat4());
  out[i] = inv[0] + rot[4] + arg(a[i].x, a[i].y) + dpr32_randnf(&seed) + m4[0];
  z[i] = cmp::pow(z[i], 2.0);
}

__global__ void __launch_bounds__(768) bounded_kf(const cuvect4* a, double* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  double rot[9];
  mat3_rot_from_axisangle(cuvect3(a[i].x, a[i].y, a[i].z), a[i].w, rot);
  double az, el;
  get_azel(a[i].x, a[i].y, a[i].z, &az, &el);
  out[i] = rot[0] + az + el;
}

// The host routines pull the library's objects, and with them its device code, into the link;
// naming the kernels keeps the linker from dropping them.
int main(int argc, char**) {
  if (argc > 1) {
    test_cudavect_logic1();
    test_kelcumath1();
    return dbuff_sum(static_cast<float*>(nullptr), 0) > 0;
  }
  const void* const kernels[] = {reinterpret_cast<const void*>(capped_kf),
                                 reinterpret_cast<const void*>(bounded_kf)};
  return kernels[0] == kernels[1];
}
