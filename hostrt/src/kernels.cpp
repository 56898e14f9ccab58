// Kernels named by address: how to launch each from argument pointers, what the runtime says
// about a kernel, occupancy on the CPU's multiprocessors (the workers), and which launch
// attributes a launch may carry.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "address_table.hpp"
#include "ravuzav/hostrt/grid.hpp"
#include "state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

// Maps a kernel's address to the functions that launch and bind it, through a fixed table that
// register_trampoline fills and find_trampoline and find_binder read. cudaLaunchKernel looks an
// address up there and passes its arguments on to the launch function, so a kernel has to be
// registered before it can be launched by address. Launch configurations go through
// check_launch_attributes first, because cooperative_attribute and cluster_attribute index the
// attribute array without a null test. The attribute and occupancy queries answer from per-kernel
// limits and the worker count instead.
struct trampoline_entry {
  std::atomic<const void*> kernel{nullptr};
  // Null until a registration is complete, which is how register_trampoline tells a new entry from
  // one already filled.
  std::atomic<launch_trampoline> launch{nullptr};
  std::atomic<kernel_binder> bind{nullptr};
};
constexpr std::size_t trampoline_slots = 4096;
// Constant-initialised, so static initialisers elsewhere can register kernels whatever order they
// run in.
trampoline_entry trampolines[trampoline_slots];

// Callers test the result for null with insert true as well as false.
trampoline_entry* find_entry(const void* kernel, bool insert) {
  return find_by_address(trampolines, kernel, insert);
}

bool block_size_allowed(int block_size) {
  return block_size >= 1 && static_cast<unsigned>(block_size) <= max_threads_per_block;
}

// The first factor is widened so that x * y cannot wrap: 65536 x 65536 x 1 counts as 2^32 blocks,
// where 32 bits would give 0 and pass the limit. Zero edges are refused before they can become
// divisors below.
bool cluster_fits(const cudaLaunchConfig_t& c, const void* kernel, unsigned x, unsigned y,
                  unsigned z) {
  // Eight blocks is the portable cluster size, the most a launch may ask without opting in.
  if (x == 0 || y == 0 || z == 0 || std::uint64_t{x} * y * z > max_cluster_blocks(kernel))
    return false;
  // Each axis must divide by itself; an even total is not enough. A grid of 8 x 6 x 1 takes
  // clusters of 2 x 3 x 1 but not 4 x 4 x 1, although 48 blocks would make three of those, because
  // 6 % 4 is 2.
  return c.gridDim.x % x == 0 && c.gridDim.y % y == 0 && c.gridDim.z % z == 0;
}

}  // namespace

// The first registration of a kernel wins and later ones change nothing. Without an entry the call
// returns silently, and a later launch by address fails as for an unregistered kernel.
void register_trampoline(const void* kernel, launch_trampoline launch, kernel_binder bind) {
  trampoline_entry* e = find_entry(kernel, true);
  if (e != nullptr && e->launch.load(std::memory_order_relaxed) == nullptr) {
    // The binder goes in before the launch function: a thread that reads a non-null launch with
    // acquire order then also sees the binder.
    e->bind.store(bind, std::memory_order_release);
    e->launch.store(launch, std::memory_order_release);
  }
}

// Null means either no entry or an entry whose binder is not stored yet.
kernel_binder find_binder(const void* kernel) {
  trampoline_entry* e = find_entry(kernel, false);
  return e == nullptr ? nullptr : e->bind.load(std::memory_order_acquire);
}

launch_trampoline find_trampoline(const void* kernel) {
  trampoline_entry* e = find_entry(kernel, false);
  return e == nullptr ? nullptr : e->launch.load(std::memory_order_acquire);
}

