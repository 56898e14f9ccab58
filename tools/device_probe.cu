// Lists the CUDA devices the runtime can use: their count on the first line, then one line each.
// Without a usable device it prints 0 and, on standard error, the runtime's reason.
#include <cstdio>

#include <cuda_runtime.h>

int main() {
  int count = 0;
  const cudaError_t error = cudaGetDeviceCount(&count);
  if (error != cudaSuccess || count == 0) {
    std::printf("0\n");
    std::fprintf(stderr, "%s: %s\n", cudaGetErrorName(error), cudaGetErrorString(error));
    return 0;
  }
  std::printf("%d\n", count);
  for (int d = 0; d < count; ++d) {
    cudaDeviceProp p{};
    cudaGetDeviceProperties(&p, d);
    int clock_khz = 0, bus_bits = 0;
    cudaDeviceGetAttribute(&clock_khz, cudaDevAttrMemoryClockRate, d);
    cudaDeviceGetAttribute(&bus_bits, cudaDevAttrGlobalMemoryBusWidth, d);
    // Double data rate: two transfers per clock on every bus line.
    const double peak_gbs = 2.0 * clock_khz * 1e3 * (bus_bits / 8.0) / 1e9;
    int mode = cudaComputeModeDefault;
    cudaDeviceGetAttribute(&mode, cudaDevAttrComputeMode, d);
    const char* mode_name = mode == cudaComputeModeDefault            ? "default"
                            : mode == cudaComputeModeExclusiveProcess ? "exclusive-process"
                            : mode == cudaComputeModeProhibited       ? "prohibited"
                                                                      : "exclusive";
    std::printf(
        "device %d: %s, compute capability %d.%d, %.1f GiB, peak memory bandwidth %.0f GB/s, "
        "compute mode %s\n",
        d, p.name, p.major, p.minor, p.totalGlobalMem / 1073741824.0, peak_gbs, mode_name);
  }
  return 0;
}
