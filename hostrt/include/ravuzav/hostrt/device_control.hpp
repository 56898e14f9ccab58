#pragma once
// Clocks, sleeping, traps and breakpoints inside a kernel.
//
// The device clocks count nanoseconds of the host's steady clock (a nominal 1 GHz), so a
// thread that reads one twice sees it advance by the time it spent, wherever the thread ran;
// clock() is the same count as clock_t, never the C library's process clock.

#include <chrono>
#include <ctime>
#include <thread>

#include "ravuzav/hostrt/block.hpp"

namespace ravuzav {
namespace hostrt {

// Thrown through a kernel by __trap; the launch fails like one whose thread faulted.
struct device_trap {};

inline long long device_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Raises SIGTRAP when a debugger traces the process, traps otherwise.
void breakpoint();

// Whether the calling code runs as a thread of a launched block.
inline bool in_kernel() {
  return current_block != nullptr;
}

}  // namespace hostrt
}  // namespace ravuzav

inline long long int clock64() {
  return ravuzav::hostrt::device_nanoseconds();
}
inline unsigned long long __globaltimer() {
  return static_cast<unsigned long long>(ravuzav::hostrt::device_nanoseconds());
}
// What a kernel's clock() means; the launch rewrite maps kernels' clock() calls here, so host
// code keeps the C library's.
inline clock_t __ravuzav_clock() {
  return ravuzav::hostrt::in_kernel() ? static_cast<clock_t>(clock64()) : std::clock();
}
// The GPU sleeps for about ns nanoseconds, at most a millisecond.
inline void __nanosleep(unsigned int ns) {
  std::this_thread::sleep_for(std::chrono::nanoseconds(ns < 1000000u ? ns : 1000000u));
}
[[noreturn]] inline void __trap() {
  throw ravuzav::hostrt::device_trap{};
}
// Under a debugger the thread stops here; without one the launch fails as a GPU's does.
inline void __brkpt() {
  ravuzav::hostrt::breakpoint();
}
// The profiler's counters do not exist here, so the trigger counts nothing.
inline void __prof_trigger(int) {}
