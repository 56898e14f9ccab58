// A kernel's breakpoint: a stop for a debugger, a failed launch without one.

#include <csignal>
#include <fstream>
#include <string>

#include "ravuzav/hostrt/device_control.hpp"

namespace ravuzav {
namespace hostrt {

namespace {
bool traced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  return false;
}
}  // namespace

void breakpoint() {
  if (traced())
    std::raise(SIGTRAP);
  else
    throw device_trap{};
}

}  // namespace hostrt
}  // namespace ravuzav
