// Interval arithmetic with the directed-rounding intrinsics. First each of __fadd_* and
// __fmul_* in all four modes against the host's rounding of the exact result (exact in double
// for these operands), bit for bit, signed zeros, overflow and underflow included. Then a cubic
// evaluated by Horner's rule over intervals, lower ends rounded down and upper ends up: the
// interval must contain the exact value of the cubic at both ends of its argument, computed on
// the host in integers, and stay a few units in the last place wide.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "program_check.cuh"

constexpr int OPS = 8;  // add then mul, each rn, rz, rd, ru

__global__ void rounded_ops(const float* a, const float* b, float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float x = a[i], y = b[i];
  float* r = out + OPS * i;
  r[0] = __fadd_rn(x, y);
  r[1] = __fadd_rz(x, y);
  r[2] = __fadd_rd(x, y);
  r[3] = __fadd_ru(x, y);
  r[4] = __fmul_rn(x, y);
  r[5] = __fmul_rz(x, y);
  r[6] = __fmul_rd(x, y);
  r[7] = __fmul_ru(x, y);
}

struct interval {
  float lo, hi;
};

__device__ interval add(interval a, float c) {
  return {__fadd_rd(a.lo, c), __fadd_ru(a.hi, c)};
}

__device__ interval mul(interval a, interval b) {
  const float lo = fminf(fminf(__fmul_rd(a.lo, b.lo), __fmul_rd(a.lo, b.hi)),
                         fminf(__fmul_rd(a.hi, b.lo), __fmul_rd(a.hi, b.hi)));
  const float hi = fmaxf(fmaxf(__fmul_ru(a.lo, b.lo), __fmul_ru(a.lo, b.hi)),
                         fmaxf(__fmul_ru(a.hi, b.lo), __fmul_ru(a.hi, b.hi)));
  return {lo, hi};
}

struct cubic {
  float c[4];  // c[0] + c[1] x + c[2] x^2 + c[3] x^3
};

__global__ void horner(cubic p, const interval* x, interval* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  interval acc{p.c[3], p.c[3]};
  for (int k = 2; k >= 0; --k)
    acc = add(mul(acc, x[i]), p.c[k]);
  out[i] = acc;
}

// The exact sum or product (exact in double for the operands used) rounded to float in one of
// the four modes; the host rounds to nearest.
float round_to_float(double exact, int mode, bool exact_zero_of_opposites) {
  if (exact == 0 && exact_zero_of_opposites) return mode == 2 ? -0.0f : 0.0f;
  float f = static_cast<float>(exact);
  const bool down = mode == 2 || (mode == 1 && exact > 0);
  const bool up = mode == 3 || (mode == 1 && exact < 0);
  if (down && static_cast<double>(f) > exact) f = std::nextafter(f, -INFINITY);
  if (up && static_cast<double>(f) < exact) f = std::nextafter(f, INFINITY);
  return f;
}

std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

