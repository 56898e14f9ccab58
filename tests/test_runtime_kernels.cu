// Kernels launched the ways published programs launch them: sized by the occupancy calculator,
// through the C launch with an array of argument pointers, with launch attributes, and asked
// about with cudaFuncGetAttributes.

#include <functional>
#include <vector>

#include "support/support.hpp"

namespace {

struct affine {
  float a, b;
};

// A grid-stride loop, so any grid the calculator proposes covers every element.
__global__ void apply_affine(const float* in, float* out, affine f, int n) {
  const int stride = static_cast<int>(gridDim.x * blockDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride)
    out[i] = in[i] * f.a + f.b;
}

// Each block reverses its part through dynamic shared memory.
__global__ void reverse_blocks(const int* in, int* out) {
  RAVUZAV_DYNAMIC_SHARED(int, tile);
  const unsigned base = blockIdx.x * blockDim.x;
  tile[threadIdx.x] = in[base + threadIdx.x];
  __syncthreads();
  out[base + threadIdx.x] = tile[blockDim.x - 1 - threadIdx.x];
}

__global__ void count_blocks(int* counter) {
  if (threadIdx.x == 0) atomicAdd(counter, 1);
}

#if defined(RAVUZAV_BACKEND_HOST)
// Only ever named through a void* cast.
__global__ void never_named(int* p) {
  *p = 1;
}
#endif

class floats {
 public:
  explicit floats(int n) : n_(n) {
    EXPECT_EQ(cudaMalloc(&in, n * sizeof(float)), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&out, n * sizeof(float)), cudaSuccess);
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i)
      v[i] = static_cast<float>(i % 251);
    EXPECT_EQ(cudaMemcpy(in, v.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemset(out, 0, n * sizeof(float)), cudaSuccess);
  }
  ~floats() {
    cudaFree(in);
    cudaFree(out);
  }
  // out[i] == in[i] * a + b for every i.
  ::testing::AssertionResult applied(affine f) const {
    std::vector<float> a(n_), b(n_);
    cudaMemcpy(a.data(), in, n_ * sizeof(float), cudaMemcpyDeviceToHost);
    cudaMemcpy(b.data(), out, n_ * sizeof(float), cudaMemcpyDeviceToHost);
    for (int i = 0; i < n_; ++i)
      if (b[i] != a[i] * f.a + f.b)
        return ::testing::AssertionFailure() << "element " << i << ": " << b[i];
    return ::testing::AssertionSuccess();
  }
  float* in = nullptr;
  float* out = nullptr;

 private:
  int n_;
};

TEST(RuntimeOccupancy, ALaunchSizedByTheCalculatorCoversTheData) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 100000;
  floats data(n);
  int min_grid = 0, block = 0;
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, apply_affine), cudaSuccess);
  int sms = 0, max_block = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetAttribute(&max_block, cudaDevAttrMaxThreadsPerBlock, 0), cudaSuccess);
  EXPECT_GE(block, 32);
  EXPECT_LE(block, max_block);
  EXPECT_EQ(min_grid % sms, 0);
  EXPECT_GE(min_grid, sms);
  int resident = 0;
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&resident, apply_affine, block, 0),
            cudaSuccess);
  EXPECT_EQ(min_grid, resident * sms);
#if defined(RAVUZAV_BACKEND_HOST)
  EXPECT_EQ(block, 1024);  // a worker runs one block at a time, so the largest fills it
  EXPECT_EQ(resident, 1);
#endif
  const int grid = (n + block - 1) / block;
  const affine f{3.0f, -2.0f};
  ravuzav::launch(apply_affine, grid, block, data.in, data.out, f, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(data.applied(f));

  // Limits and per-size shared memory narrow the choice: sizes over 256 threads would need
  // 64 KiB, more than a kernel may have without opting in.
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, apply_affine, 0, 100),
            cudaSuccess);
  EXPECT_LE(block, 100);
  EXPECT_GT(block, 0);
  ASSERT_EQ(cudaOccupancyMaxPotentialBlockSizeVariableSMem(
                &min_grid, &block, reverse_blocks,
                [](int size) { return size > 256 ? std::size_t{64} << 10 : size * sizeof(int); }),
            cudaSuccess);
  EXPECT_LE(block, 256);
  EXPECT_GT(block, 0);
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&resident, reverse_blocks, 512,
                                                          std::size_t{64} << 10),
            cudaSuccess);
  EXPECT_EQ(resident, 0);
  std::size_t shared = 0;
  ASSERT_EQ(cudaOccupancyAvailableDynamicSMemPerBlock(&shared, reverse_blocks, 1, 256),
            cudaSuccess);
  EXPECT_GE(shared, std::size_t{48} << 10);
  EXPECT_EQ(cudaOccupancyMaxPotentialBlockSize(static_cast<int*>(nullptr), &block, apply_affine),
            cudaErrorInvalidValue);
  EXPECT_EQ(
      cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&resident, apply_affine, 128, 0, 0x80),
      cudaErrorInvalidValue);
  cudaGetLastError();
}

