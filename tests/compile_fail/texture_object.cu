// A texture program as nvcc builds it, from <cuda_runtime.h> alone: a CUDA array filled by a 2-D
// copy, a texture object with linear filtering over normalised coordinates, a surface written by a
// kernel. The build stops at the first line that names one of them, with one line.

#include <cuda_runtime.h>

__global__ void sample(cudaTextureObject_t tex, float* out, int w, int h) {  // texture-line
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y;
  if (x < w && y < h) out[y * w + x] = tex2D<float>(tex, (x + 0.5f) / w, (y + 0.5f) / h);
}

__global__ void fill(cudaSurfaceObject_t surf, int w, int h) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y;
  if (x < w && y < h) surf2Dwrite(static_cast<float>(x + y), surf, x * sizeof(float), y);
}

int main() {
  const int w = 64, h = 32;
  float host[w * h] = {};
  cudaChannelFormatDesc channel = cudaCreateChannelDesc<float>();
  cudaArray_t array;
  cudaMallocArray(&array, &channel, w, h, cudaArraySurfaceLoadStore);
  cudaMemcpy2DToArray(array, 0, 0, host, w * sizeof(float), w * sizeof(float), h,
                      cudaMemcpyHostToDevice);
  cudaResourceDesc resource = {};
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = array;
  cudaTextureDesc desc = {};
  desc.addressMode[0] = cudaAddressModeWrap;
  desc.addressMode[1] = cudaAddressModeClamp;
  desc.filterMode = cudaFilterModeLinear;
  desc.readMode = cudaReadModeElementType;
  desc.normalizedCoords = 1;
  cudaTextureObject_t tex = 0;
  cudaCreateTextureObject(&tex, &resource, &desc, nullptr);
  cudaSurfaceObject_t surf = 0;
  cudaCreateSurfaceObject(&surf, &resource);
  float* out;
  cudaMalloc(&out, sizeof host);
  fill<<<dim3(1, h), w>>>(surf, w, h);
  sample<<<dim3(1, h), w>>>(tex, out, w, h);
  cudaMemcpy(host, out, sizeof host, cudaMemcpyDeviceToHost);
  cudaDestroyTextureObject(tex);
  cudaDestroySurfaceObject(surf);
  cudaFreeArray(array);
  cudaFree(out);
  return host[0] == 0.0f ? 0 : 1;
}
