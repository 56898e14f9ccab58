// out = in^T through shared-memory tiles: a block reads a TILE x TILE tile in rows (coalesced),
// and writes it back transposed, again in rows. The tile has one spare column, so a column
// of it spans every bank; __align__ keeps its rows on vector boundaries. Each thread moves
// TILE / ROWS elements. The result must equal the host's transpose exactly.

#include <vector>

#include "program_check.cuh"

constexpr int TILE = 32, ROWS = 8;

template <class T>
__global__ void transpose(const T* in, T* out, int rows, int cols) {
  __shared__ __align__(16) T tile[TILE][TILE + 1];
  int x = blockIdx.x * TILE + threadIdx.x, y = blockIdx.y * TILE + threadIdx.y;
  for (int j = 0; j < TILE; j += ROWS)
    if (x < cols && y + j < rows) tile[threadIdx.y + j][threadIdx.x] = in[(y + j) * cols + x];
  __syncthreads();
  x = blockIdx.y * TILE + threadIdx.x;
  y = blockIdx.x * TILE + threadIdx.y;
  for (int j = 0; j < TILE; j += ROWS)
    if (x < rows && y + j < cols) out[(y + j) * rows + x] = tile[threadIdx.x][threadIdx.y + j];
}

template <class T>
void check_transpose(mismatches& bad, const char* type, int rows, int cols) {
  std::vector<T> host(rows * cols), got(rows * cols);
  for (int i = 0; i < rows * cols; ++i)
    host[i] = static_cast<T>(i) + static_cast<T>(0.5);
  T *in, *out;
  CHECK(cudaMalloc(&in, host.size() * sizeof(T)));
  CHECK(cudaMalloc(&out, host.size() * sizeof(T)));
  CHECK(cudaMemcpy(in, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
  CHECK(cudaMemset(out, 0, host.size() * sizeof(T)));
  const dim3 grid((cols + TILE - 1) / TILE, (rows + TILE - 1) / TILE), block(TILE, ROWS);
  transpose<<<grid, block>>>(in, out, rows, cols);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(got.data(), out, got.size() * sizeof(T), cudaMemcpyDeviceToHost));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      bad.expect(got[c * rows + r] == host[r * cols + c], "%s %dx%d: out[%d][%d] = %g, expected %g",
                 type, rows, cols, c, r, static_cast<double>(got[c * rows + r]),
                 static_cast<double>(host[r * cols + c]));
  CHECK(cudaFree(in));
  CHECK(cudaFree(out));
}

int main() {
  require_device("transpose");
  mismatches bad{"transpose"};
  const int shapes[][2] = {{1, 1}, {32, 32}, {1000, 777}, {5, 300}, {300, 5}};
  for (const auto& s : shapes) {
    check_transpose<float>(bad, "float", s[0], s[1]);
    check_transpose<double>(bad, "double", s[0], s[1]);
  }
  return bad.finish();
}