TEST(RuntimeLaunch, TheCFormTakesArgumentPointersDynamicSharedMemoryAndAStream) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 4096;
  floats data(n);
  affine f{0.5f, 4.0f};
  int count = n;
  void* args[] = {&data.in, &data.out, &f, &count};
  // Named with its type here, so the void* form below can call it.
  ASSERT_EQ(cudaLaunchKernel(apply_affine, dim3(8), dim3(128), args), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(data.applied(f));
  f = affine{-1.0f, 0.25f};
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(apply_affine), dim3(3), dim3(64), args,
                             0, stream),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_TRUE(data.applied(f));  // the arguments are read when the kernel is launched

  constexpr int block = 128, blocks = n / block;
  int* in = nullptr;
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&in, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, n * sizeof(int)), cudaSuccess);
  std::vector<int> v(n), back(n);
  for (int i = 0; i < n; ++i)
    v[i] = i;
  ASSERT_EQ(cudaMemcpy(in, v.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  void* rev_args[] = {&in, &out};
  ASSERT_EQ(cudaLaunchKernel(reverse_blocks, dim3(blocks), dim3(block), rev_args,
                             block * sizeof(int), stream),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(back.data(), out, n * sizeof(int), cudaMemcpyDeviceToHost, stream),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(back[i], (i / block) * block + block - 1 - i % block) << i;

  const ravuzav::test::error_case cases[] = {
    {"too many threads", [&] { return cudaLaunchKernel(apply_affine, dim3(1), dim3(2048), args); },
     cudaErrorInvalidConfiguration},
    {"too much shared memory",
     [&] { return cudaLaunchKernel(reverse_blocks, dim3(1), dim3(32), rev_args, 64 << 10); },
     cudaErrorInvalidValue},
    {"no kernel",
     [&] { return cudaLaunchKernel(static_cast<const void*>(nullptr), dim3(1), dim3(1), args); },
     cudaErrorInvalidDeviceFunction},
#if defined(RAVUZAV_BACKEND_HOST)
    // The CPU cannot call a function it never saw with its parameter types.
    {"a kernel only ever cast to void*",
     [&] {
       void* p_args[] = {&out};
       return cudaLaunchKernel(reinterpret_cast<const void*>(never_named), dim3(1), dim3(1),
                               p_args);
     },
     cudaErrorInvalidDeviceFunction},
#endif
  };
  ravuzav::test::expect_errors(cases);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  cudaFree(in);
  cudaFree(out);
}

TEST(RuntimeLaunch, KernelAttributesReportWhatALaunchMayUse) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaFuncAttributes a;
  ASSERT_EQ(cudaFuncGetAttributes(&a, reverse_blocks), cudaSuccess);
  EXPECT_GE(a.maxThreadsPerBlock, 32);
  EXPECT_LE(a.maxThreadsPerBlock, 1024);
  EXPECT_GE(a.maxDynamicSharedSizeBytes, 0);
  ASSERT_EQ(
      cudaFuncSetAttribute(reverse_blocks, cudaFuncAttributeMaxDynamicSharedMemorySize, 40 << 10),
      cudaSuccess);
  ASSERT_EQ(cudaFuncGetAttributes(&a, reverse_blocks), cudaSuccess);
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 40 << 10);
  std::size_t shared = 0;
  ASSERT_EQ(cudaOccupancyAvailableDynamicSMemPerBlock(&shared, reverse_blocks, 1, 128),
            cudaSuccess);
  EXPECT_GE(shared, std::size_t{40} << 10);
#if defined(RAVUZAV_BACKEND_HOST)
  EXPECT_EQ(a.maxThreadsPerBlock, 1024);
  EXPECT_EQ(shared, std::size_t{40} << 10);
  ASSERT_EQ(cudaOccupancyAvailableDynamicSMemPerBlock(&shared, reverse_blocks, 2, 128),
            cudaSuccess);
  EXPECT_EQ(shared, 0u);  // never two blocks on one worker
#endif
  EXPECT_EQ(
      cudaFuncSetAttribute(reverse_blocks, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 << 10),
      cudaSuccess);
  EXPECT_EQ(cudaFuncGetAttributes(nullptr, reverse_blocks), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncGetAttributes(&a, static_cast<const void*>(nullptr)),
            cudaErrorInvalidDeviceFunction);
  cudaGetLastError();
}

