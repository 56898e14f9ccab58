// A dot product of __half vectors: pairs are loaded as __half2 and multiplied with __hmul2,
// the products are added in float, reduced with warp shuffles and added to the total
// atomically. Entries k / 8 with |k| <= 16 make every half product exact and every float sum
// exact, so the total must equal the host's. Elementwise __hfma and the half operators are
// checked against the host's exact values, and __float2half's rounding against a table of bit
// patterns; results are read back as raw bits and decoded on the host.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <cuda_fp16.h>

#include "program_check.cuh"

__global__ void dot_half2(const __half2* a, const __half2* b, int pairs, float* total) {
  float sum = 0.0f;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < pairs; i += gridDim.x * blockDim.x) {
    const __half2 p = __hmul2(a[i], b[i]);
    sum += __low2float(p) + __high2float(p);
  }
  for (int offset = warpSize / 2; offset > 0; offset /= 2)
    sum += __shfl_down_sync(0xffffffffu, sum, offset);
  if (threadIdx.x % warpSize == 0) atomicAdd(total, sum);
}

__global__ void fused(const __half* a, const __half* b, const __half* c, __half* by_fma,
                      __half* by_operators, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  by_fma[i] = __hfma(a[i], b[i], c[i]);
  by_operators[i] = a[i] * b[i] + c[i];
}

__global__ void to_half(const float* in, __half* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = __float2half(in[i]);
}

std::uint16_t half_bits(__half h) {
  std::uint16_t u;
  std::memcpy(&u, &h, sizeof u);
  return u;
}

float decode(std::uint16_t h) {
  const int e = (h >> 10) & 31, f = h & 1023;
  const float v = e == 0    ? std::ldexp(static_cast<float>(f), -24)
                  : e == 31 ? (f != 0 ? NAN : INFINITY)
                            : std::ldexp(static_cast<float>(f + 1024), e - 25);
  return h >> 15 ? -v : v;
}

int main() {
  require_device("half_dot");
  mismatches bad{"half_dot"};
  static_assert(sizeof(__half) == 2 && sizeof(__half2) == 4, "CUDA's sizes");

  const int n = 1 << 16;
  std::vector<__half> a(n), b(n), c(n);
  std::vector<float> fa(n), fb(n), fc(n);
  double want = 0;
  for (int i = 0; i < n; ++i) {
    fa[i] = static_cast<float>((i * 7) % 33 - 16) / 8.0f;
    fb[i] = static_cast<float>((i * 11 + 5) % 33 - 16) / 8.0f;
    fc[i] = static_cast<float>(i % 129 - 64) / 64.0f;
    a[i] = __float2half(fa[i]);
    b[i] = __float2half(fb[i]);
    c[i] = __float2half(fc[i]);
    want += static_cast<double>(fa[i]) * fb[i];
  }
  __half *da, *db, *dc, *dfma, *dops;
  float* total;
  CHECK(cudaMalloc(&da, n * sizeof(__half)));
  CHECK(cudaMalloc(&db, n * sizeof(__half)));
  CHECK(cudaMalloc(&dc, n * sizeof(__half)));
  CHECK(cudaMalloc(&dfma, n * sizeof(__half)));
  CHECK(cudaMalloc(&dops, n * sizeof(__half)));
  CHECK(cudaMalloc(&total, sizeof(float)));
  CHECK(cudaMemcpy(da, a.data(), n * sizeof(__half), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(db, b.data(), n * sizeof(__half), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(dc, c.data(), n * sizeof(__half), cudaMemcpyHostToDevice));
  for (int i = 0; i < n; ++i)
    bad.expect(decode(half_bits(a[i])) == fa[i], "__float2half on the host: %g", fa[i]);

  CHECK(cudaMemset(total, 0, sizeof(float)));
  dot_half2<<<32, 256>>>(reinterpret_cast<const __half2*>(da), reinterpret_cast<const __half2*>(db),
                         n / 2, total);
  CHECK(cudaGetLastError());
  float got = 0;
  CHECK(cudaMemcpy(&got, total, sizeof got, cudaMemcpyDeviceToHost));
  bad.expect(got == want, "dot product %g, expected %g", got, want);

  fused<<<(n + 255) / 256, 256>>>(da, db, dc, dfma, dops, n);
  CHECK(cudaGetLastError());
  std::vector<__half> by_fma(n), by_ops(n);
  CHECK(cudaMemcpy(by_fma.data(), dfma, n * sizeof(__half), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(by_ops.data(), dops, n * sizeof(__half), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) {
    const float exact = fa[i] * fb[i] + fc[i];
    bad.expect(decode(half_bits(by_fma[i])) == exact, "__hfma(%g, %g, %g) = %g", fa[i], fb[i],
               fc[i], decode(half_bits(by_fma[i])));
    bad.expect(decode(half_bits(by_ops[i])) == exact, "%g * %g + %g = %g", fa[i], fb[i], fc[i],
               decode(half_bits(by_ops[i])));
  }

  // Round to nearest, ties to even, at 1, at the top of the range and in the subnormals.
  struct conversion {
    float in;
    std::uint16_t bits;
  };
  const conversion table[] = {
      {1.0f, 0x3c00},
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},
      {-2.5f, 0xc100},
      {1.0f / 3.0f, 0x3555},
      {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},
      {65520.0f, 0x7c00},
      {INFINITY, 0x7c00},
      {-0.0f, 0x8000},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},
      {std::ldexp(1.5f, -25), 0x0001},
      {std::ldexp(1.0f, -14), 0x0400},
      {std::ldexp(1023.5f, -24), 0x0400},
  };
  const int m = sizeof table / sizeof table[0];
  float* din;
  __half* dout;
  CHECK(cudaMalloc(&din, (m + 1) * sizeof(float)));
  CHECK(cudaMalloc(&dout, (m + 1) * sizeof(__half)));
  std::vector<float> ins(m + 1);
  for (int i = 0; i < m; ++i)
    ins[i] = table[i].in;
  ins[m] = NAN;
  CHECK(cudaMemcpy(din, ins.data(), (m + 1) * sizeof(float), cudaMemcpyHostToDevice));
  to_half<<<1, 32>>>(din, dout, m + 1);
  CHECK(cudaGetLastError());
  std::vector<__half> outs(m + 1);
  CHECK(cudaMemcpy(outs.data(), dout, (m + 1) * sizeof(__half), cudaMemcpyDeviceToHost));
  for (int i = 0; i < m; ++i)
    bad.expect(half_bits(outs[i]) == table[i].bits, "__float2half(%a) = 0x%04x, expected 0x%04x",
               table[i].in, half_bits(outs[i]), table[i].bits);
  bad.expect(std::isnan(decode(half_bits(outs[m]))), "__float2half(NaN) = 0x%04x",
             half_bits(outs[m]));

  for (void* p : {static_cast<void*>(da), static_cast<void*>(db), static_cast<void*>(dc),
                  static_cast<void*>(dfma), static_cast<void*>(dops), static_cast<void*>(total),
                  static_cast<void*>(din), static_cast<void*>(dout)})
    CHECK(cudaFree(p));
  return bad.finish();
}
