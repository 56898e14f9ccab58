#pragma once
// Tables found by a kernel's address on every launch: open addressing without locks, and an
// entry, once claimed for a kernel, is never given up.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ravuzav {
namespace hostrt {

// Entry has a std::atomic<const void*> kernel, null while free. Null when the kernel has no
// entry (and insert is false, or the table is full).
template <class Entry, std::size_t Slots>
Entry* find_by_address(Entry (&table)[Slots], const void* kernel, bool insert) {
  static_assert(Slots == 4096, "the hash keeps 12 bits");
  std::size_t i = (reinterpret_cast<std::uintptr_t>(kernel) >> 4) * 0x9E3779B97F4A7C15ULL >> 52;
  for (std::size_t probe = 0; probe < Slots; ++probe, i = (i + 1) % Slots) {
    Entry& e = table[i];
    const void* k = e.kernel.load(std::memory_order_acquire);
    if (k == kernel) return &e;
    if (k == nullptr) {
      if (!insert) return nullptr;
      const void* expected = nullptr;
      if (e.kernel.compare_exchange_strong(expected, kernel, std::memory_order_acq_rel) ||
          expected == kernel)
        return &e;
    }
  }
  return nullptr;
}

}  // namespace hostrt
}  // namespace ravuzav
