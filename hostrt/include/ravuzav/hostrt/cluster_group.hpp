#pragma once
// The cluster of a launch with a cluster dimension: its blocks run at once, each on a thread of
// its own, so they can meet and read each other's shared memory. Included by
// cooperative_groups.hpp; include that instead.

#include "ravuzav/hostrt/block.hpp"
#include "ravuzav/hostrt/coordinates.hpp"

namespace ravuzav {
namespace hostrt {
// Defined in grid.cpp. Outside a cluster launch, the block is a cluster of its own.
dim3 cluster_dims();
void cluster_barrier();
// The address in block rank's shared memory of what address is in the caller's.
void* map_cluster_shared(const void* address, unsigned rank);
unsigned cluster_shared_rank(const void* address);
}  // namespace hostrt
}  // namespace ravuzav

namespace cooperative_groups {

class cluster_group {
 public:
  struct arrival_token {};

  // Every thread of every block of the cluster meets; shared memory written before is seen
  // after by every block.
  void sync() const { ravuzav::hostrt::cluster_barrier(); }
  // The arrival is a promise only; the wait is the whole meeting, which orders no less.
  arrival_token barrier_arrive() const { return {}; }
  void barrier_wait() const { sync(); }
  void barrier_wait(arrival_token&&) const { sync(); }

  static bool is_valid() { return true; }
  unsigned block_rank() const {
    const dim3 c = ravuzav::hostrt::cluster_dims(), i = block_index();
    return i.x + c.x * (i.y + c.y * i.z);
  }
  unsigned num_blocks() const {
    const dim3 c = ravuzav::hostrt::cluster_dims();
    return c.x * c.y * c.z;
  }
  dim3 dim_blocks() const { return ravuzav::hostrt::cluster_dims(); }
  dim3 block_index() const {
    const dim3 c = ravuzav::hostrt::cluster_dims();
    return dim3(blockIdx.x % c.x, blockIdx.y % c.y, blockIdx.z % c.z);
  }
  unsigned long long thread_rank() const {
    return static_cast<unsigned long long>(block_rank()) * details::block_threads() +
           details::block_rank();
  }
  unsigned long long num_threads() const {
    return static_cast<unsigned long long>(num_blocks()) * details::block_threads();
  }
  unsigned long long size() const { return num_threads(); }
  dim3 dim_threads() const {
    const dim3 c = ravuzav::hostrt::cluster_dims();
    return dim3(c.x * blockDim.x, c.y * blockDim.y, c.z * blockDim.z);
  }
  dim3 thread_index() const {
    const dim3 b = block_index();
    return dim3(b.x * blockDim.x + threadIdx.x, b.y * blockDim.y + threadIdx.y,
                b.z * blockDim.z + threadIdx.z);
  }

  // The same shared variable (static or dynamic) in the shared memory of block rank, live
  // while that block runs.
  template <class T>
  T* map_shared_rank(T* address, unsigned int rank) const {
    return static_cast<T*>(ravuzav::hostrt::map_cluster_shared(
        const_cast<const void*>(static_cast<const volatile void*>(address)), rank));
  }
  template <class T>
  T& map_shared_rank(T& variable, unsigned int rank) const {
    return *map_shared_rank(&variable, rank);
  }
  unsigned query_shared_rank(const void* address) const {
    return ravuzav::hostrt::cluster_shared_rank(address);
  }

 private:
  cluster_group() = default;
  friend cluster_group this_cluster();
};

inline cluster_group this_cluster() {
  return cluster_group();
}

}  // namespace cooperative_groups
