// Inline PTX has no meaning on a CPU: the build stops at the asm statement with one line.

__device__ unsigned lane_id() {
  unsigned lane;
  asm volatile("mov.u32 %0, %%laneid;" : "=r"(lane));  // ptx-line
  return lane;
}

__global__ void lanes(unsigned* out) {
  out[threadIdx.x] = lane_id();
}

int main() {
  lanes<<<1, 32>>>(nullptr);
  return 0;
}
