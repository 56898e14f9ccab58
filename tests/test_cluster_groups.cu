// Cluster launches as CUDA programs use them: blocks of a cluster reading and writing each
// other's shared memory (static and dynamic), a histogram spread over the cluster, the cluster's
// shape against a host model, and the launches the runtime refuses or fails.

#include <cooperative_groups.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/device_buffer.hpp"
#include "support/support.hpp"

namespace cg = cooperative_groups;

namespace {

using ravuzav::test::device_buffer;

// Clusters exist from compute capability 9.0 on; older targets build the kernels empty.
#if !defined(__CUDA_ARCH__) || __CUDA_ARCH__ >= 900
#define CLUSTER_CODE 1
#endif

constexpr int shape_fields = 13;

unsigned linear_block(dim3 b, dim3 g) {
  return b.x + g.x * (b.y + g.y * b.z);
}

// Every block puts a value of its own in static and dynamic shared memory; after the meeting
// each reads its neighbour's, writes into the next neighbour's, and after a second meeting reads
// what was written into its own.
__global__ void exchange_kernel(int* out) {
#ifdef CLUSTER_CODE
  const cg::cluster_group cluster = cg::this_cluster();
  __shared__ int mine;
  __shared__ int written[4];
  extern __shared__ int dynamic[];
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned rank = cluster.block_rank(), n = cluster.num_blocks();
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  if (t == 0) mine = 1000 + static_cast<int>(block);
  dynamic[t] = static_cast<int>(block * 100 + t);
  cluster.sync();
  const int neighbour = *cluster.map_shared_rank(&mine, (rank + 1) % n);
  const int neighbour_dynamic = cluster.map_shared_rank(dynamic, (rank + n - 1) % n)[t];
  if (t < 4) cluster.map_shared_rank(written, (rank + 1) % n)[t] = static_cast<int>(block);
  cluster.sync();
  int* o = out + (block * blockDim.x * blockDim.y * blockDim.z + t) * shape_fields;
  o[0] = neighbour;
  o[1] = neighbour_dynamic;
  o[2] = t < 4 ? written[t] : -1;
  o[3] = static_cast<int>(rank);
  o[4] = static_cast<int>(n);
  const dim3 dims = cluster.dim_blocks(), index = cluster.block_index(),
             threads = cluster.dim_threads();
  o[5] = static_cast<int>(dims.x + 10 * dims.y + 100 * dims.z);
  o[6] = static_cast<int>(index.x + 10 * index.y + 100 * index.z);
  o[7] = static_cast<int>(cluster.thread_rank());
  o[8] = static_cast<int>(cluster.num_threads());
  o[9] = static_cast<int>(threads.x + 1000 * threads.y + 1000000 * threads.z);
  o[10] = static_cast<int>(cluster.query_shared_rank(cluster.map_shared_rank(&mine, n - 1)));
  // The split barrier meets as sync() does.
  cluster.barrier_arrive();
  cluster.barrier_wait();
  o[11] = *cluster.map_shared_rank(&mine, 0);
  o[12] = static_cast<int>(cluster.map_shared_rank(&mine, rank) == &mine);
  cluster.sync();  // no block leaves while another may still read its shared memory
#else
  (void)out;
#endif
}

struct exchange_case {
  const char* what;
  dim3 grid, block, cluster;
};

// What every thread of exchange_kernel records, from the indices alone.
std::vector<int> exchange_model(const exchange_case& c) {
  const dim3 g = c.grid, b = c.block, k = c.cluster;
  const unsigned threads = b.x * b.y * b.z, n = k.x * k.y * k.z;
  std::vector<int> out(std::size_t{g.x} * g.y * g.z * threads * shape_fields);
  for (unsigned bz = 0; bz < g.z; ++bz)
    for (unsigned by = 0; by < g.y; ++by)
      for (unsigned bx = 0; bx < g.x; ++bx) {
        const dim3 first(bx / k.x * k.x, by / k.y * k.y, bz / k.z * k.z);
        const auto block_of_rank = [&](unsigned r) {
          return linear_block(
              dim3(first.x + r % k.x, first.y + r / k.x % k.y, first.z + r / k.x / k.y), g);
        };
        const unsigned rank = bx % k.x + k.x * (by % k.y + k.y * (bz % k.z));
        const unsigned block = linear_block(dim3(bx, by, bz), g);
        for (unsigned t = 0; t < threads; ++t) {
          int* o = &out[(std::size_t{block} * threads + t) * shape_fields];
          o[0] = 1000 + static_cast<int>(block_of_rank((rank + 1) % n));
          o[1] = static_cast<int>(block_of_rank((rank + n - 1) % n) * 100 + t);
          o[2] = t < 4 ? static_cast<int>(block_of_rank((rank + n - 1) % n)) : -1;
          o[3] = static_cast<int>(rank);
          o[4] = static_cast<int>(n);
          o[5] = static_cast<int>(k.x + 10 * k.y + 100 * k.z);
          o[6] = static_cast<int>(bx % k.x + 10 * (by % k.y) + 100 * (bz % k.z));
          o[7] = static_cast<int>(rank * threads + t);
          o[8] = static_cast<int>(n * threads);
          o[9] = static_cast<int>(k.x * b.x + 1000 * k.y * b.y + 1000000 * k.z * b.z);
          o[10] = static_cast<int>(n - 1);
          o[11] = 1000 + static_cast<int>(block_of_rank(0));
          o[12] = 1;
        }
      }
  return out;
}

bool clusters_supported() {
  int device = 0, cluster_launch = 0;
  return cudaGetDevice(&device) == cudaSuccess &&
         cudaDeviceGetAttribute(&cluster_launch, cudaDevAttrClusterLaunch, device) == cudaSuccess &&
         cluster_launch == 1;
}

cudaError_t launch_clustered(void (*kernel)(int*), dim3 grid, dim3 block, dim3 cluster,
                             std::size_t shared, int* out) {
  cudaLaunchAttribute attribute = {};
  attribute.id = cudaLaunchAttributeClusterDimension;
  attribute.val.clusterDim.x = cluster.x;
  attribute.val.clusterDim.y = cluster.y;
  attribute.val.clusterDim.z = cluster.z;
  cudaLaunchConfig_t config = {};
  config.gridDim = grid;
  config.blockDim = block;
  config.dynamicSmemBytes = shared;
  config.attrs = &attribute;
  config.numAttrs = 1;
  return cudaLaunchKernelEx(&config, kernel, out);
}

TEST(ClusterGroups, BlocksOfAClusterExchangeThroughEachOthersSharedMemory) {
  RAVUZAV_REQUIRE_DEVICE();
  if (!clusters_supported()) GTEST_SKIP() << "the device has no cluster launch";
  const exchange_case cases[] = {
      {"pairs along x", dim3(8, 2), dim3(32), dim3(2, 1, 1)},
      {"two by two", dim3(4, 4), dim3(8, 4), dim3(2, 2, 1)},
      {"a column of a 3-D grid", dim3(2, 4, 4), dim3(16), dim3(1, 2, 2)},
      {"portable size, more clusters than run at once", dim3(64), dim3(64), dim3(8, 1, 1)},
      {"one block per cluster", dim3(3), dim3(32), dim3(1, 1, 1)},
  };
  for (const exchange_case& c : cases) {
    const std::vector<int> want = exchange_model(c);
    device_buffer<int> out(want.size(), -7);
    const unsigned threads = c.block.x * c.block.y * c.block.z;
    ASSERT_EQ(launch_clustered(exchange_kernel, c.grid, c.block, c.cluster, threads * sizeof(int),
                               out.ptr),
              cudaSuccess)
        << c.what;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what;
    const std::vector<int> got = out.get();
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << c.what << ": thread " << i / shape_fields % threads
                                 << " of block " << i / shape_fields / threads << ", field "
                                 << i % shape_fields;
  }
}

// An ordinary launch: each block is a cluster of one, whose only shared memory is its own.
__global__ void lone_block_kernel(int* out) {
#ifdef CLUSTER_CODE
  const cg::cluster_group cluster = cg::this_cluster();
  __shared__ int mine;
  if (threadIdx.x == 0) mine = static_cast<int>(blockIdx.x) + 5;
  cluster.sync();
  if (threadIdx.x == 0) {
    const dim3 d = cluster.dim_blocks();
    out[blockIdx.x * 4 + 0] = *cluster.map_shared_rank(&mine, 0);
    out[blockIdx.x * 4 + 1] = static_cast<int>(cluster.num_blocks() + 10 * cluster.block_rank());
    out[blockIdx.x * 4 + 2] = static_cast<int>(d.x + 10 * d.y + 100 * d.z);
    out[blockIdx.x * 4 + 3] = static_cast<int>(cluster.num_threads());
  }
#else
  (void)out;
#endif
}

TEST(ClusterGroups, OrdinaryLaunchIsAClusterOfOneBlock) {
  RAVUZAV_REQUIRE_DEVICE();
  if (!clusters_supported()) GTEST_SKIP() << "the device has no cluster launch";
  device_buffer<int> out(std::size_t(12), -1);
  lone_block_kernel<<<3, 64>>>(out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.get(), (std::vector<int>{5, 1, 111, 64, 6, 1, 111, 64, 7, 1, 111, 64}));
}

constexpr unsigned histogram_bins = 256;

// The bins are spread over the cluster's blocks, each holding its share in dynamic shared
// memory; every thread counts into whichever block holds the bin.
__global__ void cluster_histogram_kernel(const unsigned* in, int n, unsigned* bins) {
#ifdef CLUSTER_CODE
  const cg::cluster_group cluster = cg::this_cluster();
  extern __shared__ unsigned share[];
  const unsigned per_block = histogram_bins / cluster.num_blocks();
  for (unsigned i = threadIdx.x; i < per_block; i += blockDim.x)
    share[i] = 0;
  cluster.sync();
  const unsigned threads = gridDim.x * blockDim.x;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < static_cast<unsigned>(n);
       i += threads) {
    const unsigned bin = in[i] % histogram_bins;
    atomicAdd(cluster.map_shared_rank(share, bin / per_block) + bin % per_block, 1u);
  }
  cluster.sync();
  const unsigned first = cluster.block_rank() * per_block;
  for (unsigned i = threadIdx.x; i < per_block; i += blockDim.x)
    if (share[i] != 0) atomicAdd(&bins[first + i], share[i]);
#else
  (void)in;
  (void)n;
  (void)bins;
#endif
}

