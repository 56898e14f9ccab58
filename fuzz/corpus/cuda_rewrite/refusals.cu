#include <cuda_runtime.h>
__global__ void sample(cudaTextureObject_t tex, float* out) {
  out[threadIdx.x] = tex2D<float>(tex,
                                  0.5f, 0.5f); /* tex1D in a comment */
}
#pragma unroll 4
int main() { _Pragma("unroll") for (int i = 0; i < 2; ++i) sample<<<1, 1>>>(0, nullptr); }
