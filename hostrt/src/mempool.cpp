// Stream-ordered allocation from memory pools. cudaFreeAsync waits for the stream's earlier
// work, so the block is free when it returns: the pool keeps freed blocks for reuse while it
// holds no more than its release threshold, and hands the rest back as the runtime does at the
// next synchronisation. Blocks come from cudaMalloc of the pool's device, so every check the
// registry makes applies to them; a kept block stays addressable, as pool memory on a GPU does.
//
// Pool handles are numbers that are never reused, like the stream handles.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

struct pool_record {
  pool_record(int d, bool is_default_pool, std::size_t max)
      : device(d), is_default(is_default_pool), max_size(max) {}
  int device;
  bool is_default;
  std::size_t max_size;  // 0: as large as memory allows
  unsigned long long release_threshold = 0;
  int reuse_follow_events = 1, reuse_opportunistic = 1, reuse_internal = 1;
  std::size_t used = 0, kept = 0;  // bytes handed out, bytes freed and kept
  std::size_t used_high = 0, reserved_high = 0;
  std::multimap<std::size_t, void*> free_blocks;  // by size
  std::set<int> peers;                            // other devices given read-write access

  std::size_t reserved() const { return used + kept; }
  void note_highs() {
    if (used > used_high) used_high = used;
    if (reserved() > reserved_high) reserved_high = reserved();
  }
};

struct block_owner {
  std::uintptr_t pool;
  std::size_t size;
  bool in_use;
};

struct pool_table {
  std::mutex lock;
  std::uintptr_t next = 0x7000;
  std::unordered_map<std::uintptr_t, pool_record> pools;
  std::unordered_map<void*, block_owner> blocks;
  std::map<int, std::uintptr_t> defaults, current;  // per device

  std::uintptr_t new_handle() { return next += 16; }

  // The caller holds the lock.
  std::uintptr_t default_pool(int device) {
    auto it = defaults.find(device);
    if (it != defaults.end()) return it->second;
    const std::uintptr_t h = new_handle();
    pools.emplace(h, pool_record(device, true, 0));
    defaults[device] = h;
    return h;
  }
  std::uintptr_t current_pool(int device) {
    auto it = current.find(device);
    return it != current.end() ? it->second : default_pool(device);
  }
  pool_record* find(cudaMemPool_t pool) {
    auto it = pools.find(reinterpret_cast<std::uintptr_t>(pool));
    return it == pools.end() ? nullptr : &it->second;
  }

  // Takes kept blocks out of the pool until it reserves at most keep bytes; the caller frees
  // them once the lock is released.
  void shed(pool_record& p, std::size_t keep, std::vector<void*>& out) {
    for (auto it = p.free_blocks.begin(); it != p.free_blocks.end() && p.reserved() > keep;) {
      p.kept -= it->first;
      blocks.erase(it->second);
      out.push_back(it->second);
      it = p.free_blocks.erase(it);
    }
  }
};

pool_table& table() {
  static pool_table t;
  return t;
}

// change(t, pool, shed) under the table's lock, for a pool that exists; the blocks it sheds are
// freed once the lock is released.
template <class Change>
cudaError_t change_pool(cudaMemPool_t memPool, Change change) {
  pool_table& t = table();
  std::vector<void*> shed;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    pool_record* p = t.find(memPool);
    if (p == nullptr) return record(cudaErrorInvalidValue);
    if (const cudaError_t e = change(t, *p, shed); e != cudaSuccess) return record(e);
  }
  for (void* b : shed)
    cudaFree(b);
  return cudaSuccess;
}

bool valid_device(int d) {
  return d >= 0 && d < device_count();
}

cudaMemPool_t as_handle(std::uintptr_t h) {
  return reinterpret_cast<cudaMemPool_t>(h);
}

// A device's default pool, or its current one, as both getters report it.
cudaError_t device_pool(cudaMemPool_t* memPool, int device, bool current) {
  if (memPool == nullptr) return record(cudaErrorInvalidValue);
  if (!valid_device(device)) return record(cudaErrorInvalidDevice);
  pool_table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  *memPool = as_handle(current ? t.current_pool(device) : t.default_pool(device));
  return cudaSuccess;
}

