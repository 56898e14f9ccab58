// A CUDA header whose constructs have no CPU counterpart (named by the test): the build stops
// at the include with one line, not with errors from the code that uses it.
#include RAVUZAV_TEST_HEADER

__global__ void uses_it(float* out) {
  nvcuda::wmma::fragment<nvcuda::wmma::accumulator, 16, 16, 16, float> acc;
  nvcuda::wmma::fill_fragment(acc, 0.0f);
  cudaTextureObject_t tex = 0;
  out[threadIdx.x] = tex2D<float>(tex, 0.5f, 0.5f);
}

int main() {
  uses_it<<<1, 32>>>(nullptr);
  return 0;
}
