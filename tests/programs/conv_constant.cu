// A 1-D convolution whose taps live in __constant__ memory, set from the host with
// cudaMemcpyToSymbol (whole, then one tap at an offset) and read back with
// cudaMemcpyFromSymbol. Each block stages its slice of the signal and a halo of RADIUS on each
// side in dynamic shared memory; outside the signal it is zero. Integer signal and taps keep
// the sums exact, so the output must equal the host's.

#include <vector>

#include "program_check.cuh"

constexpr int MAX_RADIUS = 16;
__constant__ float taps[2 * MAX_RADIUS + 1];

__global__ void convolve(const float* in, float* out, int n, int radius) {
  extern __shared__ float window[];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int first = static_cast<int>(blockIdx.x * blockDim.x) - radius;
  for (int j = threadIdx.x; j < static_cast<int>(blockDim.x) + 2 * radius; j += blockDim.x) {
    const int src = first + j;
    window[j] = src >= 0 && src < n ? in[src] : 0.0f;
  }
  __syncthreads();
  if (i >= n) return;
  float sum = 0.0f;
  for (int t = -radius; t <= radius; ++t)
    sum += taps[radius + t] * window[threadIdx.x + radius + t];
  out[i] = sum;
}

std::vector<float> convolve_on_host(const std::vector<float>& in, const std::vector<float>& w,
                                    int radius) {
  const int n = static_cast<int>(in.size());
  std::vector<float> out(n);
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int t = -radius; t <= radius; ++t)
      if (i + t >= 0 && i + t < n) sum += static_cast<double>(w[radius + t]) * in[i + t];
    out[i] = static_cast<float>(sum);
  }
  return out;
}

int main() {
  require_device("conv_constant");
  mismatches bad{"conv_constant"};
  const int n = 100003, threads = 128;
  std::vector<float> signal(n), got(n);
  for (int i = 0; i < n; ++i)
    signal[i] = static_cast<float>((i * 37) % 41 - 20);
  float *in, *out;
  CHECK(cudaMalloc(&in, n * sizeof(float)));
  CHECK(cudaMalloc(&out, n * sizeof(float)));
  CHECK(cudaMemcpy(in, signal.data(), n * sizeof(float), cudaMemcpyHostToDevice));

  for (int radius : {0, 1, 5, MAX_RADIUS}) {
    std::vector<float> w(2 * radius + 1);
    for (int t = 0; t <= 2 * radius; ++t)
      w[t] = static_cast<float>(t % 5 - 2);
    CHECK(cudaMemcpyToSymbol(taps, w.data(), w.size() * sizeof(float)));
    // A second change at an offset: the centre tap only.
    w[radius] = 7.0f;
    CHECK(cudaMemcpyToSymbol(taps, &w[radius], sizeof(float), radius * sizeof(float)));
    std::vector<float> back(w.size());
    CHECK(cudaMemcpyFromSymbol(back.data(), taps, back.size() * sizeof(float)));
    for (size_t t = 0; t < w.size(); ++t)
      bad.expect(back[t] == w[t], "radius %d: tap %zu reads back %g, expected %g", radius, t,
                 back[t], w[t]);

    const int blocks = (n + threads - 1) / threads;
    convolve<<<blocks, threads, (threads + 2 * radius) * sizeof(float)>>>(in, out, n, radius);
    CHECK(cudaGetLastError());
    CHECK(cudaMemcpy(got.data(), out, n * sizeof(float), cudaMemcpyDeviceToHost));
    const std::vector<float> want = convolve_on_host(signal, w, radius);
    for (int i = 0; i < n; ++i)
      bad.expect(got[i] == want[i], "radius %d: out[%d] = %g, expected %g", radius, i, got[i],
                 want[i]);
  }
  CHECK(cudaFree(in));
  CHECK(cudaFree(out));
  return bad.finish();
}
