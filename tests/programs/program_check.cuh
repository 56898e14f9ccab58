#pragma once
// What every program here shares: a runtime call that must succeed, the exit code that tells
// ctest there was no device to run on, and a count of mismatches that decides the exit status.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <cuda_runtime.h>

#define CHECK(call)                                                      \
  do {                                                                   \
    const cudaError_t check_err_ = (call);                               \
    if (check_err_ != cudaSuccess) {                                     \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call, \
                   cudaGetErrorString(check_err_));                      \
      std::exit(1);                                                      \
    }                                                                    \
  } while (0)

// 77 is ctest's skip code: without a device nothing here can run.
inline void require_device(const char* program) {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
    std::printf("%s: no CUDA device, skipped\n", program);
    std::exit(77);
  }
}

// Counts failed checks and prints the first few of each kind, so a failing run shows its operands.
struct mismatches {
  const char* program;
  int count = 0;
  bool expect(bool ok, const char* format, ...) {
    if (ok || ++count > 8) return ok;
    std::printf("%s: MISMATCH: ", program);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    return ok;
  }
  int finish() const {
    if (count == 0)
      std::printf("%s: all results agree with the host\n", program);
    else
      std::printf("%s: %d mismatches\n", program, count);
    return count == 0 ? 0 : 1;
  }
};
