// Memory of the CPU runtime: device, page-locked host and managed allocations, copies and
// fills.
//
// Every kind is ordinary heap memory, so AddressSanitizer watches kernels that overrun it.
// Every live block is recorded (base, size, device, kind) so that copies, fills, frees and
// kernel arguments can be checked the way a GPU would fault on them.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include <sys/mman.h>

#include "ravuzav/hostrt/grid.hpp"
#include "ravuzav/hostrt/symbols.hpp"
#include "sanitizers.hpp"
#include "state.hpp"

#ifdef RAVUZAV_HOSTRT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace ravuzav {
namespace hostrt {
namespace {

// cudaMalloc's published alignment guarantee.
constexpr std::size_t device_alignment = 256;
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::uintptr_t page = 4096;

using memory_kind = block_kind;

struct allocation {
  std::size_t size;
  int device;
  memory_kind kind;
};

struct registry {
  std::mutex lock;
  std::map<std::uintptr_t, allocation> blocks;  // by base address
  std::size_t reserved = 0;                     // bytes of every live block, all kinds
};

registry& allocations() {
  static lasting<registry> r;
  return r.get();
}

std::atomic<std::size_t> requested_limit{0};

// Takes size bytes from what the machine can hold, or refuses them: the system would grant far
// more than it has (overcommit) and fail only when the pages are touched.
bool reserve(std::size_t size) {
  const std::size_t limit = memory_limit();
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  if (size > limit || r.reserved > limit - size) return false;
  r.reserved += size;
  return true;
}
void unreserve(std::size_t size) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  r.reserved -= size;
}

// What the registry holds at [p, p + n): whether p lies inside a live block, and whether the
// whole range does.
struct found_range {
  bool inside = false;
  bool fits = false;
  memory_kind kind = memory_kind::device;
};

// The caller holds the lock.
found_range find_locked(const registry& r, const void* p, std::size_t n) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  auto it = r.blocks.upper_bound(addr);
  if (it == r.blocks.begin()) return {};
  --it;
  const std::uintptr_t offset = addr - it->first;
  if (offset >= it->second.size) return {};
  return {true, it->second.size - offset >= n, it->second.kind};
}

found_range find_static(const void* p, std::size_t n);

found_range find_range(const void* p, std::size_t n) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  const found_range f = find_locked(r, p, n);
  return f.inside ? f : find_static(p, n);
}

// The side of a copy a kind names. Managed memory serves as either side, as it does for the
// runtime; page-locked memory is host memory that the device can also reach.
bool device_side(const found_range& f) {
  return f.inside && f.fits && f.kind != memory_kind::pinned_host &&
         f.kind != memory_kind::registered_host;
}
bool host_side(const found_range& f) {
  return !f.inside || (f.fits && f.kind != memory_kind::device);
}
// A default copy infers each side from the address, so only an overrun can be wrong.
bool any_side(const found_range& f) {
  return !f.inside || f.fits;
}
// Whether one end of a copy is on the side kind names for it. The other kinds hold the
// destination's side in bit 0 (cudaMemcpyHostToDevice) and the source's in bit 1
// (cudaMemcpyDeviceToHost); device_bit picks the end.
bool on_side(const found_range& f, cudaMemcpyKind kind, cudaMemcpyKind device_bit) {
  if (kind == cudaMemcpyDefault) return any_side(f);
  return (kind & device_bit) != 0 ? device_side(f) : host_side(f);
}

