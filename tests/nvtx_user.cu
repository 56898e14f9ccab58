// A user's program that marks its phases with NVTX from the CUDA toolkit. NVTX needs no GPU
// and no profiler (its calls do nothing until a tool is attached), so on the host backend it
// must build from the toolkit's own header, which the library's headers must not shadow, and
// run as under nvcc. Exits 0 on success, 1 on a wrong result, 77 without a device.

#include <cstdio>
#include <vector>

#include <nvtx3/nvToolsExt.h>

#include "ravuzav/platform.hpp"

#if !defined(NVTX_VERSION) || NVTX_VERSION < 3
#error "expected the CUDA toolkit's NVTX 3 header"
#endif

__global__ void triple(int* p, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) p[i] *= 3;
}

int main() {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) return 77;
  constexpr int n = 1000;
  std::vector<int> host(n);
  for (int i = 0; i < n; ++i)
    host[i] = i;
  nvtxEventAttributes_t phase = {};
  phase.version = NVTX_VERSION;
  phase.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
  phase.colorType = NVTX_COLOR_ARGB;
  phase.color = 0xff00aa00u;
  phase.messageType = NVTX_MESSAGE_TYPE_ASCII;
  phase.message.ascii = "triple";
  nvtxRangePushA("whole run");
  int* device = nullptr;
  if (cudaMalloc(&device, n * sizeof(int)) != cudaSuccess) return 1;
  cudaMemcpy(device, host.data(), n * sizeof(int), cudaMemcpyHostToDevice);
  nvtxRangePushEx(&phase);
  ravuzav::launch(triple, (n + 255) / 256, 256, device, n);
  nvtxRangePop();
  nvtxMarkA("kernel issued");
  const nvtxRangeId_t copy = nvtxRangeStartA("copy back");
  const cudaError_t e = cudaMemcpy(host.data(), device, n * sizeof(int), cudaMemcpyDeviceToHost);
  nvtxRangeEnd(copy);
  nvtxRangePop();
  cudaFree(device);
  if (e != cudaSuccess) {
    std::printf("copy back: %s\n", cudaGetErrorString(e));
    return 1;
  }
  for (int i = 0; i < n; ++i)
    if (host[i] != 3 * i) {
      std::printf("element %d: %d\n", i, host[i]);
      return 1;
    }
  std::printf("nvtx ranges around a launch: ok\n");
  return 0;
}
