// Sums a large array in two passes: each block reduces its slice in dynamic shared memory, then
// one block reduces the partial sums. Plain CUDA: nothing in it knows which backend runs it.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <cuda_runtime.h>

#define CHECK(call)                                                                              \
  do {                                                                                           \
    const cudaError_t e = (call);                                                                \
    if (e != cudaSuccess) {                                                                      \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call, cudaGetErrorString(e)); \
      std::exit(1);                                                                              \
    }                                                                                            \
  } while (0)

// Each thread first adds up a grid-strided run of the input, then the block halves its
// partial sums in shared memory until one is left.
template <class T>
__global__ void block_sums(const T* in, T* out, int n, T scale = T(1)) {
  extern __shared__ unsigned char raw[];
  T* partial = reinterpret_cast<T*>(raw);
  T sum = 0;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    sum += in[i] * scale;
  partial[threadIdx.x] = sum;
  __syncthreads();
  for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
    if (threadIdx.x < half) partial[threadIdx.x] += partial[threadIdx.x + half];
    __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = partial[0];
}

int main() {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
    std::printf("block_sums: no CUDA device\n");
    return 0;
  }
  const int n = 1 << 20, threads = 256, blocks = 64;
  std::vector<long long> host(n);
  for (int i = 0; i < n; ++i)
    host[i] = i % 1000;
  long long want = 0;
  for (long long v : host)
    want += 3 * v;

  long long *in, *partial, *total;
  CHECK(cudaMalloc(&in, n * sizeof(long long)));
  CHECK(cudaMalloc(&partial, blocks * sizeof(long long)));
  CHECK(cudaMalloc(&total, sizeof(long long)));
  cudaStream_t stream;
  CHECK(cudaStreamCreate(&stream));
  CHECK(cudaMemcpyAsync(in, host.data(), n * sizeof(long long), cudaMemcpyHostToDevice, stream));

  const size_t shared = threads * sizeof(long long);
  block_sums<<<blocks, threads, shared, stream>>>(in, partial, n, 3LL);
  CHECK(cudaGetLastError());
  block_sums<<<1, threads, shared, stream>>>(partial, total, blocks);
  CHECK(cudaGetLastError());

  long long got = 0;
  CHECK(cudaMemcpyAsync(&got, total, sizeof got, cudaMemcpyDeviceToHost, stream));
  CHECK(cudaStreamSynchronize(stream));
  CHECK(cudaStreamDestroy(stream));
  CHECK(cudaFree(in));
  CHECK(cudaFree(partial));
  CHECK(cudaFree(total));

  std::printf("block_sums: %lld, expected %lld: %s\n", got, want,
              got == want ? "agree" : "DISAGREE");
  return got == want ? 0 : 1;
}
