// Device memory and streams owned by a user's static objects, released by their destructors at
// exit after main has returned, in both orders against the runtime's first use; one destructor
// still launches a kernel and copies its result back, and main leaves launches queued. Exits
// non-zero at the first call that fails; a crash or a sanitizer report fails it too.

#include <cstdio>
#include <cstdlib>

#include "ravuzav/platform.hpp"

namespace {

constexpr int n = 4096;
int passed = 0;

void check(const char* what, bool ok) {
  if (!ok) {
    std::printf("exit_teardown: %s failed\n", what);
    std::fflush(stdout);
    std::_Exit(1);
  }
  ++passed;
}

__global__ void fill(int* p, int n, int value) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    p[i] = value + i;
}

bool filled(int* d, int value) {
  ravuzav::launch(fill, 8, 128, d, n, value);
  if (cudaDeviceSynchronize() != cudaSuccess) return false;
  static int host[n];
  if (cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost) != cudaSuccess) return false;
  for (int i = 0; i < n; ++i)
    if (host[i] != value + i) return false;
  return true;
}

// Destroyed last of the user's objects: every check before it must have run.
struct all_checked {
  ~all_checked() {
    if (passed != 7) {
      std::printf("exit_teardown: %d of 7 checks at exit ran\n", passed);
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
} verdict;

struct device_buffer {
  int* p = nullptr;
  ~device_buffer() {
    check("a launch from a destructor", filled(p, 7));
    check("cudaFree at exit", cudaFree(p) == cudaSuccess);
    check("a second cudaFree at exit", cudaFree(p) == cudaErrorInvalidValue);
  }
};

struct stream_owner {
  cudaStream_t s = nullptr;
  ~stream_owner() { check("cudaStreamDestroy at exit", cudaStreamDestroy(s) == cudaSuccess); }
};

// Built before the runtime's first use, so destroyed after anything the runtime builds lazily.
device_buffer early;
stream_owner early_stream;

}  // namespace

int main() {
  if (cudaMalloc(&early.p, n * sizeof(int)) != cudaSuccess) return 1;
  if (cudaStreamCreate(&early_stream.s) != cudaSuccess) return 1;
  if (!filled(early.p, 1)) return 1;
  // Built after the runtime's first use.
  static device_buffer late;
  if (cudaMalloc(&late.p, n * sizeof(int)) != cudaSuccess) return 1;
  // Left queued on the legacy stream, never synchronised: it must finish before the runtime goes.
  for (int i = 0; i < 16; ++i)
    ravuzav::launch(fill, 8, 128, early.p, n, i);
  return 0;
}