// Stops at the first attribute it refuses and returns the error without recording it;
// cudaOccupancyMaxActiveClusters records it itself.
cudaError_t check_launch_attributes(const cudaLaunchConfig_t& config, const void* kernel) {
  if (config.numAttrs != 0 && config.attrs == nullptr) return cudaErrorInvalidValue;
  for (unsigned i = 0; i < config.numAttrs; ++i) {
    const cudaLaunchAttributeValue& v = config.attrs[i].val;
    switch (config.attrs[i].id) {
      case cudaLaunchAttributeIgnore:
      case cudaLaunchAttributePriority:  // any value: the runtime clamps it to the range
      case cudaLaunchAttributeProgrammaticEvent:
      case cudaLaunchAttributeLaunchCompletionEvent:
      case cudaLaunchAttributeMemSyncDomainMap:
        break;
      case cudaLaunchAttributeAccessPolicyWindow: {
        const cudaAccessPolicyWindow& w = v.accessPolicyWindow;
        // The range tests rely on the enumerators' order, normal, streaming, persisting: a hit may
        // use any of the three, a miss only the first two.
        const bool props =
            w.hitProp >= cudaAccessPropertyNormal && w.hitProp <= cudaAccessPropertyPersisting &&
            w.missProp >= cudaAccessPropertyNormal && w.missProp <= cudaAccessPropertyStreaming;
        // Written as a negated range so that a NaN ratio, which fails both comparisons, is refused
        // too.
        if (!(w.hitRatio >= 0.0f && w.hitRatio <= 1.0f) || !props) return cudaErrorInvalidValue;
        break;
      }
      case cudaLaunchAttributeCooperative:
        break;
      case cudaLaunchAttributeSynchronizationPolicy:
        if (v.syncPolicy < cudaSyncPolicyAuto || v.syncPolicy > cudaSyncPolicyBlockingSync)
          return cudaErrorInvalidValue;
        break;
      case cudaLaunchAttributeClusterDimension:
        if (!cluster_fits(config, kernel, v.clusterDim.x, v.clusterDim.y, v.clusterDim.z))
          return cudaErrorInvalidClusterSize;
        break;
      // A preferred size is held to the same limits as a required one, yet cluster_attribute does
      // not report it.
      case cudaLaunchAttributePreferredClusterDimension:
        if (!cluster_fits(config, kernel, v.preferredClusterDim.x, v.preferredClusterDim.y,
                          v.preferredClusterDim.z))
          return cudaErrorInvalidClusterSize;
        break;
      case cudaLaunchAttributeClusterSchedulingPolicyPreference:
        if (v.clusterSchedulingPolicyPreference < cudaClusterSchedulingPolicyDefault ||
            v.clusterSchedulingPolicyPreference > cudaClusterSchedulingPolicyLoadBalancing)
          return cudaErrorInvalidValue;
        break;
      case cudaLaunchAttributeProgrammaticStreamSerialization:
        if (v.programmaticStreamSerializationAllowed != 0 &&
            v.programmaticStreamSerializationAllowed != 1)
          return cudaErrorInvalidValue;
        break;
      case cudaLaunchAttributeMemSyncDomain:
        if (v.memSyncDomain != cudaLaunchMemSyncDomainDefault &&
            v.memSyncDomain != cudaLaunchMemSyncDomainRemote)
          return cudaErrorInvalidValue;
        break;
      case cudaLaunchAttributePreferredSharedMemoryCarveout:
        // Accepts 0 to 100 and the single value 0xffffffff; 101 is refused.
        if (v.sharedMemCarveout > 100 && v.sharedMemCarveout != 0xffffffffu)
          return cudaErrorInvalidValue;
        break;
      case cudaLaunchAttributeNvlinkUtilCentricScheduling:
        if (v.nvlinkUtilCentricScheduling > 1) return cudaErrorInvalidValue;
        break;
      case cudaLaunchAttributeDeviceUpdatableKernelNode:  // graphs only
      // An unknown id is an error, not ignored, so a new attribute needs its own case here before
      // a launch can carry it.
      default:
        return cudaErrorInvalidValue;
    }
  }
  return cudaSuccess;
}

// When the attribute is repeated the last one decides: values 1 then 0 give false.
bool cooperative_attribute(const cudaLaunchConfig_t& config) {
  bool cooperative = false;
  for (unsigned i = 0; i < config.numAttrs; ++i)
    if (config.attrs[i].id == cudaLaunchAttributeCooperative)
      cooperative = config.attrs[i].val.cooperative != 0;
  return cooperative;
}

// Without the attribute each block is its own cluster, 1 x 1 x 1. As with the cooperative flag,
// the last of several wins.
dim3 cluster_attribute(const cudaLaunchConfig_t& config) {
  dim3 cluster(1, 1, 1);
  for (unsigned i = 0; i < config.numAttrs; ++i)
    if (config.attrs[i].id == cudaLaunchAttributeClusterDimension) {
      const auto& d = config.attrs[i].val.clusterDim;
      cluster = dim3(d.x, d.y, d.z);
    }
  return cluster;
}

}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                             std::size_t sharedMem, cudaStream_t stream) {
  if (func == nullptr) return record_launch_error(cudaErrorInvalidDeviceFunction);
  const launch_trampoline launch = find_trampoline(func);
  if (launch == nullptr) {
    std::fprintf(stderr,
                 "ravuzav hostrt: cudaLaunchKernel: kernel %p was never named with its type; "
                 "pass the kernel itself, not a void* cast, at least once (to cudaLaunchKernel, "
                 "cudaLaunchKernelEx, cudaFuncGetAttributes or an occupancy call)\n",
                 func);
    return record_launch_error(cudaErrorInvalidDeviceFunction);
  }
  // The launch function's result is returned as it is; only the refusals above are recorded here.
  return launch(func, gridDim, blockDim, args, sharedMem, stream);
}

cudaError_t cudaLaunchCooperativeKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                        std::size_t sharedMem, cudaStream_t stream) {
  // cudaLaunchKernel has no parameter for this, so the flag carries it and must be set before the
  // call. Left set after a refusal, it would make the next ordinary launch cooperative.
  cooperative_next = true;
  const cudaError_t e = cudaLaunchKernel(func, gridDim, blockDim, args, sharedMem, stream);
  cooperative_next = false;  // a launch refused before the runner took it
  return e;
}

