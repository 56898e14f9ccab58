// The classic stream pipeline: the input crosses in chunks, each copied in, transformed and
// copied back on its own stream from page-locked memory, with events timing each chunk and the
// whole; the result matches a serial reference.

#include <vector>

#include "support/support.hpp"

namespace {

// Exact in any rounding: small integers times two plus one, fused or not.
__global__ void twice_plus_one(const float* in, float* out, int n) {
  const int stride = static_cast<int>(gridDim.x * blockDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride)
    out[i] = in[i] * 2.0f + 1.0f;
}

TEST(StreamPipeline, ChunksCopiedInTransformedAndCopiedBackMatchTheSerialResult) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 1 << 16;
  constexpr int chunks = 8;
  constexpr int chunk = n / chunks;
  constexpr int nstreams = 3;  // fewer streams than chunks, so streams are reused in order
  float* host_in = nullptr;
  float* host_out = nullptr;
  float* dev_in = nullptr;
  float* dev_out = nullptr;
  ASSERT_EQ(cudaMallocHost(&host_in, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&host_out, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dev_in, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dev_out, n * sizeof(float)), cudaSuccess);
  std::vector<float> want(n);
  for (int i = 0; i < n; ++i) {
    host_in[i] = static_cast<float>(i % 1000 - 500);
    host_out[i] = -1.0f;
    want[i] = host_in[i] * 2.0f + 1.0f;
  }
  cudaStream_t streams[nstreams];
  for (cudaStream_t& s : streams)
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t start, stop, begin[chunks], end[chunks];
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  for (int c = 0; c < chunks; ++c) {
    ASSERT_EQ(cudaEventCreate(&begin[c]), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&end[c]), cudaSuccess);
  }

  // Each chunk's copy, kernel and copy go to one stream, which keeps them in order.
  ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
  for (int c = 0; c < chunks; ++c) {
    cudaStream_t s = streams[c % nstreams];
    const int at = c * chunk;
    ASSERT_EQ(cudaEventRecord(begin[c], s), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(dev_in + at, host_in + at, chunk * sizeof(float),
                              cudaMemcpyHostToDevice, s),
              cudaSuccess);
    cudaLaunchConfig_t config = {};
    config.gridDim = dim3(4);
    config.blockDim = dim3(128);
    config.stream = s;
    ASSERT_EQ(cudaLaunchKernelEx(&config, twice_plus_one, static_cast<const float*>(dev_in + at),
                                 dev_out + at, chunk),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(host_out + at, dev_out + at, chunk * sizeof(float),
                              cudaMemcpyDeviceToHost, s),
              cudaSuccess);
    ASSERT_EQ(cudaEventRecord(end[c], s), cudaSuccess);
  }
  ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);
  for (cudaStream_t s : streams)
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  std::size_t wrong = 0;
  for (int i = 0; i < n; ++i)
    wrong += host_out[i] != want[i];
  EXPECT_EQ(wrong, 0u);

  float total = -1.0f;
  ASSERT_EQ(cudaEventElapsedTime(&total, start, stop), cudaSuccess);
  EXPECT_GT(total, 0.0f);
  for (int c = 0; c < chunks; ++c) {
    float ms = -1.0f;
    ASSERT_EQ(cudaEventElapsedTime(&ms, begin[c], end[c]), cudaSuccess);
    EXPECT_GE(ms, 0.0f) << "chunk " << c;
    EXPECT_LE(ms, total) << "chunk " << c;
  }

  for (int c = 0; c < chunks; ++c) {
    cudaEventDestroy(begin[c]);
    cudaEventDestroy(end[c]);
  }
  cudaEventDestroy(start);
  cudaEventDestroy(stop);
  for (cudaStream_t s : streams)
    cudaStreamDestroy(s);
  cudaFree(dev_in);
  cudaFree(dev_out);
  cudaFreeHost(host_in);
  cudaFreeHost(host_out);
}

}  // namespace