TEST(ClusterGroups, HistogramSplitAcrossTheClustersSharedMemory) {
  RAVUZAV_REQUIRE_DEVICE();
  if (!clusters_supported()) GTEST_SKIP() << "the device has no cluster launch";
  const int n = 200003;
  std::vector<unsigned> in(n);
  std::vector<unsigned> want(histogram_bins, 0);
  std::uint32_t x = 12345;
  for (int i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    // Skewed, so that some bins are hot and some stay empty.
    in[i] = (x >> 8) % 1000 < 300 ? 7u : (x >> 16) % 200;
    ++want[in[i] % histogram_bins];
  }
  device_buffer<unsigned> din(in);
  for (const unsigned size : {2u, 4u, 8u}) {
    device_buffer<unsigned> bins(histogram_bins, 0u);
    cudaLaunchAttribute attribute = {};
    attribute.id = cudaLaunchAttributeClusterDimension;
    attribute.val.clusterDim.x = size;
    attribute.val.clusterDim.y = attribute.val.clusterDim.z = 1;
    cudaLaunchConfig_t config = {};
    config.gridDim = dim3(16);
    config.blockDim = dim3(128);
    config.dynamicSmemBytes = histogram_bins / size * sizeof(unsigned);
    config.attrs = &attribute;
    config.numAttrs = 1;
    ASSERT_EQ(cudaLaunchKernelEx(&config, cluster_histogram_kernel,
                                 static_cast<const unsigned*>(din.ptr), n, bins.ptr),
              cudaSuccess)
        << "clusters of " << size;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "clusters of " << size;
    // Each block counted a sixteenth of the input into its cluster: the totals add up over
    // all clusters.
    EXPECT_EQ(bins.get(), want) << "clusters of " << size;
  }
}

