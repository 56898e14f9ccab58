// C = A B for sizes that are no multiple of the tile: each block computes one TILE x TILE tile
// of C, staging tiles of A and B through shared memory, and promises the compiler its size
// with __launch_bounds__. Small integer entries keep every product and sum exact, so the
// result must equal the host's whatever order or fusion the device uses.

#include <vector>

#include "program_check.cuh"

template <int TILE>
__global__ void __launch_bounds__(TILE* TILE)
    matmul_tiled(const float* a, const float* b, float* c, int m, int n, int k) {
  __shared__ float as[TILE][TILE];
  __shared__ float bs[TILE][TILE];
  const int tx = threadIdx.x, ty = threadIdx.y;
  const int row = blockIdx.y * TILE + ty, col = blockIdx.x * TILE + tx;
  float sum = 0.0f;
  for (int k0 = 0; k0 < k; k0 += TILE) {
    as[ty][tx] = row < m && k0 + tx < k ? a[row * k + k0 + tx] : 0.0f;
    bs[ty][tx] = k0 + ty < k && col < n ? b[(k0 + ty) * n + col] : 0.0f;
    __syncthreads();
    for (int i = 0; i < TILE; ++i)
      sum += as[ty][i] * bs[i][tx];
    __syncthreads();
  }
  if (row < m && col < n) c[row * n + col] = sum;
}

// The same with a minimum of blocks per multiprocessor as well, and a flat block of threads.
__global__ void __launch_bounds__(256, 2)
    matmul_rows(const float* a, const float* b, float* c, int m, int n, int k) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= m * n) return;
  const int row = i / n, col = i % n;
  float sum = 0.0f;
  for (int j = 0; j < k; ++j)
    sum += a[row * k + j] * b[j * n + col];
  c[i] = sum;
}

template <int TILE>
void run_tiled(const float* a, const float* b, float* c, int m, int n, int k) {
  const dim3 block(TILE, TILE), grid((n + TILE - 1) / TILE, (m + TILE - 1) / TILE);
  matmul_tiled<TILE><<<grid, block>>>(a, b, c, m, n, k);
}

int main() {
  require_device("matmul_tiled");
  mismatches bad{"matmul_tiled"};
  struct shape {
    int m, n, k;
  };
  const shape shapes[] = {{1, 1, 1}, {16, 16, 16}, {70, 45, 100}, {33, 129, 17}};
  for (const shape& s : shapes) {
    std::vector<float> a(s.m * s.k), b(s.k * s.n), want(s.m * s.n), got(s.m * s.n);
    for (int i = 0; i < s.m * s.k; ++i)
      a[i] = static_cast<float>((i * 7 + 3) % 9 - 4);
    for (int i = 0; i < s.k * s.n; ++i)
      b[i] = static_cast<float>((i * 5 + 1) % 11 - 5);
    for (int r = 0; r < s.m; ++r)
      for (int c = 0; c < s.n; ++c) {
        double sum = 0;
        for (int j = 0; j < s.k; ++j)
          sum += static_cast<double>(a[r * s.k + j]) * b[j * s.n + c];
        want[r * s.n + c] = static_cast<float>(sum);
      }
    float *da, *db, *dc;
    CHECK(cudaMalloc(&da, a.size() * sizeof(float)));
    CHECK(cudaMalloc(&db, b.size() * sizeof(float)));
    CHECK(cudaMalloc(&dc, got.size() * sizeof(float)));
    CHECK(cudaMemcpy(da, a.data(), a.size() * sizeof(float), cudaMemcpyHostToDevice));
    CHECK(cudaMemcpy(db, b.data(), b.size() * sizeof(float), cudaMemcpyHostToDevice));
    for (int variant = 0; variant < 3; ++variant) {
      CHECK(cudaMemset(dc, 0xff, got.size() * sizeof(float)));  // NaNs where nothing is written
      if (variant == 0) run_tiled<16>(da, db, dc, s.m, s.n, s.k);
      if (variant == 1) run_tiled<8>(da, db, dc, s.m, s.n, s.k);
      if (variant == 2) matmul_rows<<<(s.m * s.n + 255) / 256, 256>>>(da, db, dc, s.m, s.n, s.k);
      CHECK(cudaGetLastError());
      CHECK(cudaMemcpy(got.data(), dc, got.size() * sizeof(float), cudaMemcpyDeviceToHost));
      const char* name = variant == 0 ? "16x16 tiles" : variant == 1 ? "8x8 tiles" : "rows";
      for (int i = 0; i < s.m * s.n; ++i)
        bad.expect(got[i] == want[i], "%s, %dx%dx%d: c[%d][%d] = %g, expected %g", name, s.m, s.n,
                   s.k, i / s.n, i % s.n, got[i], want[i]);
    }
    CHECK(cudaFree(da));
    CHECK(cudaFree(db));
    CHECK(cudaFree(dc));
  }
  return bad.finish();
}
