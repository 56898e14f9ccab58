#pragma once
// The worker pool: chunks of an index range spread over plain threads. It knows chunks, not
// kernels; the grid runner gives it the work and the progress it must watch.

#include <cstdint>
#include <thread>

namespace ravuzav {
namespace hostrt {

using pool_chunk_fn = void (*)(void* ctx, std::uint64_t first, std::uint64_t last);

// Runs body(ctx, first, last) over nchunks chunks of [0, total) on the caller and up to helpers
// pool threads; returns false when an exception escaped a chunk (the other chunks still ran).
// Every chunk has finished when it returns. Safe to call from any number of host threads.
bool pool_run(std::uint64_t total, pool_chunk_fn body, void* ctx, std::uint32_t nchunks,
              int helpers);

// One round of a spin-wait, easy on the core's sibling.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace hostrt
}  // namespace ravuzav