cudaError_t allocate_from(void** ptr, std::size_t size, std::uintptr_t handle) {
  pool_table& t = table();
  int device = 0;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    auto pit = t.pools.find(handle);
    if (pit == t.pools.end()) return record(cudaErrorInvalidValue);
    pool_record& p = pit->second;
    auto free = p.free_blocks.find(size);
    if (free != p.free_blocks.end()) {
      *ptr = free->second;
      p.free_blocks.erase(free);
      p.kept -= size;
      p.used += size;
      p.note_highs();
      t.blocks[*ptr].in_use = true;
      return cudaSuccess;
    }
    if (p.max_size != 0 && p.reserved() + size > p.max_size)
      return record(cudaErrorMemoryAllocation);
    device = p.device;
  }
  // A fresh block belongs to the pool's device, whichever device the caller is on.
  thread_state& s = this_thread();
  const int caller_device = s.device;
  s.device = device;
  void* block = nullptr;
  const cudaError_t e = cudaMalloc(&block, size);
  s.device = caller_device;
  if (e != cudaSuccess) return e;
  std::lock_guard<std::mutex> guard(t.lock);
  auto pit = t.pools.find(handle);
  if (pit == t.pools.end()) {
    // Destroyed meanwhile: the block is the caller's all the same, as ordinary device memory.
    *ptr = block;
    return cudaSuccess;
  }
  pit->second.used += size;
  pit->second.note_highs();
  t.blocks[block] = block_owner{handle, size, true};
  *ptr = block;
  return cudaSuccess;
}

}  // namespace

void forget_pool_block(void* p) {
  pool_table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.blocks.find(p);
  if (it == t.blocks.end()) return;
  auto pit = t.pools.find(it->second.pool);
  if (pit != t.pools.end()) {
    pool_record& pool = pit->second;
    if (it->second.in_use) {
      pool.used -= it->second.size;
    } else {
      pool.kept -= it->second.size;
      for (auto f = pool.free_blocks.begin(); f != pool.free_blocks.end(); ++f)
        if (f->second == p) {
          pool.free_blocks.erase(f);
          break;
        }
    }
  }
  t.blocks.erase(it);
}

bool pool_grants_access(const void* block, int device) {
  pool_table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.blocks.find(const_cast<void*>(block));
  if (it == t.blocks.end()) return false;
  auto pit = t.pools.find(it->second.pool);
  return pit != t.pools.end() && pit->second.peers.count(device) != 0;
}

// The registry frees the device's memory itself, so only the bookkeeping goes.
void release_device_pools(int device) {
  pool_table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (auto it = t.blocks.begin(); it != t.blocks.end();) {
    auto pit = t.pools.find(it->second.pool);
    it = pit != t.pools.end() && pit->second.device == device ? t.blocks.erase(it) : std::next(it);
  }
  for (auto it = t.pools.begin(); it != t.pools.end();)
    it = it->second.device == device ? t.pools.erase(it) : std::next(it);
  t.defaults.erase(device);
  t.current.erase(device);
}

}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

// From the current pool of the calling thread's device.
cudaError_t cudaMallocAsync(void** devPtr, std::size_t size, cudaStream_t hStream) {
  if (devPtr == nullptr) return record(cudaErrorInvalidValue);
  std::uintptr_t pool;
  {
    pool_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    pool = t.current_pool(this_thread().device);
  }
  return cudaMallocFromPoolAsync(devPtr, size, as_handle(pool), hStream);
}

// The runtime refuses an empty stream-ordered allocation, unlike cudaMalloc.
cudaError_t cudaMallocFromPoolAsync(void** ptr, std::size_t size, cudaMemPool_t memPool,
                                    cudaStream_t stream) {
  if (ptr == nullptr) return record(cudaErrorInvalidValue);
  *ptr = nullptr;
  if (!stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
  if (size == 0) return record(cudaErrorInvalidValue);
  return allocate_from(ptr, size, reinterpret_cast<std::uintptr_t>(memPool));
}

// Memory from cudaMalloc may be freed here too; it goes back to the system.
cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t hStream) {
  if (!stream_exists(hStream)) return record(cudaErrorInvalidResourceHandle);
  if (devPtr == nullptr) return cudaSuccess;
  wait_stream(hStream);  // the block is free once the stream's earlier work is done
  pool_table& t = table();
  std::vector<void*> shed;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.blocks.find(devPtr);
    if (it != t.blocks.end()) {
      if (!it->second.in_use) return record(cudaErrorInvalidValue);  // freed twice
      pool_record& p = t.pools.at(it->second.pool);
      it->second.in_use = false;
      p.used -= it->second.size;
      p.kept += it->second.size;
      p.free_blocks.emplace(it->second.size, devPtr);
      if (p.reserved() > p.release_threshold) t.shed(p, p.release_threshold, shed);
    } else {
      shed.push_back(devPtr);
    }
  }
  for (void* b : shed)
    if (const cudaError_t e = cudaFree(b); e != cudaSuccess) return e;
  return cudaSuccess;
}

