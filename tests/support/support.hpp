#pragma once
// Helpers shared by the test files.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravuzav/platform.hpp"

namespace ravuzav {
namespace test {

// Everything f writes to standard output (C stdio and the file descriptor alike).
std::string capture_stdout(const std::function<void()>& f);

// Splits text into lines without their line ends.
std::vector<std::string> lines(const std::string& text);

// True when the runtime reports at least one device; always so on the host backend.
bool have_device();

}  // namespace test
}  // namespace ravuzav

// Tests that launch kernels or touch device memory start with this.
#define RAVUZAV_REQUIRE_DEVICE()                                                           \
  do {                                                                                     \
    if (!::ravuzav::test::have_device()) GTEST_SKIP() << "no CUDA device on this machine"; \
  } while (0)