TEST(RuntimeLaunch, LaunchAttributesWithACpuMeaningOrNoneAreAcceptedAsCudaAcceptsThem) {
  RAVUZAV_REQUIRE_DEVICE();
  int* counter = nullptr;
  ASSERT_EQ(cudaMalloc(&counter, sizeof(int)), cudaSuccess);
  auto with = [](cudaLaunchAttributeID id, auto set) {
    cudaLaunchAttribute a = {};
    a.id = id;
    set(a.val);
    return a;
  };
  struct Case {
    const char* what;
    cudaLaunchAttribute attr;
    cudaError_t want;
  };
  const Case cases[] = {
    {"priority", with(cudaLaunchAttributePriority, [](auto& v) { v.priority = -1; }), cudaSuccess},
    {"access-policy window",
     with(cudaLaunchAttributeAccessPolicyWindow,
          [&](auto& v) {
            v.accessPolicyWindow.base_ptr = counter;
            v.accessPolicyWindow.num_bytes = sizeof(int);
            v.accessPolicyWindow.hitRatio = 0.6f;
            v.accessPolicyWindow.hitProp = cudaAccessPropertyPersisting;
            v.accessPolicyWindow.missProp = cudaAccessPropertyStreaming;
          }),
     cudaSuccess},
    {"window hit ratio over 1",
     with(cudaLaunchAttributeAccessPolicyWindow,
          [](auto& v) { v.accessPolicyWindow.hitRatio = 1.5f; }),
     cudaErrorInvalidValue},
    {"programmatic serialisation",
     with(cudaLaunchAttributeProgrammaticStreamSerialization,
          [](auto& v) { v.programmaticStreamSerializationAllowed = 1; }),
     cudaSuccess},
    {"not cooperative", with(cudaLaunchAttributeCooperative, [](auto& v) { v.cooperative = 0; }),
     cudaSuccess},
#if defined(RAVUZAV_BACKEND_HOST)
    {"clusters of two",
     with(cudaLaunchAttributeClusterDimension,
          [](auto& v) {
            v.clusterDim.x = 2;
            v.clusterDim.y = v.clusterDim.z = 1;
          }),
     cudaSuccess},
    {"clusters that do not divide the grid",
     with(cudaLaunchAttributeClusterDimension,
          [](auto& v) {
            v.clusterDim.x = 3;
            v.clusterDim.y = v.clusterDim.z = 1;
          }),
     cudaErrorInvalidClusterSize},
    {"clusters over the portable size",
     with(cudaLaunchAttributeClusterDimension,
          [](auto& v) {
            v.clusterDim.x = 4;
            v.clusterDim.y = 4;
            v.clusterDim.z = 1;
          }),
     cudaErrorInvalidClusterSize},
    // Sixteen blocks are resident at once only with sixteen workers.
    {"cooperative", with(cudaLaunchAttributeCooperative, [](auto& v) { v.cooperative = 1; }),
     ravuzav::hostrt::worker_count() >= 16 ? cudaSuccess : cudaErrorCooperativeLaunchTooLarge},
    {"graph-only attribute",
     with(cudaLaunchAttributeDeviceUpdatableKernelNode,
          [](auto& v) { v.deviceUpdatableKernelNode.deviceUpdatable = 1; }),
     cudaErrorInvalidValue},
#endif
  };
  for (const Case& c : cases) {
    ASSERT_EQ(cudaMemset(counter, 0, sizeof(int)), cudaSuccess);
    cudaLaunchAttribute attr = c.attr;
    cudaLaunchConfig_t config = {};
    config.gridDim = dim3(4, 4);
    config.blockDim = dim3(32);
    config.attrs = &attr;
    config.numAttrs = 1;
    EXPECT_EQ(cudaLaunchKernelEx(&config, count_blocks, counter), c.want) << c.what;
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what;
    int blocks = -1;
    ASSERT_EQ(cudaMemcpy(&blocks, counter, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(blocks, c.want == cudaSuccess ? 16 : 0) << c.what;
    cudaGetLastError();
  }
  cudaFree(counter);
}

}  // namespace
