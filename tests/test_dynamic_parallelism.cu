// Kernels that launch kernels: a recursive quicksort, a child launched after a barrier, and the
// order of tail launches; every child grid is complete once its parent's launch is.

#include <algorithm>
#include <random>
#include <vector>

#include "support/device_buffer.hpp"
#include "support/support.hpp"

namespace {

using ravuzav::test::device_buffer;

// One thread partitions [lo, hi) around its last element and launches a grid per side; short
// ranges, and ranges past the nesting CUDA allows, are sorted in place.
__global__ void quicksort(int* data, int lo, int hi, int depth, int* launches) {
  if (hi - lo <= 16 || depth >= 20) {
    for (int i = lo + 1; i < hi; ++i)
      for (int j = i; j > lo && data[j - 1] > data[j]; --j) {
        const int t = data[j];
        data[j] = data[j - 1];
        data[j - 1] = t;
      }
    return;
  }
  const int pivot = data[hi - 1];
  int store = lo;
  for (int i = lo; i < hi - 1; ++i)
    if (data[i] < pivot) {
      const int t = data[i];
      data[i] = data[store];
      data[store++] = t;
    }
  data[hi - 1] = data[store];
  data[store] = pivot;
  atomicAdd(launches, 2);
  quicksort<<<1, 1, 0, cudaStreamFireAndForget>>>(data, lo, store, depth + 1, launches);
  quicksort<<<1, 1, 0, cudaStreamFireAndForget>>>(data, store + 1, hi, depth + 1, launches);
}

TEST(DynamicParallelism, RecursiveQuicksort) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    const char* what;
    std::vector<int> values;
  };
  std::mt19937 gen(17);
  std::uniform_int_distribution<int> dist(-100000, 100000);
  std::vector<int> random(3000), few(2000), sorted(500);
  for (int& v : random)
    v = dist(gen);
  for (int& v : few)
    v = dist(gen) % 5;
  for (std::size_t i = 0; i < sorted.size(); ++i)
    sorted[i] = static_cast<int>(i);
  const Case cases[] = {{"random", random}, {"few distinct", few}, {"already sorted", sorted}};
  for (const Case& c : cases) {
    device_buffer<int> data(c.values), launches(std::size_t(1), 0);
    quicksort<<<1, 1>>>(data.ptr, 0, static_cast<int>(c.values.size()), 0, launches.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what;
    std::vector<int> want = c.values;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(data.get(), want) << c.what;
    EXPECT_GT(launches.get()[0], 2) << c.what << ": the sort recursed";
  }
}

__global__ void child_writes(int* out, int base) {
  out[threadIdx.x] = base + static_cast<int>(threadIdx.x);
}

// The block meets first, then one thread launches with what the block gathered.
__global__ void launch_after_barrier(int* out) {
  __shared__ int gathered;
  if (threadIdx.x == 0) gathered = 0;
  __syncthreads();
  atomicAdd(&gathered, 1);
  __syncthreads();
  if (threadIdx.x == 0) child_writes<<<1, 32>>>(out + 32 * blockIdx.x, 1000 * gathered);
  __syncthreads();
}

TEST(DynamicParallelism, ChildLaunchedAfterABarrierCompletesWithItsParent) {
  RAVUZAV_REQUIRE_DEVICE();
  const int blocks = 3;
  device_buffer<int> out(std::size_t(32 * blocks), -1);
  launch_after_barrier<<<blocks, 64>>>(out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = out.get();
  for (int i = 0; i < 32 * blocks; ++i)
    EXPECT_EQ(got[i], 64000 + i % 32) << "element " << i;
}

__global__ void record_order(int* order, int* next, int tag) {
  order[atomicAdd(next, 1)] = tag;
}

// A tail launch waits for the grid that made it and for that grid's other children.
__global__ void launch_tail_first(int* order, int* next) {
  if (threadIdx.x == 0) record_order<<<1, 1, 0, cudaStreamTailLaunch>>>(order, next, 3);
  __syncthreads();
  if (threadIdx.x == 1) record_order<<<1, 1, 0, cudaStreamFireAndForget>>>(order, next, 2);
  if (threadIdx.x == 2) record_order<<<1, 1>>>(order, next, 1);
}

TEST(DynamicParallelism, TailLaunchRunsAfterTheOtherChildren) {
  RAVUZAV_REQUIRE_DEVICE();
  device_buffer<int> order(std::size_t(3), 0), next(std::size_t(1), 0);
  launch_tail_first<<<1, 32>>>(order.ptr, next.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(next.get()[0], 3);
  const std::vector<int> got = order.get();
  EXPECT_EQ(got[2], 3) << "the tail launch ran last";
  EXPECT_EQ(std::min(got[0], got[1]) * 10 + std::max(got[0], got[1]), 12);
}

#if defined(RAVUZAV_BACKEND_HOST)
__global__ void launch_through_ex(int* out) {
  cudaLaunchAttribute attribute = {};
  attribute.id = cudaLaunchAttributePriority;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(1);
  config.blockDim = dim3(32);
  config.stream = cudaStreamFireAndForget;
  config.attrs = &attribute;  // on this thread's stack, gone when the child runs
  config.numAttrs = 1;
  out[64] = cudaLaunchKernelEx(&config, child_writes, out + 32 * threadIdx.x, 7);
}

TEST(DynamicParallelism, LaunchKernelExInDeviceCode) {
  device_buffer<int> out(std::size_t(65), -1);
  launch_through_ex<<<1, 2>>>(out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = out.get();
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(got[i], 7 + i % 32) << "element " << i;
  EXPECT_EQ(got[64], cudaSuccess);
}

// Grids launch grids until the nesting CUDA allows runs out; the launch past it is refused to
// the thread that makes it.
__global__ void dive(int depth, int* deepest, int* refused) {
  atomicMax(deepest, depth);
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(1);
  config.blockDim = dim3(1);
  const cudaError_t e = cudaLaunchKernelEx(&config, dive, depth + 1, deepest, refused);
  if (e != cudaSuccess) atomicExch(refused, static_cast<int>(e));
}

TEST(DynamicParallelism, NestingPastTheDepthLimitIsRefused) {
  device_buffer<int> deepest(std::size_t(1), -1), refused(std::size_t(1), 0);
  dive<<<1, 1>>>(0, deepest.ptr, refused.ptr);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cudaGetLastError();
  EXPECT_EQ(deepest.get()[0], 24);
  EXPECT_EQ(refused.get()[0], cudaErrorLaunchMaxDepthExceeded);
}
#endif

}  // namespace