// Device pools of page-locked memory only: nothing can be exported from this process, and host
// pools are not offered (cudaDevAttrHostMemoryPoolsSupported is 0).
cudaError_t cudaMemPoolCreate(cudaMemPool_t* memPool, const cudaMemPoolProps* poolProps) {
  if (memPool == nullptr || poolProps == nullptr) return record(cudaErrorInvalidValue);
  if (poolProps->allocType != cudaMemAllocationTypePinned) return record(cudaErrorInvalidValue);
  if (poolProps->handleTypes != cudaMemHandleTypeNone) return record(cudaErrorNotSupported);
  if (poolProps->location.type != cudaMemLocationTypeDevice) {
    return record(poolProps->location.type == cudaMemLocationTypeInvalid ? cudaErrorInvalidValue
                                                                         : cudaErrorNotSupported);
  }
  if (!valid_device(poolProps->location.id)) return record(cudaErrorInvalidDevice);
  pool_table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  const std::uintptr_t h = t.new_handle();
  t.pools.emplace(h, pool_record(poolProps->location.id, false, poolProps->maxSize));
  *memPool = as_handle(h);
  return cudaSuccess;
}

// Blocks still handed out stay valid as ordinary device memory, to be freed with cudaFree or
// cudaFreeAsync; a device whose current pool this was goes back to its default pool.
cudaError_t cudaMemPoolDestroy(cudaMemPool_t memPool) {
  return change_pool(memPool, [memPool](pool_table& t, pool_record& p, std::vector<void*>& shed) {
    if (p.is_default) return cudaErrorInvalidValue;
    t.shed(p, 0, shed);
    const auto h = reinterpret_cast<std::uintptr_t>(memPool);
    for (auto it = t.blocks.begin(); it != t.blocks.end();)
      it = it->second.pool == h ? t.blocks.erase(it) : std::next(it);
    for (auto it = t.current.begin(); it != t.current.end();)
      it = it->second == h ? t.current.erase(it) : std::next(it);
    t.pools.erase(h);
    return cudaSuccess;
  });
}

cudaError_t cudaMemPoolTrimTo(cudaMemPool_t memPool, std::size_t minBytesToKeep) {
  return change_pool(memPool, [=](pool_table& t, pool_record& p, std::vector<void*>& shed) {
    t.shed(p, minBytesToKeep, shed);
    return cudaSuccess;
  });
}

// The reuse switches take an int, the sizes a 64-bit unsigned count; the high-water marks can
// only be reset, by writing 0, and the current figures not written at all.
cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t memPool, cudaMemPoolAttr attr, void* value) {
  if (value == nullptr) return record(cudaErrorInvalidValue);
  return change_pool(memPool, [=](pool_table& t, pool_record& p, std::vector<void*>& shed) {
    const int flag = *static_cast<const int*>(value);
    const unsigned long long size = *static_cast<const unsigned long long*>(value);
    switch (attr) {
      case cudaMemPoolReuseFollowEventDependencies:
        p.reuse_follow_events = flag != 0;
        break;
      case cudaMemPoolReuseAllowOpportunistic:
        p.reuse_opportunistic = flag != 0;
        break;
      case cudaMemPoolReuseAllowInternalDependencies:
        p.reuse_internal = flag != 0;
        break;
      case cudaMemPoolAttrReleaseThreshold:
        p.release_threshold = size;
        if (p.reserved() > size) t.shed(p, size, shed);
        break;
      case cudaMemPoolAttrReservedMemHigh:
        if (size != 0) return cudaErrorInvalidValue;
        p.reserved_high = p.reserved();
        break;
      case cudaMemPoolAttrUsedMemHigh:
        if (size != 0) return cudaErrorInvalidValue;
        p.used_high = p.used;
        break;
      default:
        return cudaErrorInvalidValue;
    }
    return cudaSuccess;
  });
}

cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t memPool, cudaMemPoolAttr attr, void* value) {
  if (value == nullptr) return record(cudaErrorInvalidValue);
  pool_table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  pool_record* p = t.find(memPool);
  if (p == nullptr) return record(cudaErrorInvalidValue);
  auto* flag = static_cast<int*>(value);
  auto* size = static_cast<unsigned long long*>(value);
  switch (attr) {
    case cudaMemPoolReuseFollowEventDependencies:
      *flag = p->reuse_follow_events;
      break;
    case cudaMemPoolReuseAllowOpportunistic:
      *flag = p->reuse_opportunistic;
      break;
    case cudaMemPoolReuseAllowInternalDependencies:
      *flag = p->reuse_internal;
      break;
    case cudaMemPoolAttrReleaseThreshold:
      *size = p->release_threshold;
      break;
    case cudaMemPoolAttrReservedMemCurrent:
      *size = p->reserved();
      break;
    case cudaMemPoolAttrReservedMemHigh:
      *size = p->reserved_high;
      break;
    case cudaMemPoolAttrUsedMemCurrent:
      *size = p->used;
      break;
    case cudaMemPoolAttrUsedMemHigh:
      *size = p->used_high;
      break;
    default:
      return record(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

// The pool's own device always has read-write access; others may be given read-write access or
// none (read-only access is not offered, as with the runtime).
cudaError_t cudaMemPoolSetAccess(cudaMemPool_t memPool, const cudaMemAccessDesc* descList,
                                 std::size_t count) {
  if (descList == nullptr && count != 0) return record(cudaErrorInvalidValue);
  pool_table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  pool_record* p = t.find(memPool);
  if (p == nullptr) return record(cudaErrorInvalidValue);
  for (std::size_t i = 0; i < count; ++i) {
    const cudaMemAccessDesc& d = descList[i];
    if (d.location.type != cudaMemLocationTypeDevice) return record(cudaErrorInvalidValue);
    if (!valid_device(d.location.id)) return record(cudaErrorInvalidDevice);
    if (d.flags != cudaMemAccessFlagsProtNone && d.flags != cudaMemAccessFlagsProtReadWrite)
      return record(cudaErrorInvalidValue);
    if (d.location.id == p->device && d.flags != cudaMemAccessFlagsProtReadWrite)
      return record(cudaErrorInvalidDevice);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const cudaMemAccessDesc& d = descList[i];
    if (d.location.id == p->device) continue;
    if (d.flags == cudaMemAccessFlagsProtReadWrite)
      p->peers.insert(d.location.id);
    else
      p->peers.erase(d.location.id);
  }
  return cudaSuccess;
}

cudaError_t cudaMemPoolGetAccess(cudaMemAccessFlags* flags, cudaMemPool_t memPool,
                                 cudaMemLocation* location) {
  if (flags == nullptr || location == nullptr) return record(cudaErrorInvalidValue);
  if (location->type != cudaMemLocationTypeDevice) return record(cudaErrorInvalidValue);
  if (!valid_device(location->id)) return record(cudaErrorInvalidDevice);
  pool_table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  pool_record* p = t.find(memPool);
  if (p == nullptr) return record(cudaErrorInvalidValue);
  const bool rw = location->id == p->device || p->peers.count(location->id) != 0;
  *flags = rw ? cudaMemAccessFlagsProtReadWrite : cudaMemAccessFlagsProtNone;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* memPool, int device) {
  return device_pool(memPool, device, false);
}

cudaError_t cudaDeviceGetMemPool(cudaMemPool_t* memPool, int device) {
  return device_pool(memPool, device, true);
}

// A pool serves only the device it was made for.
cudaError_t cudaDeviceSetMemPool(int device, cudaMemPool_t memPool) {
  if (!valid_device(device)) return record(cudaErrorInvalidDevice);
  pool_table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  pool_record* p = t.find(memPool);
  if (p == nullptr) return record(cudaErrorInvalidValue);
  if (p->device != device) return record(cudaErrorInvalidDevice);
  t.current[device] = reinterpret_cast<std::uintptr_t>(memPool);
  return cudaSuccess;
}
