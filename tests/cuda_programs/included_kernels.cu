// A .cu file that another one includes, as programs split kernels from their host code.

namespace included {
__global__ void square(int* data) {
  const int i = threadIdx.x;
  data[i] = data[i] * data[i];
}
}  // namespace included
