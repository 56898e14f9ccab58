// One leapfrog step of an all-pairs n-body system: positions and masses in float4, tiles of
// bodies staged through shared memory, an unrolled inner loop, rsqrtf for the softened inverse
// distance and __fmaf_rn for every multiply-add, so the only operation whose rounding the device
// may choose is rsqrtf (2 ulp in CUDA's tables). The host repeats the step in the same order in
// double-rounded float; each acceleration component may differ from it by 16 ulp of the sum of
// the magnitudes of its terms (rsqrtf's 2 ulp cubed, carried through the products, and the
// partial sums they shift), and a position or velocity by that error times the time step.

#include <cmath>
#include <vector>

#include "program_check.cuh"

constexpr int tile = 128;
constexpr float softening2 = 1e-3f;

static_assert(sizeof(float4) == 16 && alignof(float4) == 16, "float4 is one 16-byte load");

// The acceleration that body `other` (xyz, mass in w) gives a body at `self`, added to `acc`.
__device__ void interact(float3& acc, float4 self, float4 other) {
  const float dx = other.x - self.x;
  const float dy = other.y - self.y;
  const float dz = other.z - self.z;
  const float r2 = __fmaf_rn(dz, dz, __fmaf_rn(dy, dy, __fmaf_rn(dx, dx, softening2)));
  const float inv = rsqrtf(r2);
  const float s = __fmul_rn(other.w, __fmul_rn(inv, __fmul_rn(inv, inv)));
  acc.x = __fmaf_rn(dx, s, acc.x);
  acc.y = __fmaf_rn(dy, s, acc.y);
  acc.z = __fmaf_rn(dz, s, acc.z);
}

// n is a multiple of the block size, which is `tile`.
__global__ void step(const float4* pos, const float4* vel, float4* pos_out, float4* vel_out,
                     float3* acc_out, int n, float dt) {
  __shared__ float4 staged[tile];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const float4 self = pos[i];
  float3 acc = make_float3(0.0f, 0.0f, 0.0f);
  for (int base = 0; base < n; base += tile) {
    staged[threadIdx.x] = pos[base + threadIdx.x];
    __syncthreads();
#pragma unroll 8
    for (int j = 0; j < tile; ++j)
      interact(acc, self, staged[j]);
    __syncthreads();
  }
  const float4 v = __ldg(&vel[i]);
  const float4 nv = make_float4(__fmaf_rn(acc.x, dt, v.x), __fmaf_rn(acc.y, dt, v.y),
                                __fmaf_rn(acc.z, dt, v.z), 0);
  vel_out[i] = nv;
  pos_out[i] = make_float4(__fmaf_rn(nv.x, dt, self.x), __fmaf_rn(nv.y, dt, self.y),
                           __fmaf_rn(nv.z, dt, self.z), self.w);
  acc_out[i] = acc;
}

struct host_body {
  float a[3];
  double magnitude[3];  // sum of |term| per component, the scale of its rounding error
};

static float host_rsqrt(float x) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
}

static host_body host_acceleration(const std::vector<float4>& pos, int i) {
  host_body b{{0, 0, 0}, {0, 0, 0}};
  const float4 self = pos[i];
  for (const float4& other : pos) {
    const float d[3] = {other.x - self.x, other.y - self.y, other.z - self.z};
    const float r2 = std::fma(d[2], d[2], std::fma(d[1], d[1], std::fma(d[0], d[0], softening2)));
    const float inv = host_rsqrt(r2);
    const float s = other.w * (inv * (inv * inv));
    for (int c = 0; c < 3; ++c) {
      b.a[c] = std::fma(d[c], s, b.a[c]);
      b.magnitude[c] += std::fabs(static_cast<double>(d[c]) * s);
    }
  }
  return b;
}

int main() {
  require_device("nbody_step");
  mismatches bad{"nbody_step"};
  const int n = 2048;
  const float dt = 0.01f;
  std::vector<float4> pos(n), vel(n);
  unsigned state = 12345u;
  auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f;
  };
  for (int i = 0; i < n; ++i) {
    pos[i] = make_float4(uniform(), uniform(), uniform(), 0.5f + 0.5f * uniform() * uniform());
    vel[i] = make_float4(0.1f * uniform(), 0.1f * uniform(), 0.1f * uniform(), 0.0f);
  }
  float4 *d_pos, *d_vel, *d_pos_out, *d_vel_out;
  float3* d_acc;
  CHECK(cudaMalloc(&d_pos, n * sizeof(float4)));
  CHECK(cudaMalloc(&d_vel, n * sizeof(float4)));
  CHECK(cudaMalloc(&d_pos_out, n * sizeof(float4)));
  CHECK(cudaMalloc(&d_vel_out, n * sizeof(float4)));
  CHECK(cudaMalloc(&d_acc, n * sizeof(float3)));
  CHECK(cudaMemcpy(d_pos, pos.data(), n * sizeof(float4), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_vel, vel.data(), n * sizeof(float4), cudaMemcpyHostToDevice));
  step<<<n / tile, tile>>>(d_pos, d_vel, d_pos_out, d_vel_out, d_acc, n, dt);
  CHECK(cudaGetLastError());
  std::vector<float4> pos_out(n), vel_out(n);
  std::vector<float3> acc(n);
  CHECK(cudaMemcpy(pos_out.data(), d_pos_out, n * sizeof(float4), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(vel_out.data(), d_vel_out, n * sizeof(float4), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(acc.data(), d_acc, n * sizeof(float3), cudaMemcpyDeviceToHost));

  const double ulp16 = 16.0 * std::ldexp(1.0, -24);
  double worst = 0.0;  // the largest error seen, in units of its bound
  for (int i = 0; i < n; ++i) {
    const host_body want = host_acceleration(pos, i);
    const float got_a[3] = {acc[i].x, acc[i].y, acc[i].z};
    const float v0[3] = {vel[i].x, vel[i].y, vel[i].z};
    const float p0[3] = {pos[i].x, pos[i].y, pos[i].z};
    const float got_v[3] = {vel_out[i].x, vel_out[i].y, vel_out[i].z};
    const float got_p[3] = {pos_out[i].x, pos_out[i].y, pos_out[i].z};
    for (int c = 0; c < 3; ++c) {
      const double bound_a = ulp16 * want.magnitude[c];
      const double err_a = std::fabs(static_cast<double>(got_a[c]) - want.a[c]);
      worst = std::fmax(worst, err_a / bound_a);
      bad.expect(err_a <= bound_a, "body %d acc[%d]: %.9g, host %.9g (bound %.3g)", i, c, got_a[c],
                 want.a[c], bound_a);
      // The velocity and position follow from the device's own acceleration exactly.
      const float want_v = std::fma(got_a[c], dt, v0[c]);
      const float want_p = std::fma(want_v, dt, p0[c]);
      bad.expect(got_v[c] == want_v && got_p[c] == want_p,
                 "body %d [%d]: v %.9g p %.9g, from its acceleration v %.9g p %.9g", i, c, got_v[c],
                 got_p[c], want_v, want_p);
    }
    bad.expect(pos_out[i].w == pos[i].w && vel_out[i].w == 0.0f, "body %d: mass %g, vel.w %g", i,
               pos_out[i].w, vel_out[i].w);
  }
  std::printf("nbody_step: largest acceleration error %.3f of its bound\n", worst);
  CHECK(cudaFree(d_pos));
  CHECK(cudaFree(d_vel));
  CHECK(cudaFree(d_pos_out));
  CHECK(cudaFree(d_vel_out));
  CHECK(cudaFree(d_acc));
  return bad.finish();
}
