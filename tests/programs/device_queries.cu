// What a program asks the runtime before and around its launches: the device's properties (which
// must agree with the attribute queries), a block size from the occupancy calculator, with and
// without dynamic shared memory per thread, the kernel's attributes; managed memory advised and
// prefetched to the device and back; stream-ordered allocation; and device printf, whose lines are
// captured from standard output and compared with what each thread printed.

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "program_check.cuh"

__global__ void square_plus(float* data, int n, float add) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] = __fmaf_rn(data[i], data[i], add);
}

// Sums each block's slice through dynamic shared memory, one float per thread.
__global__ void block_sums(const float* in, float* sums, int n) {
  extern __shared__ float slice[];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  slice[threadIdx.x] = i < n ? in[i] : 0.0f;
  __syncthreads();
  if (threadIdx.x == 0) {
    float s = 0.0f;
    for (unsigned t = 0; t < blockDim.x; ++t)
      s += slice[t];
    sums[blockIdx.x] = s;
  }
}

__global__ void report(int base) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  printf("thread %d: %u %5.2f %x %lld %s%c\n", t, threadIdx.x, t * 0.5f, base + t,
         -1000000000000ll * t, t % 2 ? "odd" : "even", '!');
}

static std::string host_line(int t, int base) {
  char line[128];
  std::snprintf(line, sizeof line, "thread %d: %u %5.2f %x %lld %s%c", t, t % 4u, t * 0.5f,
                base + t, -1000000000000ll * t, t % 2 ? "odd" : "even", '!');
  return line;
}

