// A user's kernels, one per heavy public routine, without launch bounds: each must fit the
// library's default 512 threads per block (at most 128 registers) with no local memory and no
// spills, and with no stack frame beyond the one the toolkit's own sine and cosine carry for
// their large-argument reduction (measured here by the kernels in fit::toolkit). The check in
// tools/check_gpu_build.sh links them per architecture and reads their resource usage.

#include "ravuzav/ravuzav.hpp"

namespace fit {

using namespace ravuzav;
using cmp::cucomp128;
using cmp::cucomp64;

template <class F, class In, class Out>
__global__ void apply_kf(const In* in, Out* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = F()(in[i]);
}

struct minverse4 {
  __device__ cumat4 operator()(cumat4 m) const { return minverse(m); }
};
struct inverse4_method {
  __device__ cumat4 operator()(cumat4 m) const { return m.inverse(); }
};
struct minverse4f {
  __device__ cumat4f operator()(cumat4f m) const { return minverse(m); }
};
struct det4 {
  __device__ double operator()(cumat4 m) const { return m.det(); }
};
struct inverse3 {
  __device__ cumat3 operator()(cumat3 m) const {
    mat3_inverse(m.data);
    return m;
  }
};
struct inverse3_method {
  __device__ cumat3 operator()(cumat3 m) const { return m.inverse(); }
};
struct inverse3f {
  __device__ cumat3f operator()(cumat3f m) const {
    mat3f_inverse(m.data);
    return m;
  }
};
namespace with_trig {
struct rotation3 {
  __device__ cumat3 operator()(cuvect4 axis_angle) const {
    cumat3 r;
    mat3_rot_from_axisangle(cuvect3(axis_angle.x, axis_angle.y, axis_angle.z), axis_angle.w,
                            r.data);
    return r;
  }
};
struct rotation3f {
  __device__ cumat3f operator()(cuvect4f axis_angle) const {
    cumat3f r;
    mat3f_rot_from_axisangle(cuvect3f(axis_angle.x, axis_angle.y, axis_angle.z), axis_angle.w,
                             r.data);
    return r;
  }
};
}  // namespace with_trig

struct azel {
  __device__ cuvect2 operator()(cuvect3 v) const {
    cuvect2 r;
    get_azel(v.x, v.y, v.z, &r.x, &r.y);
    return r;
  }
};
namespace with_trig {
struct normal_draw {
  __device__ float operator()(int seed) const { return dpr32_randnf(&seed); }
};

// Every elementary function of both widths; pow with a complex and a real exponent.
template <class C>
struct elementary {
  __device__ C operator()(C z) const {
    return ((cmp::exp(z) + cmp::log(z)) + (cmp::pow(z, z) + cmp::pow(z, 2))) +
           ((cmp::sin(z) + cmp::cos(z)) + cmp::tan(z)) +
           ((cmp::sinh(z) + cmp::cosh(z)) + cmp::tanh(z));
  }
};
struct elementary128 : elementary<cucomp128> {};
struct elementary64 : elementary<cucomp64> {};
}  // namespace with_trig

namespace toolkit {
struct cosine_float {
  __device__ float operator()(float x) const { return cosf(x); }
};
struct sincos_float {
  __device__ cuvect2f operator()(float x) const {
    cuvect2f r;
    sincosf(x, &r.x, &r.y);
    return r;
  }
};
struct sincos_double {
  __device__ cuvect2 operator()(double x) const {
    cuvect2 r;
    sincos(x, &r.x, &r.y);
    return r;
  }
};
}  // namespace toolkit

// The linker keeps only kernels the host side refers to, so every one of them is named here.
template <class F, class In, class Out>
const void* kernel() {
  return reinterpret_cast<const void*>(apply_kf<F, In, Out>);
}

const void* const kernels[] = {
    kernel<minverse4, cumat4, cumat4>(),
    kernel<inverse4_method, cumat4, cumat4>(),
    kernel<minverse4f, cumat4f, cumat4f>(),
    kernel<det4, cumat4, double>(),
    kernel<inverse3, cumat3, cumat3>(),
    kernel<inverse3_method, cumat3, cumat3>(),
    kernel<inverse3f, cumat3f, cumat3f>(),
    kernel<azel, cuvect3, cuvect2>(),
    kernel<with_trig::rotation3, cuvect4, cumat3>(),
    kernel<with_trig::rotation3f, cuvect4f, cumat3f>(),
    kernel<with_trig::normal_draw, int, float>(),
    kernel<with_trig::elementary128, cucomp128, cucomp128>(),
    kernel<with_trig::elementary64, cucomp64, cucomp64>(),
    kernel<toolkit::cosine_float, float, float>(),
    kernel<toolkit::sincos_float, float, cuvect2f>(),
    kernel<toolkit::sincos_double, double, cuvect2>(),
};

}  // namespace fit

int main(int argc, char**) {
  return fit::kernels[argc % (sizeof fit::kernels / sizeof fit::kernels[0])] == nullptr;
}
