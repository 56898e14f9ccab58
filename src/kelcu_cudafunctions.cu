#include <cstdio>

#include "ravuzav/kelcu_cudafunctions.hpp"

namespace ravuzav {

int cuda_errortrap(const char* label) {
  const cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) return 0;
  std::printf("%s :%s\n", label, cudaGetErrorString(err));
  return 1;
}

}  // namespace ravuzav
