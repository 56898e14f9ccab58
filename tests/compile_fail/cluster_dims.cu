// A cluster shape written on the kernel has nowhere to go on a CPU: the build stops at the
// kernel with one line that names the launch attribute to use instead.

__global__ void __cluster_dims__(2, 1, 1) pairs(float* out) {  // cluster-line
  out[blockIdx.x] = 1.0f;
}

int main() {
  pairs<<<2, 32>>>(nullptr);
  return 0;
}