// func is tested only for null and not looked up in the table, so an address that cannot be
// launched still gets an answer. Fields not assigned below stay zero.
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  if (attr == nullptr) return record(cudaErrorInvalidValue);
  if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
  *attr = cudaFuncAttributes{};
  attr->maxThreadsPerBlock = static_cast<int>(max_threads_per_block);
  attr->maxDynamicSharedSizeBytes = static_cast<int>(dynamic_shared_limit(func));
  attr->preferredShmemCarveout = -1;
  // Eight is the portable limit, so a kernel limited to 8 blocks reports 0 and one allowed 16
  // reports 1.
  attr->nonPortableClusterSizeAllowed = max_cluster_blocks(func) > 8;
  attr->clusterSchedulingPolicyPreference = cluster_policy(func);
  // The generation the device reports, as a kernel built for it would carry.
  attr->ptxVersion = 75;
  attr->binaryVersion = 75;
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func,
                                                          int blockSize,
                                                          std::size_t dynamicSMemSize) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
      numBlocks, func, blockSize, dynamicSMemSize, cudaOccupancyDefault);
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func,
                                                                   int blockSize,
                                                                   std::size_t dynamicSMemSize,
                                                                   unsigned int flags) {
  if (numBlocks == nullptr) return record(cudaErrorInvalidValue);
  if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
  // Both flags are accepted and neither changes the answer.
  if (flags != cudaOccupancyDefault && flags != cudaOccupancyDisableCachingOverride)
    return record(cudaErrorInvalidValue);
  // A size of zero or less is an error, while one above the limit is a valid question whose answer
  // is 0. The comparison below yields 0 or 1, the block count itself.
  if (blockSize <= 0) return record(cudaErrorInvalidValue);
  *numBlocks = block_size_allowed(blockSize) && dynamicSMemSize <= dynamic_shared_limit(func);
  return cudaSuccess;
}

// One block per multiprocessor is all that is ever resident.
cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(std::size_t* dynamicSmemSize,
                                                      const void* func, int numBlocks,
                                                      int blockSize) {
  if (dynamicSmemSize == nullptr) return record(cudaErrorInvalidValue);
  if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
  // Asking for two or more blocks is not an error: it succeeds with 0 bytes, since they could not
  // be resident together.
  if (numBlocks <= 0 || blockSize <= 0) return record(cudaErrorInvalidValue);
  *dynamicSmemSize =
      numBlocks == 1 && block_size_allowed(blockSize) ? dynamic_shared_limit(func) : 0;
  return cudaSuccess;
}

// As many clusters as run at once: all the workers' blocks, a cluster at a time.
cudaError_t cudaOccupancyMaxActiveClusters(int* numClusters, const void* func,
                                           const cudaLaunchConfig_t* launchConfig) {
  if (numClusters == nullptr || launchConfig == nullptr) return record(cudaErrorInvalidValue);
  if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
  bool given = false;
  // The null test on attrs is needed here because the full check runs only afterwards; a null
  // array therefore ends as an invalid cluster size.
  for (unsigned i = 0; i < launchConfig->numAttrs; ++i)
    given |= launchConfig->attrs != nullptr &&
             launchConfig->attrs[i].id == cudaLaunchAttributeClusterDimension;
  if (!given) return record(cudaErrorInvalidClusterSize);
  // Besides the other attributes, this refuses zero cluster edges before the cluster's size is
  // used as a divisor.
  if (const cudaError_t e = check_launch_attributes(*launchConfig, func); e != cudaSuccess)
    return record(e);
  const dim3 b = launchConfig->blockDim;
  // Widened before multiplying: 641 x 6700417 x 1 is 2^32 + 1, which 32 bits would wrap to 1 and
  // accept as a tiny block.
  const std::uint64_t threads = std::uint64_t{b.x} * b.y * b.z;
  if (threads == 0 || threads > max_threads_per_block ||
      launchConfig->dynamicSmemBytes > dynamic_shared_limit(func)) {
    *numClusters = 0;
    return cudaSuccess;
  }
  // The division rounds down but the result is at least 1: with clusters of 8 blocks, 20 workers
  // give 2, and 4 workers give 1 rather than 0.
  const unsigned size = cluster_blocks(cluster_attribute(*launchConfig));
  *numClusters = std::max(1, worker_count() / static_cast<int>(size));
  return cudaSuccess;
}

// The answer depends on func alone; launchConfig must not be null, but its contents are not read.
cudaError_t cudaOccupancyMaxPotentialClusterSize(int* clusterSize, const void* func,
                                                 const cudaLaunchConfig_t* launchConfig) {
  if (clusterSize == nullptr || launchConfig == nullptr) return record(cudaErrorInvalidValue);
  if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
  *clusterSize = static_cast<int>(max_cluster_blocks(func));
  return cudaSuccess;
}
