// A copy-compute-copy pipeline as a host program drives one: several host threads, each with its
// own non-blocking streams and page-locked buffers, send chunks through cudaMemcpyAsync, a kernel
// and cudaMemcpyAsync back. A host function after each chunk checks that the chunk's results are
// already in host memory and writes the next chunk's offset, which the stream must copy only
// after it has run. A second stream of each thread consumes a buffer that the first one produces,
// ordered by an event alone. Events time the pipeline; the calls that cannot give a time say so.

#include <atomic>
#include <thread>
#include <vector>

#include "program_check.cuh"

constexpr int chunk = 1 << 16;
constexpr int chunks = 6;
constexpr int threads = 4;

__global__ void scale_shift(const float* in, float* out, const int* offset, float factor, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    out[i] = __fadd_rn(__fmul_rn(in[i], factor), static_cast<float>(*offset));
}

// Long enough that a consumer not held back by its event would read a half-written buffer.
__global__ void produce(int* buffer, int n, int rounds) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    unsigned v = 0;
    for (int r = 0; r < rounds; ++r)
      v = v * 3u + static_cast<unsigned>(r);
    buffer[i] = static_cast<int>(v + static_cast<unsigned>(i));
  }
}

__global__ void consume(const int* buffer, int* copy, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    copy[i] = buffer[i];
}

struct pipeline {
  int id = 0;
  float* host_in = nullptr;  // every chunk, page-locked
  float* host_out = nullptr;
  int* host_offset = nullptr;  // written by the host function, read by the next chunk's copy
  std::vector<int> finished;   // chunk numbers in the order their host functions ran
  std::atomic<int> early{0};   // host functions that found their chunk's results missing
};

struct chunk_done {
  pipeline* p;
  int number;
};

static float expected(int thread, int c, int i) {
  const float x = static_cast<float>((thread * 7 + c * 13 + i) % 1000) * 0.25f;
  return x * 1.5f + static_cast<float>(c * 100 + thread);
}

static void CUDART_CB after_chunk(void* data) {
  const chunk_done* done = static_cast<chunk_done*>(data);
  pipeline& p = *done->p;
  const float* out = p.host_out + static_cast<std::size_t>(done->number) * chunk;
  for (int i = 0; i < chunk; i += 997)
    if (out[i] != expected(p.id, done->number, i)) ++p.early;
  p.finished.push_back(done->number);
  *p.host_offset = (done->number + 1) * 100 + p.id;
}