int main() {
  require_device("device_queries");
  mismatches bad{"device_queries"};
  int device = -1;
  CHECK(cudaGetDevice(&device));
  cudaDeviceProp prop;
  CHECK(cudaGetDeviceProperties(&prop, device));
  struct attribute {
    cudaDeviceAttr attr;
    int prop;
    const char* name;
  };
  const attribute attributes[] = {
      {cudaDevAttrMaxThreadsPerBlock, prop.maxThreadsPerBlock, "maxThreadsPerBlock"},
      {cudaDevAttrWarpSize, prop.warpSize, "warpSize"},
      {cudaDevAttrMultiProcessorCount, prop.multiProcessorCount, "multiProcessorCount"},
      {cudaDevAttrMaxSharedMemoryPerBlock, static_cast<int>(prop.sharedMemPerBlock),
       "sharedMemPerBlock"},
      {cudaDevAttrMaxBlockDimX, prop.maxThreadsDim[0], "maxThreadsDim[0]"},
      {cudaDevAttrMaxGridDimY, prop.maxGridSize[1], "maxGridSize[1]"},
      {cudaDevAttrComputeCapabilityMajor, prop.major, "major"},
      {cudaDevAttrManagedMemory, prop.managedMemory, "managedMemory"},
      {cudaDevAttrConcurrentManagedAccess, prop.concurrentManagedAccess, "concurrentManagedAccess"},
      {cudaDevAttrMemoryPoolsSupported, prop.memoryPoolsSupported, "memoryPoolsSupported"},
  };
  for (const attribute& a : attributes) {
    int value = -1;
    CHECK(cudaDeviceGetAttribute(&value, a.attr, device));
    bad.expect(value == a.prop, "attribute %d is %d, cudaDeviceProp::%s %d", a.attr, value, a.name,
               a.prop);
  }
  bad.expect(prop.warpSize == 32 && prop.maxThreadsPerBlock == 1024 && prop.name[0] != '\0' &&
                 prop.totalGlobalMem > 0 && prop.multiProcessorCount > 0,
             "properties: warp %d, %d threads, name '%s', %zu bytes, %d multiprocessors",
             prop.warpSize, prop.maxThreadsPerBlock, prop.name, prop.totalGlobalMem,
             prop.multiProcessorCount);

  int min_grid = 0, block = 0;
  CHECK(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, square_plus, 0, 0));
  int resident = 0;
  CHECK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&resident, square_plus, block, 0));
  cudaFuncAttributes attr;
  CHECK(cudaFuncGetAttributes(&attr, square_plus));
  bad.expect(block > 0 && block % prop.warpSize == 0 && block <= attr.maxThreadsPerBlock &&
                 min_grid >= prop.multiProcessorCount && resident >= 1,
             "occupancy: block %d (kernel's limit %d), minimum grid %d, %d resident", block,
             attr.maxThreadsPerBlock, min_grid, resident);

  const int n = 100003;
  cudaStream_t stream;
  CHECK(cudaStreamCreate(&stream));
  float* managed = nullptr;
  CHECK(cudaMallocManaged(&managed, n * sizeof(float)));
  for (int i = 0; i < n; ++i)
    managed[i] = static_cast<float>(i % 1000) * 0.125f;
  cudaMemLocation on_device{};
  on_device.type = cudaMemLocationTypeDevice;
  on_device.id = device;
  cudaMemLocation on_host{};
  on_host.type = cudaMemLocationTypeHost;
  CHECK(cudaMemAdvise(managed, n * sizeof(float), cudaMemAdviseSetPreferredLocation, on_device));
  CHECK(cudaMemPrefetchAsync(managed, n * sizeof(float), on_device, 0, stream));
  square_plus<<<(n + block - 1) / block, block, 0, stream>>>(managed, n, 1.0f);
  CHECK(cudaGetLastError());
  CHECK(cudaMemPrefetchAsync(managed, n * sizeof(float), on_host, 0, stream));
  CHECK(cudaStreamSynchronize(stream));
  int wrong = 0;
  for (int i = 0; i < n; ++i) {
    const float x = static_cast<float>(i % 1000) * 0.125f;
    wrong += managed[i] != std::fma(x, x, 1.0f);
  }
  bad.expect(wrong == 0, "managed memory: %d elements wrong after the kernel", wrong);
  bad.expect(
      cudaMemPrefetchAsync(&wrong, sizeof wrong, on_device, 0, stream) == cudaErrorInvalidValue &&
          cudaGetLastError() == cudaErrorInvalidValue,
      "prefetching stack memory is not refused");

  // A dynamic shared size that grows with the block: the calculator must choose a block whose
  // size it was told, and the launch must accept it.
  int var_grid = 0, var_block = 0;
  CHECK(cudaOccupancyMaxPotentialBlockSizeVariableSMem(
      &var_grid, &var_block, block_sums, [](int threads) { return threads * sizeof(float); }));
  bad.expect(var_block > 0 && var_block <= attr.maxThreadsPerBlock,
             "occupancy with shared memory per thread: block %d", var_block);
  const int blocks = (n + var_block - 1) / var_block;
  float *d_in = nullptr, *d_sums = nullptr;
  CHECK(cudaMallocAsync(&d_in, n * sizeof(float), stream));
  CHECK(cudaMallocAsync(&d_sums, blocks * sizeof(float), stream));
  CHECK(cudaMemcpyAsync(d_in, managed, n * sizeof(float), cudaMemcpyDefault, stream));
  block_sums<<<blocks, var_block, var_block * sizeof(float), stream>>>(d_in, d_sums, n);
  CHECK(cudaGetLastError());
  std::vector<float> sums(blocks);
  CHECK(
      cudaMemcpyAsync(sums.data(), d_sums, blocks * sizeof(float), cudaMemcpyDeviceToHost, stream));
  CHECK(cudaFreeAsync(d_in, stream));
  CHECK(cudaFreeAsync(d_sums, stream));
  CHECK(cudaStreamSynchronize(stream));
  int wrong_sums = 0;
  for (int b = 0; b < blocks; ++b) {
    float s = 0.0f;
    for (int t = 0; t < var_block; ++t)
      s += b * var_block + t < n ? managed[b * var_block + t] : 0;
    wrong_sums += sums[b] != s;
  }
  bad.expect(wrong_sums == 0, "stream-ordered buffers: %d of %d block sums wrong", wrong_sums,
             blocks);
  CHECK(cudaFree(managed));
  CHECK(cudaStreamDestroy(stream));

  // Device printf goes to the process's standard output; catch it in a file to compare it.
  std::fflush(stdout);
  FILE* capture = std::tmpfile();
  if (capture == nullptr) return 1;
  const int saved = dup(1);
  dup2(fileno(capture), 1);
  const int base = 0xbeef;
  report<<<3, 4>>>(base);
  const cudaError_t launched = cudaGetLastError();
  const cudaError_t synced = cudaDeviceSynchronize();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  CHECK(launched);
  CHECK(synced);
  std::rewind(capture);
  std::vector<std::string> got, want;
  char line[256];
  while (std::fgets(line, sizeof line, capture) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    got.push_back(s);
  }
  std::fclose(capture);
  for (int t = 0; t < 12; ++t)
    want.push_back(host_line(t, base));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  bad.expect(got == want, "device printf: %zu lines, the first '%s', expected '%s'", got.size(),
             got.empty() ? "" : got[0].c_str(), want[0].c_str());
  return bad.finish();
}