cudaError_t allocate(void** out, std::size_t size, memory_kind kind, api_call call) {
  if (out == nullptr) return record(cudaErrorInvalidValue);
  *out = nullptr;
  if (const cudaError_t e = unsafe_call_refused(); e != cudaSuccess) return record(e);
  cudaError_t fault;
  if (injected_fault_fires(call, &fault)) return record(fault);
  if (size == 0) return cudaSuccess;
  if (!reserve(size)) return record(cudaErrorMemoryAllocation);
  // Large blocks stay on 4 KiB pages, also where the system would make them 2 MiB pages by
  // itself. On 2 MiB pages a grid-stride loop over a power-of-two grid (strides of 256 or 512
  // KiB) puts every load of a thread in one set of the core's own cache, since the set bits are
  // then the virtual address's, and no offset of the block can change that within it; only the
  // shared cache behind absorbs the misses, so such kernels suffer as the machine gets busy. On
  // one worker at load 12 to 22 they varied 2.3 to 6.2 times between processes (medians up to
  // 2.4 times slower), against 7 to 54% on 4 KiB pages; the row-wise routines gain up to 2.4
  // times from the fewer TLB misses of 2 MiB pages (bench/page_variance).
  const bool large = size >= huge_page;
  // One spare byte past every block: its end, which a kernel may be handed as the end of a
  // [first, last) pair, is then never the first byte of another object of the program, so the
  // pointer checks tell it from plain host memory. AddressSanitizer still sees a touch of it.
  void* p = nullptr;
  if (posix_memalign(&p, device_alignment, size + 1) != 0) {
    unreserve(size);
    return record(cudaErrorMemoryAllocation);
  }
#ifdef RAVUZAV_HOSTRT_ASAN
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + size, 1);
#endif
  if (large) {
    // The advice applies to whole pages inside the block; the first touch is still to come.
    const auto first = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + size) / page * page;
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_NOHUGEPAGE);
  }
  registry& r = allocations();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.blocks[reinterpret_cast<std::uintptr_t>(p)] = allocation{size, this_thread().device, kind};
  }
  *out = p;
  return cudaSuccess;
}

// Only the base of a live block of an accepted kind may be released.
cudaError_t release(void* p, bool host_call) {
  if (const cudaError_t e = unsafe_call_refused(); e != cudaSuccess) return record(e);
  if (p == nullptr) return cudaSuccess;
  // As with the runtime, freeing waits for work that may still use the block.
  wait_device_work(this_thread().device);
  registry& r = allocations();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.blocks.find(reinterpret_cast<std::uintptr_t>(p));
    // Registered memory is the program's own, released only by cudaHostUnregister.
    if (it == r.blocks.end() || it->second.kind == memory_kind::registered_host ||
        (it->second.kind == memory_kind::pinned_host) != host_call)
      return record(cudaErrorInvalidValue);
    r.reserved -= it->second.size;
    r.blocks.erase(it);
  }
  forget_pool_block(p);
  std::free(p);
  return cudaSuccess;
}

// The device side of a copy must lie inside one live allocation and the host side outside
// device memory; a mismatch is what a real driver reports as an invalid argument.
cudaError_t check_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                       cudaStream_t stream, api_call call, bool* pageable) {
  const running_work running;
  cudaError_t fault;
  if (injected_fault_fires(call, &fault)) return record(fault);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault)
    return record(cudaErrorInvalidMemcpyDirection);
  if (call == api_call::memcpy_async && !stream_exists(stream))
    return record(cudaErrorInvalidResourceHandle);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
  const found_range to = find_range(dst, count);
  const found_range from = find_range(src, count);
  if (!on_side(to, kind, cudaMemcpyHostToDevice) || !on_side(from, kind, cudaMemcpyDeviceToHost))
    return record(cudaErrorInvalidValue);
  *pageable = !to.inside || !from.inside;
  return cudaSuccess;
}

// The checks count as running work, so a reset never frees memory under them; the copy itself
// counts once it runs, not while it waits for its turn on the stream: the work before it may be
// waiting for a reset, which waits for whatever is running.
cudaError_t copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                 cudaStream_t stream, api_call call) {
  if (call != api_call::memcpy_async)
    if (const cudaError_t e = unsafe_call_refused(); e != cudaSuccess) return record(e);
  bool pageable = false;
  if (const cudaError_t e = check_copy(dst, src, count, kind, stream, call, &pageable);
      e != cudaSuccess || count == 0)
    return e;
  const cudaStream_t on = call == api_call::memcpy_async ? stream : nullptr;
  auto work = [dst, src, count] {
    const running_work running;
    std::memmove(dst, src, count);
  };
  // A copy from or to pageable memory returns when it is done, as the runtime's may; so does
  // every synchronous copy.
  const bool synchronous = call != api_call::memcpy_async || pageable;
  return record(synchronous ? run_synchronously(on, work_kind::memcpy, work)
                            : issue_work(on, work_kind::memcpy, work));
}

