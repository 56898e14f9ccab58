// Kernels called as C++ functions are: a default argument left out, overloads told apart by
// their arguments, a template whose arguments are deduced from the call, implicit conversions,
// and a volatile pointer parameter that a kernel reads and writes through.

#include <vector>

#include "program_check.cuh"

__global__ void scale(float* v, int n, float factor = 2.0f, int stride = 1) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i * stride < n) v[i * stride] *= factor;
}

__global__ void fill(int* v, int n, int value) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) v[i] = value + i;
}
__global__ void fill(float* v, int n, float value) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) v[i] = value - static_cast<float>(i);
}

template <class T>
__global__ void axpy(T a, const T* x, T* y, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

// A flag another agent may change is read through volatile, so each read is a load.
__global__ void count_set(volatile int* flags, int n, int* count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  if (flags[i] != 0) {
    atomicAdd(count, 1);
    flags[i] = 2;
  }
}

int main() {
  require_device("kernel_calls");
  mismatches bad{"kernel_calls"};
  const int n = 1000, threads = 128, blocks = (n + threads - 1) / threads;

  float* v;
  CHECK(cudaMalloc(&v, n * sizeof(float)));
  std::vector<float> ones(n, 1.0f), got(n);
  CHECK(cudaMemcpy(v, ones.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  scale<<<blocks, threads>>>(v, n);          // factor 2, stride 1
  scale<<<blocks, threads>>>(v, n, 3);       // an int where a float is taken
  scale<<<blocks, threads>>>(v, n, 0.5, 2);  // a double, every other element
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(got.data(), v, n * sizeof(float), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) {
    const float want = i % 2 == 0 ? 3.0f : 6.0f;
    bad.expect(got[i] == want, "scale with defaults: v[%d] = %g, expected %g", i, got[i], want);
  }

  int* iv;
  CHECK(cudaMalloc(&iv, n * sizeof(int)));
  fill<<<blocks, threads>>>(iv, n, 7);
  fill<<<blocks, threads>>>(v, n, 0.25f);
  CHECK(cudaGetLastError());
  std::vector<int> goti(n);
  CHECK(cudaMemcpy(goti.data(), iv, n * sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(got.data(), v, n * sizeof(float), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) {
    bad.expect(goti[i] == 7 + i, "fill(int*): %d at %d", goti[i], i);
    const float want = 0.25f - static_cast<float>(i);
    bad.expect(got[i] == want, "fill(float*): %g at %d, expected %g", got[i], i, want);
  }

  double *x, *y;
  CHECK(cudaMalloc(&x, n * sizeof(double)));
  CHECK(cudaMalloc(&y, n * sizeof(double)));
  std::vector<double> hx(n), hy(n), goty(n);
  for (int i = 0; i < n; ++i) {
    hx[i] = i * 0.5;
    hy[i] = 1000 - i;
  }
  CHECK(cudaMemcpy(x, hx.data(), n * sizeof(double), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(y, hy.data(), n * sizeof(double), cudaMemcpyHostToDevice));
  axpy<<<blocks, threads>>>(4.0, x, y, n);  // T deduced as double
  axpy<<<blocks, threads>>>(1, iv, iv, n);  // and as int
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(goty.data(), y, n * sizeof(double), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(goti.data(), iv, n * sizeof(int), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) {
    const double want = 4.0 * hx[i] + hy[i];
    bad.expect(goty[i] == want, "axpy<double>: %g at %d, expected %g", goty[i], i, want);
    bad.expect(goti[i] == 2 * (7 + i), "axpy<int>: %d at %d", goti[i], i);
  }

  std::vector<int> flags(n);
  int want_count = 0;
  for (int i = 0; i < n; ++i) {
    flags[i] = i % 7 == 3;
    want_count += flags[i];
  }
  int *dflags, *count;
  CHECK(cudaMalloc(&dflags, n * sizeof(int)));
  CHECK(cudaMalloc(&count, sizeof(int)));
  CHECK(cudaMemcpy(dflags, flags.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  CHECK(cudaMemset(count, 0, sizeof(int)));
  count_set<<<blocks, threads>>>(dflags, n, count);
  CHECK(cudaGetLastError());
  int got_count = 0;
  CHECK(cudaMemcpy(&got_count, count, sizeof(int), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(goti.data(), dflags, n * sizeof(int), cudaMemcpyDeviceToHost));
  bad.expect(got_count == want_count, "volatile flags counted: %d, expected %d", got_count,
             want_count);
  for (int i = 0; i < n; ++i)
    bad.expect(goti[i] == (flags[i] ? 2 : 0), "volatile flag %d: %d", i, goti[i]);

  CHECK(cudaFree(v));
  CHECK(cudaFree(iv));
  CHECK(cudaFree(x));
  CHECK(cudaFree(y));
  CHECK(cudaFree(dflags));
  CHECK(cudaFree(count));
  return bad.finish();
}