static void run_pipeline(pipeline& p, mismatches& bad, std::atomic<int>& failures) {
  const std::size_t bytes = static_cast<std::size_t>(chunk) * chunks * sizeof(float);
  cudaStream_t copies, consumer;
  CHECK(cudaStreamCreateWithFlags(&copies, cudaStreamNonBlocking));
  CHECK(cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking));
  CHECK(cudaHostAlloc(&p.host_in, bytes, cudaHostAllocDefault));
  CHECK(cudaMallocHost(&p.host_out, bytes));
  CHECK(cudaHostAlloc(&p.host_offset, sizeof(int), cudaHostAllocPortable));
  *p.host_offset = p.id;
  for (int c = 0; c < chunks; ++c)
    for (int i = 0; i < chunk; ++i)
      p.host_in[static_cast<std::size_t>(c) * chunk + i] =
          static_cast<float>((p.id * 7 + c * 13 + i) % 1000) * 0.25f;
  float *d_in, *d_out;
  int* d_offset;
  CHECK(cudaMalloc(&d_in, chunk * sizeof(float)));
  CHECK(cudaMalloc(&d_out, chunk * sizeof(float)));
  CHECK(cudaMalloc(&d_offset, sizeof(int)));
  cudaEvent_t start, stop, untimed, never_recorded;
  CHECK(cudaEventCreate(&start));
  CHECK(cudaEventCreate(&stop));
  CHECK(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming));
  CHECK(cudaEventCreate(&never_recorded));

  std::vector<chunk_done> done(chunks);
  CHECK(cudaEventRecord(start, copies));
  for (int c = 0; c < chunks; ++c) {
    const std::size_t at = static_cast<std::size_t>(c) * chunk;
    CHECK(cudaMemcpyAsync(d_in, p.host_in + at, chunk * sizeof(float), cudaMemcpyHostToDevice,
                          copies));
    CHECK(cudaMemcpyAsync(d_offset, p.host_offset, sizeof(int), cudaMemcpyHostToDevice, copies));
    scale_shift<<<64, 256, 0, copies>>>(d_in, d_out, d_offset, 1.5f, chunk);
    CHECK(cudaGetLastError());
    CHECK(cudaMemcpyAsync(p.host_out + at, d_out, chunk * sizeof(float), cudaMemcpyDeviceToHost,
                          copies));
    done[c] = {&p, c};
    CHECK(cudaLaunchHostFunc(copies, after_chunk, &done[c]));
  }
  CHECK(cudaEventRecord(stop, copies));

  const int n = 1 << 18;
  int *buffer, *copy;
  CHECK(cudaMalloc(&buffer, n * sizeof(int)));
  CHECK(cudaMalloc(&copy, n * sizeof(int)));
  CHECK(cudaMemsetAsync(buffer, 0xff, n * sizeof(int), copies));
  produce<<<32, 128, 0, copies>>>(buffer, n, 200);
  CHECK(cudaGetLastError());
  CHECK(cudaEventRecord(untimed, copies));
  CHECK(cudaStreamWaitEvent(consumer, untimed, 0));
  consume<<<32, 128, 0, consumer>>>(buffer, copy, n);
  CHECK(cudaGetLastError());
  std::vector<int> copied(n);
  CHECK(cudaMemcpyAsync(copied.data(), copy, n * sizeof(int), cudaMemcpyDeviceToHost, consumer));
  CHECK(cudaStreamSynchronize(consumer));
  CHECK(cudaStreamSynchronize(copies));

  unsigned v = 0;
  for (int r = 0; r < 200; ++r)
    v = v * 3u + static_cast<unsigned>(r);
  int wrong = 0;
  for (int i = 0; i < n; ++i)
    wrong += copied[i] != static_cast<int>(v + static_cast<unsigned>(i));
  int wrong_chunks = 0;
  for (int c = 0; c < chunks; ++c)
    for (int i = 0; i < chunk; ++i)
      if (p.host_out[static_cast<std::size_t>(c) * chunk + i] != expected(p.id, c, i)) {
        ++wrong_chunks;
        break;
      }
  std::vector<int> order(chunks);
  for (int c = 0; c < chunks; ++c)
    order[c] = c;

  float ms = -1.0f;
  const cudaError_t timed = cudaEventElapsedTime(&ms, start, stop);
  float unused = 0.0f;
  const cudaError_t no_timing = cudaEventElapsedTime(&unused, start, untimed);
  const cudaError_t unrecorded = cudaEventElapsedTime(&unused, never_recorded, stop);
  const cudaError_t query_stream = cudaStreamQuery(copies);
  const cudaError_t query_event = cudaEventQuery(stop);
  {
    static std::atomic_flag printing = ATOMIC_FLAG_INIT;
    while (printing.test_and_set()) {
    }
    failures +=
        !bad.expect(wrong == 0, "thread %d: consumer read %d unfinished elements", p.id, wrong);
    failures += !bad.expect(wrong_chunks == 0, "thread %d: %d chunks wrong", p.id, wrong_chunks);
    failures += !bad.expect(p.finished == order && p.early == 0,
                            "thread %d: %zu host functions ran, %d before their chunk's results",
                            p.id, p.finished.size(), p.early.load());
    failures += !bad.expect(timed == cudaSuccess && ms >= 0.0f, "thread %d: elapsed %s, %g ms",
                            p.id, cudaGetErrorName(timed), ms);
    failures += !bad.expect(
        no_timing == cudaErrorInvalidResourceHandle && unrecorded == cudaErrorInvalidResourceHandle,
        "thread %d: elapsed time of an untimed event %s, unrecorded %s", p.id,
        cudaGetErrorName(no_timing), cudaGetErrorName(unrecorded));
    failures += !bad.expect(query_stream == cudaSuccess && query_event == cudaSuccess,
                            "thread %d: after synchronising, stream %s, event %s", p.id,
                            cudaGetErrorName(query_stream), cudaGetErrorName(query_event));
    printing.clear();
  }
  CHECK(cudaEventDestroy(start));
  CHECK(cudaEventDestroy(stop));
  CHECK(cudaEventDestroy(untimed));
  CHECK(cudaEventDestroy(never_recorded));
  CHECK(cudaFree(buffer));
  CHECK(cudaFree(copy));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_out));
  CHECK(cudaFree(d_offset));
  CHECK(cudaFreeHost(p.host_in));
  CHECK(cudaFreeHost(p.host_out));
  CHECK(cudaFreeHost(p.host_offset));
  CHECK(cudaStreamDestroy(copies));
  CHECK(cudaStreamDestroy(consumer));
}

int main() {
  require_device("stream_pipeline");
  mismatches bad{"stream_pipeline"};
  std::vector<pipeline> pipelines(threads);
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < threads; ++t) {
    pipelines[t].id = t;
    hosts.emplace_back([&, t] { run_pipeline(pipelines[t], bad, failures); });
  }
  for (std::thread& h : hosts)
    h.join();
  CHECK(cudaDeviceSynchronize());
  std::printf("stream_pipeline: %d host threads, %d chunks each, %d failed checks\n", threads,
              chunks, failures.load());
  return bad.finish();
}