cudaError_t check_fill(void* p, std::size_t count, cudaStream_t stream, api_call call) {
  const running_work running;
  cudaError_t fault;
  if (injected_fault_fires(call, &fault)) return record(fault);
  if (call == api_call::memset_async && !stream_exists(stream))
    return record(cudaErrorInvalidResourceHandle);
  if (count == 0) return cudaSuccess;
  if (!find_range(p, count).fits) return record(cudaErrorInvalidValue);
  return cudaSuccess;
}

// Fills reach whatever the device can address, page-locked host memory included; checked and
// run as copies are.
cudaError_t fill(void* p, int value, std::size_t count, cudaStream_t stream, api_call call) {
  if (call != api_call::memset_async)
    if (const cudaError_t e = unsafe_call_refused(); e != cudaSuccess) return record(e);
  if (const cudaError_t e = check_fill(p, count, stream, call); e != cudaSuccess || count == 0)
    return e;
  const cudaStream_t on = call == api_call::memset_async ? stream : nullptr;
  auto work = [p, value, count] {
    const running_work running;
    std::memset(p, value, count);
  };
  return record(call != api_call::memset_async ? run_synchronously(on, work_kind::memset, work)
                                               : issue_work(on, work_kind::memset, work));
}

// Variables a kernel reaches by name (__device__, __constant__, __managed__): registered when
// the symbol calls first touch them, or in the managed section, never freed. They serve as
// either side of a copy, as managed memory does.
extern "C" char __start_ravuzav_managed[] __attribute__((weak));
extern "C" char __stop_ravuzav_managed[] __attribute__((weak));

struct static_registry {
  std::mutex lock;
  std::map<std::uintptr_t, std::size_t> ranges;
};
static_registry& statics() {
  static lasting<static_registry> r;
  return r.get();
}

std::size_t static_extent(const void* p) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  const auto begin = reinterpret_cast<std::uintptr_t>(__start_ravuzav_managed);
  const auto end = reinterpret_cast<std::uintptr_t>(__stop_ravuzav_managed);
  if (begin != 0 && addr >= begin && addr < end) return end - addr;
  static_registry& r = statics();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.ranges.upper_bound(addr);
  if (it == r.ranges.begin()) return 0;
  --it;
  return addr - it->first < it->second ? it->second - (addr - it->first) : 0;
}

found_range find_static(const void* p, std::size_t n) {
  const std::size_t extent = static_extent(p);
  if (extent == 0) return {};
  return {true, extent >= n, memory_kind::managed};
}

template <class Keep>
std::size_t sum_blocks(int device, Keep value) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  std::size_t n = 0;
  for (const auto& b : r.blocks)
    if ((device < 0 || b.second.device == device) && b.second.kind != memory_kind::registered_host)
      n += value(b.second);
  return n;
}

}  // namespace

bool is_device_range(const void* p, std::size_t n) {
  const found_range f = find_range(p, n);
  return n == 0 ? f.inside : f.fits;
}

void set_memory_limit(std::size_t bytes) {
  requested_limit.store(bytes);
}

std::size_t memory_limit() {
  static const std::size_t machine = physical_memory();
  const std::size_t asked = requested_limit.load();
  return asked != 0 && asked < machine ? asked : machine;
}

bool is_device_address(const void* p) {
  {
    registry& r = allocations();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto it = r.blocks.upper_bound(addr);
    if (it != r.blocks.begin() && addr - std::prev(it)->first <= std::prev(it)->second.size)
      return true;
  }
  // A __device__, __constant__ or __managed__ variable is device memory too.
  return static_extent(p) != 0;
}

bool is_device_pointer(const void* p) {
  return is_device_range(p, 0);
}

std::size_t device_extent(const void* p) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  auto it = r.blocks.upper_bound(addr);
  if (it == r.blocks.begin()) return static_extent(p);
  --it;
  const std::uintptr_t offset = addr - it->first;
  return offset < it->second.size ? it->second.size - offset : static_extent(p);
}

