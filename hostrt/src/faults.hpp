#pragma once
// What a launch knows about itself while its chunks run, so that a fault, an assert, a stack
// that ran out or a stall is reported naming the kernel, its grid and the block and thread.

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "ravuzav/hostrt/runtime.hpp"

namespace ravuzav {
namespace hostrt {

struct launch_info {
  const char* name;  // as the launch site spelled it; null: found from the address
  const void* kernel;
  dim3 grid, block;
  std::atomic<int> error{cudaSuccess};     // the launch's first fault
  std::atomic<std::uint64_t> progress{0};  // chunks finished, for the watchdog
  std::atomic<bool> reported{false};
  bool watched = false;  // by the launching thread only

  void fail(cudaError_t e) {
    int expected = cudaSuccess;
    error.compare_exchange_strong(expected, e, std::memory_order_relaxed);
  }
};

// The launch whose chunk this thread runs now; null in host code.
launch_info*& running_launch();

// The kernel's name: the launch's own, else the symbol at its address (demangled), else the
// address. Writes at most n bytes including the terminating zero.
void kernel_name(const launch_info& l, char* out, std::size_t n);

// Prints "ravuzav: kernel NAME (grid [..], block [..]): MESSAGE" to standard error, once per
// launch, unless diagnostics are off.
void diagnose(launch_info& l, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool diagnostics();

// Alternate signal stack and fault handlers for the calling thread, so a fault in a kernel is
// reported before the process ends.
void prepare_kernel_thread();

// Registers [low, low + n) as guard pages of fiber stacks, for the fault handler to tell a
// stack overflow from a stray access; unregistered by address when the stacks go.
void add_stack_guards(const void* low, std::size_t n, std::size_t stride, std::size_t count);
void remove_stack_guards(const void* low);

// Where the chunk this thread runs began, for a kernel thread that stops for good.
std::jmp_buf*& chunk_start();

// Stops the calling kernel thread for good, dropping its frames as a GPU drops a thread it
// stops (no destructor runs): a fiber leaves its block, which fails and unwinds its other
// threads; a thread on the worker's own stack ends its chunk. The launch has its error already.
[[noreturn]] void stop_kernel_thread();

// Chunks of blocks finished by every launch so far, for the program's end to tell work that
// makes progress from work that never ends.
std::uint64_t finished_chunks();

// Starts watching a launch (when the watchdog is on); stop before the record goes.
void watch_launch(launch_info& l);
void unwatch_launch(launch_info& l);

}  // namespace hostrt
}  // namespace ravuzav