void check_ops(mismatches& bad) {
  // Ties, a sum that cancels to zero, overflow (a sum of exactly 2^128, a tie at the largest
  // float's odd end), underflow into and below the subnormals.
  std::vector<float> a = {1.0f,
                          1.0f,
                          3.0f,
                          2.5f,
                          FLT_MAX,
                          FLT_MAX,
                          -FLT_MAX,
                          std::ldexp(1.5f, -75),
                          -std::ldexp(1.5f, -75),
                          1.0f / 3.0f};
  std::vector<float> b = {std::ldexp(1.0f, -24),
                          -std::ldexp(1.0f, -25),
                          1.0f / 3.0f,
                          -2.5f,
                          FLT_MAX,
                          std::ldexp(1.0f, 104),
                          -std::ldexp(1.0f, 103),
                          std::ldexp(1.25f, -75),
                          std::ldexp(1.25f, -75),
                          3.0f};
  std::uint32_t state = 7u;
  while (a.size() < 4096) {
    float v[2];
    for (float& x : v) {
      state = state * 1664525u + 1013904223u;
      const float mantissa = 1.0f + static_cast<float>(state >> 9) * std::ldexp(1.0f, -23);
      x = std::ldexp(mantissa, static_cast<int>(state % 17) - 8) * ((state >> 5) & 1 ? -1 : 1);
    }
    a.push_back(v[0]);
    b.push_back(v[1]);
  }
  const int n = static_cast<int>(a.size());
  float *da, *db, *dout;
  CHECK(cudaMalloc(&da, n * sizeof(float)));
  CHECK(cudaMalloc(&db, n * sizeof(float)));
  CHECK(cudaMalloc(&dout, OPS * n * sizeof(float)));
  CHECK(cudaMemcpy(da, a.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(db, b.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  rounded_ops<<<(n + 127) / 128, 128>>>(da, db, dout, n);
  CHECK(cudaGetLastError());
  std::vector<float> got(OPS * n);
  CHECK(cudaMemcpy(got.data(), dout, got.size() * sizeof(float), cudaMemcpyDeviceToHost));
  const char* names[OPS] = {"__fadd_rn", "__fadd_rz", "__fadd_rd", "__fadd_ru",
                            "__fmul_rn", "__fmul_rz", "__fmul_rd", "__fmul_ru"};
  for (int i = 0; i < n; ++i)
    for (int op = 0; op < OPS; ++op) {
      const bool is_add = op < 4;
      const double exact =
          is_add ? static_cast<double>(a[i]) + b[i] : static_cast<double>(a[i]) * b[i];
      const float want = round_to_float(exact, op % 4, is_add && a[i] == -b[i]);
      const float g = got[OPS * i + op];
      bad.expect(bits(g) == bits(want), "%s(%a, %a) = %a, expected %a", names[op], a[i], b[i], g,
                 want);
    }
  CHECK(cudaFree(da));
  CHECK(cudaFree(db));
  CHECK(cudaFree(dout));
}

void check_horner(mismatches& bad) {
  // Coefficients m / 16 and arguments k / 1024: the cubic's exact value is an integer over
  // 2^34 small enough for a long double to hold exactly.
  const int m[4] = {-27, 53, -11, 6};
  cubic p;
  for (int i = 0; i < 4; ++i)
    p.c[i] = static_cast<float>(m[i]) / 16.0f;
  auto exact = [&](long long k) {
    long long num = 0, power = 1, scale = 1024LL * 1024 * 1024;
    for (int i = 0; i < 4; ++i) {
      num += m[i] * power * scale;
      power *= k;
      scale /= 1024;
    }
    return std::ldexp(static_cast<long double>(num), -34);
  };
  std::vector<interval> x;
  std::vector<int> ends;
  for (int k = -2048; k <= 2048; k += 7) {
    const int width = k % 3 == 0 ? 0 : (k * 13 & 63);  // points and short intervals
    x.push_back({static_cast<float>(k) / 1024.0f, static_cast<float>(k + width) / 1024.0f});
    ends.push_back(k);
    ends.push_back(k + width);
  }
  const int n = static_cast<int>(x.size());
  interval *dx, *dout;
  CHECK(cudaMalloc(&dx, n * sizeof(interval)));
  CHECK(cudaMalloc(&dout, n * sizeof(interval)));
  CHECK(cudaMemcpy(dx, x.data(), n * sizeof(interval), cudaMemcpyHostToDevice));
  horner<<<(n + 63) / 64, 64>>>(p, dx, dout, n);
  CHECK(cudaGetLastError());
  std::vector<interval> got(n);
  CHECK(cudaMemcpy(got.data(), dout, n * sizeof(interval), cudaMemcpyDeviceToHost));
  int strict = 0;
  for (int i = 0; i < n; ++i) {
    for (int e = 0; e < 2; ++e) {
      const long double v = exact(ends[2 * i + e]);
      bad.expect(got[i].lo <= v && v <= got[i].hi, "p(%d/1024) = %.17Lg outside [%.9g, %.9g]",
                 ends[2 * i + e], v, got[i].lo, got[i].hi);
      strict += got[i].lo < v && v < got[i].hi;
    }
    if (x[i].lo == x[i].hi)
      bad.expect(got[i].hi - got[i].lo <= std::ldexp(1.0f, -14),
                 "p(%g) in [%.9g, %.9g]: wider than 2^-14", x[i].lo, got[i].lo, got[i].hi);
  }
  // Rounding to nearest at both ends would give points; the directed ends must have opened up.
  bad.expect(strict > n, "only %d of %d values strictly inside their interval", strict, 2 * n);
  CHECK(cudaFree(dx));
  CHECK(cudaFree(dout));
}

int main() {
  require_device("interval_rounding");
  mismatches bad{"interval_rounding"};
  check_ops(bad);
  check_horner(bad);
  return bad.finish();
}