void register_symbol(const void* p, std::size_t n) {
  static_registry& r = statics();
  std::lock_guard<std::mutex> guard(r.lock);
  r.ranges.emplace(reinterpret_cast<std::uintptr_t>(p), n);
}

cudaError_t record_error(cudaError_t e) {
  return record(e);
}

bool find_block(const void* p, block_info* out) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  auto it = r.blocks.upper_bound(addr);
  if (it == r.blocks.begin()) return false;
  --it;
  if (addr - it->first >= it->second.size) return false;
  *out = block_info{reinterpret_cast<void*>(it->first), it->second.size, it->second.device,
                    it->second.kind};
  return true;
}

cudaError_t register_host_range(void* p, std::size_t n) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  // Any block that starts before the range's end and ends after its start overlaps it.
  auto it = r.blocks.lower_bound(addr + n);
  if (it != r.blocks.begin() && std::prev(it)->first + std::prev(it)->second.size > addr)
    return cudaErrorHostMemoryAlreadyRegistered;
  r.blocks[addr] = allocation{n, this_thread().device, memory_kind::registered_host};
  return cudaSuccess;
}

cudaError_t unregister_host_range(void* p) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.blocks.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == r.blocks.end() || it->second.kind != memory_kind::registered_host)
    return cudaErrorHostMemoryNotRegistered;
  r.blocks.erase(it);
  return cudaSuccess;
}

std::size_t live_allocations(int device) {
  return sum_blocks(device, [](const allocation&) { return std::size_t{1}; });
}

std::size_t live_bytes(int device) {
  return sum_blocks(device, [](const allocation& a) { return a.size; });
}

void release_device_memory(int device) {
  registry& r = allocations();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto it = r.blocks.begin(); it != r.blocks.end();) {
    if (it->second.device != device) {
      ++it;
      continue;
    }
    if (it->second.kind != memory_kind::registered_host) {
      std::free(reinterpret_cast<void*>(it->first));
      r.reserved -= it->second.size;
    }
    it = r.blocks.erase(it);
  }
}

}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

// A zero-byte request succeeds with a null pointer; a failed one leaves the pointer null.
cudaError_t cudaMalloc(void** devPtr, std::size_t size) {
  return allocate(devPtr, size, memory_kind::device, api_call::malloc);
}

cudaError_t cudaFree(void* devPtr) {
  return release(devPtr, false);
}

cudaError_t cudaMallocHost(void** ptr, std::size_t size) {
  return allocate(ptr, size, memory_kind::pinned_host, api_call::malloc_host);
}

cudaError_t cudaHostAlloc(void** pHost, std::size_t size, unsigned int flags) {
  constexpr unsigned known =
      cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
  if (pHost != nullptr && (flags & ~known) != 0) {
    *pHost = nullptr;
    return record(cudaErrorInvalidValue);
  }
  return allocate(pHost, size, memory_kind::pinned_host, api_call::host_alloc);
}

cudaError_t cudaFreeHost(void* ptr) {
  return release(ptr, true);
}

// Unlike cudaMalloc, the runtime refuses an empty managed allocation.
cudaError_t cudaMallocManaged(void** devPtr, std::size_t size, unsigned int flags) {
  if (devPtr != nullptr &&
      (size == 0 || (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost))) {
    *devPtr = nullptr;
    return record(cudaErrorInvalidValue);
  }
  return allocate(devPtr, size, memory_kind::managed, api_call::malloc_managed);
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  return copy(dst, src, count, kind, nullptr, api_call::memcpy);
}

// Queued on the stream when both sides are the runtime's memory. A copy may go to a stream of
// another device, as with the runtime.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  return copy(dst, src, count, kind, stream, api_call::memcpy_async);
}

cudaError_t cudaMemset(void* devPtr, int value, std::size_t count) {
  return fill(devPtr, value, count, nullptr, api_call::memset);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, std::size_t count, cudaStream_t stream) {
  return fill(devPtr, value, count, stream, api_call::memset_async);
}