__global__ void plain_kernel(int* out) {
  if (threadIdx.x == 0) atomicAdd(out, 1);
}

TEST(ClusterGroups, ClusterSizesAndOccupancyAsTheRuntimeAllowsThem) {
  RAVUZAV_REQUIRE_DEVICE();
  if (!clusters_supported()) GTEST_SKIP() << "the device has no cluster launch";
  device_buffer<int> count(std::size_t(1), 0);
  // Sixteen blocks need the kernel's opt-in; a cluster that does not divide the grid never does.
  EXPECT_EQ(launch_clustered(plain_kernel, dim3(32), dim3(32), dim3(16, 1, 1), 0, count.ptr),
            cudaErrorInvalidClusterSize);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidClusterSize);
  EXPECT_EQ(launch_clustered(plain_kernel, dim3(12), dim3(32), dim3(8, 1, 1), 0, count.ptr),
            cudaErrorInvalidClusterSize);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidClusterSize);
  int potential = 0;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(32);
  config.blockDim = dim3(32);
  ASSERT_EQ(cudaOccupancyMaxPotentialClusterSize(&potential, plain_kernel, &config), cudaSuccess);
  EXPECT_EQ(potential, 8);
  // Without a cluster size there is nothing to count clusters of.
  int active = -1;
  EXPECT_EQ(cudaOccupancyMaxActiveClusters(&active, plain_kernel, &config),
            cudaErrorInvalidClusterSize);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidClusterSize);

  ASSERT_EQ(cudaFuncSetAttribute(plain_kernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 1),
            cudaSuccess);
  cudaFuncAttributes attr = {};
  ASSERT_EQ(cudaFuncGetAttributes(&attr, plain_kernel), cudaSuccess);
  EXPECT_EQ(attr.nonPortableClusterSizeAllowed, 1);
  ASSERT_EQ(cudaOccupancyMaxPotentialClusterSize(&potential, plain_kernel, &config), cudaSuccess);
  EXPECT_GE(potential, 8);
  if (potential >= 16) {
    EXPECT_EQ(launch_clustered(plain_kernel, dim3(32), dim3(32), dim3(16, 1, 1), 0, count.ptr),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(count.get()[0], 32);
  }
  cudaLaunchAttribute attribute = {};
  attribute.id = cudaLaunchAttributeClusterDimension;
  attribute.val.clusterDim.x = 4;
  attribute.val.clusterDim.y = attribute.val.clusterDim.z = 1;
  config.attrs = &attribute;
  config.numAttrs = 1;
  ASSERT_EQ(cudaOccupancyMaxActiveClusters(&active, plain_kernel, &config), cudaSuccess);
  EXPECT_GE(active, 1);
  ASSERT_EQ(cudaFuncSetAttribute(plain_kernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 0),
            cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(plain_kernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 2),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

#if defined(RAVUZAV_BACKEND_HOST)
// A cluster's blocks take a worker each, so as many clusters run at once as the workers hold.
TEST(ClusterGroups, ActiveClustersAreTheWorkersShare) {
  cudaLaunchAttribute attribute = {};
  attribute.id = cudaLaunchAttributeClusterDimension;
  attribute.val.clusterDim.x = 2;
  attribute.val.clusterDim.y = attribute.val.clusterDim.z = 1;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(8);
  config.blockDim = dim3(32);
  config.attrs = &attribute;
  config.numAttrs = 1;
  int active = 0;
  ASSERT_EQ(cudaOccupancyMaxActiveClusters(&active, plain_kernel, &config), cudaSuccess);
  EXPECT_EQ(active, std::max(1, ravuzav::hostrt::worker_count() / 2));
}

__global__ void early_exit_kernel(int* reached) {
  const cg::cluster_group cluster = cg::this_cluster();
  if (cluster.block_rank() == 1) return;
  cluster.sync();
  reached[0] = 1;
}

__global__ void far_rank_kernel(int* reached) {
  __shared__ int mine;
  const cg::cluster_group cluster = cg::this_cluster();
  mine = 1;
  cluster.sync();
  reached[0] = *cluster.map_shared_rank(&mine, cluster.num_blocks());
}

// A GPU would hang or fault; the CPU runtime fails the launch with a line that says why.
TEST(ClusterGroups, ClusterThatCannotMeetOrMapsPastItselfFailsItsLaunch) {
  struct {
    const char* what;
    void (*kernel)(int*);
    const char* says;
  } const cases[] = {
      {"a block leaves before the meeting", early_exit_kernel,
       "waits at cluster.sync() for blocks of its cluster that have finished"},
      {"a rank past the cluster", far_rank_kernel,
       "map_shared_rank to rank 2 of a cluster of 2 blocks"},
  };
  for (const auto& c : cases) {
    device_buffer<int> reached(std::size_t(1), 0);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(launch_clustered(c.kernel, dim3(4), dim3(32), dim3(2, 1, 1), 0, reached.ptr),
              cudaSuccess)
        << c.what;
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << c.what;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(reached.get()[0], 0) << c.what;
    // The failure is reported once and the next launch runs.
    device_buffer<int> count(std::size_t(1), 0);
    EXPECT_EQ(launch_clustered(plain_kernel, dim3(4), dim3(32), dim3(2, 1, 1), 0, count.ptr),
              cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(count.get()[0], 4) << c.what;
  }
}

// A cooperative launch with clusters: the grid and each cluster meet, in turn.
__global__ void cooperative_cluster_kernel(int* out) {
  const cg::cluster_group cluster = cg::this_cluster();
  __shared__ int mine;
  if (threadIdx.x == 0) mine = static_cast<int>(blockIdx.x);
  out[blockIdx.x] = 0;
  cg::this_grid().sync();
  cluster.sync();
  if (threadIdx.x == 0)
    out[blockIdx.x] = *cluster.map_shared_rank(&mine, cluster.block_rank() ^ 1u) + 100;
  cluster.sync();
}

TEST(ClusterGroups, CooperativeLaunchWithClustersMeetsBoth) {
  const unsigned blocks =
      std::min(4u, static_cast<unsigned>(ravuzav::hostrt::worker_count())) / 2 * 2;
  if (blocks < 2) GTEST_SKIP() << "needs two workers";
  cudaLaunchAttribute attributes[2] = {};
  attributes[0].id = cudaLaunchAttributeClusterDimension;
  attributes[0].val.clusterDim.x = 2;
  attributes[0].val.clusterDim.y = attributes[0].val.clusterDim.z = 1;
  attributes[1].id = cudaLaunchAttributeCooperative;
  attributes[1].val.cooperative = 1;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(blocks);
  config.blockDim = dim3(32);
  config.attrs = attributes;
  config.numAttrs = 2;
  device_buffer<int> out(std::size_t(blocks), -1);
  ASSERT_EQ(cudaLaunchKernelEx(&config, cooperative_cluster_kernel, out.ptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> want(blocks);
  for (unsigned b = 0; b < blocks; ++b)
    want[b] = static_cast<int>(b ^ 1u) + 100;
  EXPECT_EQ(out.get(), want);
}
#endif

}  // namespace
