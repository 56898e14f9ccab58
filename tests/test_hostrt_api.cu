// The CPU runtime's memory, stream, event and device calls answer as the CUDA Runtime does:
// the same results, the same error codes for bad arguments, and every check extended to them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace rt = ravuzav::hostrt;

namespace {

__global__ void add_one(int* p, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) p[i] += 1;
}

// One block of each kind the runtime knows, plus plain host memory, so that a case can name
// the kind of each side of a call.
enum class memory { device, pinned, managed, host };
constexpr memory all_kinds[] = {memory::device, memory::pinned, memory::managed, memory::host};
const char* kind_name(memory k) {
  switch (k) {
    case memory::device:
      return "device";
    case memory::pinned:
      return "pinned";
    case memory::managed:
      return "managed";
    case memory::host:
      return "host";
  }
  return "?";
}

class blocks {
 public:
  static constexpr std::size_t size = 64;
  blocks() {
    EXPECT_EQ(cudaMalloc(&device_, size), cudaSuccess);
    EXPECT_EQ(cudaMallocHost(&pinned_, size), cudaSuccess);
    EXPECT_EQ(cudaMallocManaged(&managed_, size), cudaSuccess);
  }
  ~blocks() {
    cudaFree(device_);
    cudaFreeHost(pinned_);
    cudaFree(managed_);
  }
  unsigned char* at(memory k) {
    switch (k) {
      case memory::device:
        return static_cast<unsigned char*>(device_);
      case memory::pinned:
        return static_cast<unsigned char*>(pinned_);
      case memory::managed:
        return static_cast<unsigned char*>(managed_);
      case memory::host:
        return host_;
    }
    return nullptr;
  }

 private:
  void* device_ = nullptr;
  void* pinned_ = nullptr;
  void* managed_ = nullptr;
  unsigned char host_[size] = {};
};

// Device memory is host memory here, so a test reads any block directly.
std::vector<unsigned char> bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::vector<unsigned char>(b, b + n);
}

bool in(memory k, const std::vector<memory>& set) {
  for (memory s : set)
    if (s == k) return true;
  return false;
}

TEST(HostrtApiCopies, EachKindAcceptsExactlyTheMemoryTheRuntimeAccepts) {
  // Managed memory serves as either side; page-locked memory is host memory.
  const std::vector<memory> device_side = {memory::device, memory::managed};
  const std::vector<memory> host_side = {memory::pinned, memory::managed, memory::host};
  const std::vector<memory> any = {memory::device, memory::pinned, memory::managed, memory::host};
  struct Case {
    cudaMemcpyKind kind;
    std::vector<memory> dst, src;
  };
  const Case cases[] = {
      {cudaMemcpyHostToHost, host_side, host_side},
      {cudaMemcpyHostToDevice, device_side, host_side},
      {cudaMemcpyDeviceToHost, host_side, device_side},
      {cudaMemcpyDeviceToDevice, device_side, device_side},
      {cudaMemcpyDefault, any, any},
  };
  blocks b;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  for (const Case& c : cases) {
    for (memory to : all_kinds) {
      for (memory from : all_kinds) {
        if (to == from) continue;  // one block of each kind; a copy onto itself shows nothing
        for (bool async : {false, true}) {
          std::memset(b.at(from), 0x5a, blocks::size);
          std::memset(b.at(to), 0, blocks::size);
          const cudaError_t e = async
                                    ? cudaMemcpyAsync(b.at(to) + 8, b.at(from), 16, c.kind, stream)
                                    : cudaMemcpy(b.at(to) + 8, b.at(from), 16, c.kind);
          if (async) cudaStreamSynchronize(stream);
          const bool ok = in(to, c.dst) && in(from, c.src);
          const std::string what = std::string(kind_name(from)) + " to " + kind_name(to) +
                                   ", kind " + std::to_string(c.kind) + (async ? ", async" : "");
          EXPECT_EQ(e, ok ? cudaSuccess : cudaErrorInvalidValue) << what;
          std::vector<unsigned char> want(blocks::size, 0);
          if (ok) std::memset(want.data() + 8, 0x5a, 16);
          EXPECT_EQ(bytes(b.at(to), blocks::size), want) << what;
          cudaGetLastError();
        }
      }
    }
  }
  cudaStreamDestroy(stream);
}

TEST(HostrtApiCopies, BadArgumentsCopyNothingAndLeaveTheirCode) {
  blocks b;
  unsigned char* d = b.at(memory::device);
  unsigned char* pinned = b.at(memory::pinned);
  cudaStream_t destroyed = nullptr;
  ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);
  const auto forged = reinterpret_cast<cudaStream_t>(0x1234);
  struct Case {
    const char* what;
    void* dst;
    const void* src;
    std::size_t n;
    cudaMemcpyKind kind;
    cudaStream_t stream;
    cudaError_t want;
  };
  const Case cases[] = {
      {"device copy past the block", d + 60, d, 8, cudaMemcpyDeviceToDevice, nullptr,
       cudaErrorInvalidValue},
      {"default copy past the block", pinned, d + 60, 8, cudaMemcpyDefault, nullptr,
       cudaErrorInvalidValue},
      {"default copy past a page-locked block", pinned + 60, d, 8, cudaMemcpyDefault, nullptr,
       cudaErrorInvalidValue},
      {"null destination", nullptr, d, 8, cudaMemcpyDeviceToDevice, nullptr, cudaErrorInvalidValue},
      {"unknown direction", d, d + 8, 8, static_cast<cudaMemcpyKind>(5), nullptr,
       cudaErrorInvalidMemcpyDirection},
      {"destroyed stream", d, pinned, 8, cudaMemcpyHostToDevice, destroyed,
       cudaErrorInvalidResourceHandle},
      {"forged stream", d, pinned, 8, cudaMemcpyHostToDevice, forged,
       cudaErrorInvalidResourceHandle},
  };
  std::memset(d, 1, blocks::size);
  std::memset(pinned, 2, blocks::size);
  for (const Case& c : cases) {
    EXPECT_EQ(cudaMemcpyAsync(c.dst, c.src, c.n, c.kind, c.stream), c.want) << c.what;
    EXPECT_EQ(cudaGetLastError(), c.want) << c.what;
  }
  EXPECT_EQ(bytes(d, blocks::size), std::vector<unsigned char>(blocks::size, 1));
  EXPECT_EQ(bytes(pinned, blocks::size), std::vector<unsigned char>(blocks::size, 2));
  // Nothing to copy is no error, even without pointers.
  EXPECT_EQ(cudaMemcpyAsync(nullptr, nullptr, 0, cudaMemcpyDefault, cudaStreamPerThread),
            cudaSuccess);
}

TEST(HostrtApiMemset, FillsExactlyTheRangeWithTheLowByteOfTheValue) {
  blocks b;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  for (memory k : {memory::device, memory::pinned, memory::managed}) {
    for (bool async : {false, true}) {
      std::memset(b.at(k), 0, blocks::size);
      const cudaError_t e = async ? cudaMemsetAsync(b.at(k) + 3, 0x1a5, 10, stream)
                                  : cudaMemset(b.at(k) + 3, 0x1a5, 10);
      EXPECT_EQ(e, cudaSuccess) << kind_name(k);
      if (async) {
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
      }
      std::vector<unsigned char> want(blocks::size, 0);
      std::memset(want.data() + 3, 0xa5, 10);
      EXPECT_EQ(bytes(b.at(k), blocks::size), want) << kind_name(k) << (async ? " async" : "");
    }
  }
  cudaStreamDestroy(stream);
}

TEST(HostrtApiMemset, RefusesWhatTheDeviceCannotAddress) {
  blocks b;
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 16), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  cudaStream_t destroyed = nullptr;
  ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);
  struct Case {
    const char* what;
    void* p;
    std::size_t n;
    cudaStream_t stream;
    cudaError_t want;
  };
  const Case cases[] = {
      {"plain host memory", b.at(memory::host), 4, nullptr, cudaErrorInvalidValue},
      {"past the end", b.at(memory::device) + 60, 5, nullptr, cudaErrorInvalidValue},
      {"released block", freed, 4, nullptr, cudaErrorInvalidValue},
      {"null", nullptr, 4, nullptr, cudaErrorInvalidValue},
      {"destroyed stream", b.at(memory::device), 4, destroyed, cudaErrorInvalidResourceHandle},
  };
  std::memset(b.at(memory::host), 7, blocks::size);
  for (const Case& c : cases) {
    EXPECT_EQ(cudaMemsetAsync(c.p, 0, c.n, c.stream), c.want) << c.what;
    EXPECT_EQ(cudaGetLastError(), c.want) << c.what;
  }
  EXPECT_EQ(cudaMemset(b.at(memory::host), 0, 4), cudaErrorInvalidValue);
  EXPECT_EQ(bytes(b.at(memory::host), blocks::size), std::vector<unsigned char>(blocks::size, 7));
  EXPECT_EQ(cudaMemset(nullptr, 0, 0), cudaSuccess);
  cudaGetLastError();
}

TEST(HostrtApiHostMemory, EachKindIsReleasedOnlyByItsOwnCall) {
  const std::size_t before = rt::live_allocations();
  void* pinned = nullptr;
  void* mapped = nullptr;
  int* managed = nullptr;
  void* device = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 100), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&mapped, 100, cudaHostAllocMapped | cudaHostAllocPortable), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&managed, 100, cudaMemAttachHost), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&device, 100), cudaSuccess);
  EXPECT_EQ(rt::live_allocations(), before + 4);
  for (void* p : {pinned, mapped, static_cast<void*>(managed), device})
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);

  EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(device), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(managed), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(static_cast<char*>(pinned) + 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(rt::live_allocations(), before + 4);

  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(mapped), cudaSuccess);
  EXPECT_EQ(cudaFree(managed), cudaSuccess);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaErrorInvalidValue);  // already released
  EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
  EXPECT_EQ(rt::live_allocations(), before);
  cudaGetLastError();
}

TEST(HostrtApiHostMemory, BadRequestsAllocateNothing) {
  const std::size_t before = rt::live_allocations();
  struct Case {
    const char* what;
    std::function<cudaError_t(void**)> call;
    cudaError_t want;
  };
  const Case cases[] = {
      {"host alloc with an unknown flag", [](void** p) { return cudaHostAlloc(p, 8, 0x8); },
       cudaErrorInvalidValue},
      {"managed with no bytes", [](void** p) { return cudaMallocManaged(p, 0); },
       cudaErrorInvalidValue},
      {"managed attached to one stream", [](void** p) { return cudaMallocManaged(p, 8, 0x4); },
       cudaErrorInvalidValue},
      {"managed without flags", [](void** p) { return cudaMallocManaged(p, 8, 0); },
       cudaErrorInvalidValue},
      {"page-locked with no bytes", [](void** p) { return cudaMallocHost(p, 0); }, cudaSuccess},
  };
  for (const Case& c : cases) {
    void* p = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(c.call(&p), c.want) << c.what;
    EXPECT_EQ(p, nullptr) << c.what;
    EXPECT_EQ(cudaGetLastError(), c.want) << c.what;
  }
  EXPECT_EQ(cudaMallocHost(nullptr, 8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostAlloc(nullptr, 8, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMallocManaged(nullptr, 8), cudaErrorInvalidValue);
  EXPECT_EQ(rt::live_allocations(), before);
  cudaGetLastError();
}

TEST(HostrtApiHostMemory, KernelsUseManagedAndPageLockedMemoryButNotPlainHostMemory) {
  int* managed = nullptr;
  int* pinned = nullptr;
  ASSERT_EQ(cudaMallocManaged(&managed, 64 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 64 * sizeof(int)), cudaSuccess);
  for (int i = 0; i < 64; ++i)
    managed[i] = pinned[i] = i;
  ravuzav::launch(add_one, 2, 32, managed, 64);
  ravuzav::launch(add_one, 2, 32, pinned, 64);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(managed[i], i + 1);
    EXPECT_EQ(pinned[i], i + 1);
  }
  std::vector<int> plain(64, 0);
  ravuzav::launch(add_one, 2, 32, plain.data(), 64);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_EQ(plain, std::vector<int>(64, 0));
  cudaGetLastError();
  cudaFree(managed);
  cudaFreeHost(pinned);
}

TEST(HostrtApiStreams, HandlesAreValidFromCreationUntilDestruction) {
  cudaStream_t blocking = nullptr;
  cudaStream_t nonblocking = nullptr;
  ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&nonblocking, cudaStreamNonBlocking), cudaSuccess);
  EXPECT_NE(blocking, nonblocking);
  EXPECT_EQ(rt::live_streams(), 2u);
  struct Case {
    cudaStream_t stream;
    unsigned flags;
  };
  const Case live[] = {{nullptr, cudaStreamDefault},
                       {cudaStreamLegacy, cudaStreamDefault},
                       {cudaStreamPerThread, cudaStreamDefault},
                       {blocking, cudaStreamDefault},
                       {nonblocking, cudaStreamNonBlocking}};
  for (const Case& c : live) {
    unsigned flags = 99;
    EXPECT_EQ(cudaStreamGetFlags(c.stream, &flags), cudaSuccess);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(cudaStreamSynchronize(c.stream), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(c.stream), cudaSuccess);  // nothing was queued
    EXPECT_EQ(rt::check_stream(c.stream), cudaSuccess);
  }
  EXPECT_EQ(cudaStreamGetFlags(blocking, nullptr), cudaErrorInvalidValue);

  ASSERT_EQ(cudaStreamDestroy(nonblocking), cudaSuccess);
  const cudaStream_t invalid[] = {nonblocking, reinterpret_cast<cudaStream_t>(0x3),
                                  reinterpret_cast<cudaStream_t>(&blocking)};
  for (cudaStream_t s : invalid) {
    unsigned flags = 0;
    EXPECT_EQ(cudaStreamGetFlags(s, &flags), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(rt::check_stream(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  }
  // The default streams are not the caller's to destroy.
  for (cudaStream_t s : {static_cast<cudaStream_t>(nullptr), cudaStreamLegacy, cudaStreamPerThread})
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);

  cudaStream_t s = reinterpret_cast<cudaStream_t>(0x10);
  EXPECT_EQ(cudaStreamCreateWithFlags(&s, 2), cudaErrorInvalidValue);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamDestroy(blocking), cudaSuccess);
  EXPECT_EQ(rt::live_streams(), 0u);
  cudaGetLastError();
}

TEST(HostrtApiStreams, LaunchesTakeOnlyStreamsOfTheCurrentDeviceCopiesTakeAny) {
  rt::set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t other = nullptr;
  ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
  EXPECT_EQ(rt::check_stream(other), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(rt::check_stream(other), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess)
      << "check_stream leaves the reporting to its caller";
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  const int one = 1;
  EXPECT_EQ(cudaMemcpyAsync(d, &one, sizeof one, cudaMemcpyHostToDevice, other), cudaSuccess);
  EXPECT_EQ(cudaMemsetAsync(d, 0, sizeof one, other), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(other), cudaSuccess);
  // Another host thread sees the same handle: streams belong to the device, not the thread.
  cudaError_t elsewhere = cudaErrorUnknown;
  std::thread([&] { elsewhere = cudaStreamQuery(other); }).join();
  EXPECT_EQ(elsewhere, cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(other), cudaSuccess);
  cudaFree(d);
}

TEST(HostrtApiStreams, WorkOnOneStreamRunsInIssueOrder) {
  constexpr int n = 256;
  std::vector<int> in(n), out(n, -1);
  for (int i = 0; i < n; ++i)
    in[i] = i * 3;
  int* a = nullptr;
  int* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, n * sizeof(int)), cudaSuccess);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(a, in.data(), n * sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
  EXPECT_EQ(cudaMemsetAsync(a + 10, 0, 5 * sizeof(int), s), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(b, a, n * sizeof(int), cudaMemcpyDeviceToDevice, s), cudaSuccess);
  EXPECT_EQ(cudaMemsetAsync(a, 0xff, n * sizeof(int), s), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(out.data(), b, n * sizeof(int), cudaMemcpyDefault, s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  for (int i = 10; i < 15; ++i)
    in[i] = 0;
  EXPECT_EQ(out, in);
  cudaStreamDestroy(s);
  cudaFree(a);
  cudaFree(b);
}

TEST(HostrtApiEvents, ElapsedTimeSpansTheWorkBetweenTheRecords) {
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&stop, cudaEventBlockingSync), cudaSuccess);
  // Never recorded: complete, but without a time.
  EXPECT_EQ(cudaEventQuery(start), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(start), cudaSuccess);
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(ms, -1);

  ASSERT_EQ(cudaEventRecord(start, cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);
  // The record is timed when its stream reaches it, which may be after the call returns.
  ASSERT_EQ(cudaEventSynchronize(start), cudaSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GE(ms, 20.0f);
  EXPECT_LT(ms, 20000.0f);
  float back = 0;
  ASSERT_EQ(cudaEventElapsedTime(&back, stop, start), cudaSuccess);
  EXPECT_EQ(back, -ms);
  // Recording again moves the event.
  ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(start), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&back, start, stop), cudaSuccess);
  EXPECT_LT(back, 0.0f);
  cudaEventDestroy(start);
  cudaEventDestroy(stop);
  cudaGetLastError();
}

TEST(HostrtApiEvents, BadHandlesAndFlagsGetTheRuntimesCodes) {
  struct FlagCase {
    unsigned flags;
    cudaError_t want;
  };
  const FlagCase flag_cases[] = {
      {cudaEventDefault, cudaSuccess},
      {cudaEventBlockingSync | cudaEventDisableTiming, cudaSuccess},
      {cudaEventDisableTiming | cudaEventInterprocess, cudaSuccess},
      {cudaEventInterprocess, cudaErrorInvalidValue},  // needs timing disabled
      {0x8, cudaErrorInvalidValue},
  };
  for (const FlagCase& c : flag_cases) {
    cudaEvent_t e = reinterpret_cast<cudaEvent_t>(0x10);
    EXPECT_EQ(cudaEventCreateWithFlags(&e, c.flags), c.want) << c.flags;
    if (c.want == cudaSuccess) {
      EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    } else {
      EXPECT_EQ(e, nullptr);
    }
  }
  EXPECT_EQ(cudaEventCreate(nullptr), cudaErrorInvalidValue);

  rt::set_device_count(2);
  cudaEvent_t timed = nullptr, untimed = nullptr, destroyed = nullptr, elsewhere = nullptr;
  ASSERT_EQ(cudaEventCreate(&timed), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&destroyed), cudaSuccess);
  ASSERT_EQ(cudaEventDestroy(destroyed), cudaSuccess);
  cudaStream_t dead_stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&dead_stream), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(dead_stream), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t other_stream = nullptr;
  ASSERT_EQ(cudaEventCreate(&elsewhere), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&other_stream), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(elsewhere), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(timed), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed), cudaSuccess);

  struct RecordCase {
    const char* what;
    cudaEvent_t event;
    cudaStream_t stream;
  };
  const RecordCase records[] = {
      {"destroyed event", destroyed, nullptr},
      {"null event", nullptr, nullptr},
      {"destroyed stream", timed, dead_stream},
      {"event of another device", elsewhere, nullptr},
      {"stream of another device", timed, other_stream},
  };
  for (const RecordCase& c : records) {
    EXPECT_EQ(cudaEventRecord(c.event, c.stream), cudaErrorInvalidResourceHandle) << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle) << c.what;
  }

  struct ElapsedCase {
    const char* what;
    cudaEvent_t start, end;
  };
  const ElapsedCase elapsed[] = {
      {"start without timing", untimed, timed},
      {"end without timing", timed, untimed},
      {"destroyed end", timed, destroyed},
      {"events of two devices", timed, elsewhere},
  };
  for (const ElapsedCase& c : elapsed) {
    float ms = -1;
    EXPECT_EQ(cudaEventElapsedTime(&ms, c.start, c.end), cudaErrorInvalidResourceHandle) << c.what;
    EXPECT_EQ(ms, -1) << c.what;
  }
  EXPECT_EQ(cudaEventElapsedTime(nullptr, timed, timed), cudaErrorInvalidValue);
  // An event of another device may still be waited for.
  EXPECT_EQ(cudaEventSynchronize(elsewhere), cudaSuccess);
  for (cudaEvent_t e : {destroyed, static_cast<cudaEvent_t>(nullptr)}) {
    EXPECT_EQ(cudaEventQuery(e), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventSynchronize(e), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventDestroy(e), cudaErrorInvalidResourceHandle);
  }
  for (cudaEvent_t e : {timed, untimed, elsewhere})
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(other_stream), cudaSuccess);
  cudaGetLastError();
}

TEST(HostrtApiErrors, AKernelsFaultSurfacesOnceAtTheNextSynchronisingCall) {
  cudaStream_t s = nullptr;
  cudaEvent_t e = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  struct Case {
    const char* what;
    std::function<cudaError_t()> sync;
  };
  const Case cases[] = {
      {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
      {"cudaStreamSynchronize on the default stream", [] { return cudaStreamSynchronize(0); }},
      {"cudaStreamSynchronize", [&] { return cudaStreamSynchronize(s); }},
      {"cudaStreamQuery", [&] { return cudaStreamQuery(s); }},
      {"cudaEventSynchronize", [&] { return cudaEventSynchronize(e); }},
      {"cudaEventQuery", [&] { return cudaEventQuery(e); }},
  };
  int host = 0;
  for (const Case& c : cases) {
    ravuzav::launch(add_one, 1, 1, &host, 1);
    EXPECT_EQ(cudaEventRecord(e, s), cudaSuccess) << c.what;
    EXPECT_EQ(cudaMemsetAsync(nullptr, 0, 0, s), cudaSuccess) << c.what;
    cudaError_t other_thread = cudaErrorUnknown;
    std::thread([&] { other_thread = cudaStreamSynchronize(s); }).join();
    EXPECT_EQ(other_thread, cudaSuccess) << c.what;
    EXPECT_EQ(c.sync(), cudaErrorIllegalAddress) << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << c.what;
    EXPECT_EQ(c.sync(), cudaSuccess) << c.what;
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.what;
  }
  EXPECT_EQ(host, 0);
  cudaEventDestroy(e);
  cudaStreamDestroy(s);
}

TEST(HostrtApiErrors, NewCodesHaveTheRuntimesNamesAndTexts) {
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidResourceHandle), "cudaErrorInvalidResourceHandle");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidResourceHandle), "invalid resource handle");
  EXPECT_STREQ(cudaGetErrorName(cudaErrorNotReady), "cudaErrorNotReady");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNotReady), "device not ready");
}

// Each new allocating or copying call, failed on its second use: the first and third succeed,
// the failing one reports the injected code, hands back no pointer and changes nothing.
TEST(HostrtApiFaults, TheNthOfEachNewCallFailsAloneAndLeavesNothing) {
  blocks b;
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  unsigned char* d = b.at(memory::device);
  unsigned char* h = b.at(memory::pinned);
  std::memset(h, 9, blocks::size);
  // Each attempt returns its code; a successful one releases what it made.
  auto allocation = [](cudaError_t (*alloc)(void**), cudaError_t (*release)(void*)) {
    return [alloc, release] {
      void* p = reinterpret_cast<void*>(0x10);
      const cudaError_t e = alloc(&p);
      if (e != cudaSuccess) {
        EXPECT_EQ(p, nullptr);
      } else {
        EXPECT_EQ(release(p), cudaSuccess);
      }
      return e;
    };
  };
  struct Case {
    const char* what;
    rt::api_call call;
    std::function<cudaError_t()> attempt;
  };
  const Case cases[] = {
      {"cudaMallocHost", rt::api_call::malloc_host,
       allocation([](void** p) { return cudaMallocHost(p, 32); }, cudaFreeHost)},
      {"cudaHostAlloc", rt::api_call::host_alloc,
       allocation([](void** p) { return cudaHostAlloc(p, 32, cudaHostAllocMapped); },
                  cudaFreeHost)},
      {"cudaMallocManaged", rt::api_call::malloc_managed,
       allocation([](void** p) { return cudaMallocManaged(p, 32); }, cudaFree)},
      {"cudaMemcpyAsync", rt::api_call::memcpy_async,
       [&] { return cudaMemcpyAsync(d, h, blocks::size, cudaMemcpyHostToDevice, s); }},
      {"cudaMemset", rt::api_call::memset, [&] { return cudaMemset(d, 9, blocks::size); }},
      {"cudaMemsetAsync", rt::api_call::memset_async,
       [&] { return cudaMemsetAsync(d, 9, blocks::size, s); }},
      {"cudaStreamCreate", rt::api_call::stream_create,
       [] {
         cudaStream_t made = reinterpret_cast<cudaStream_t>(0x10);
         const cudaError_t e = cudaStreamCreateWithFlags(&made, cudaStreamNonBlocking);
         if (e == cudaSuccess) {
           EXPECT_EQ(cudaStreamDestroy(made), cudaSuccess);
         } else {
           EXPECT_EQ(made, nullptr);
         }
         return e;
       }},
      {"cudaEventCreate", rt::api_call::event_create,
       [] {
         cudaEvent_t made = reinterpret_cast<cudaEvent_t>(0x10);
         const cudaError_t e = cudaEventCreate(&made);
         if (e == cudaSuccess) {
           EXPECT_EQ(cudaEventDestroy(made), cudaSuccess);
         } else {
           EXPECT_EQ(made, nullptr);
         }
         return e;
       }},
  };
  const std::size_t allocations = rt::live_allocations();
  for (const Case& c : cases) {
    const unsigned long long calls = rt::call_count(c.call);
    rt::fail_nth(c.call, 2, cudaErrorNotSupported);
    EXPECT_EQ(c.attempt(), cudaSuccess) << c.what;
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);  // the async calls queue their work
    std::memset(d, 0, blocks::size);
    EXPECT_EQ(c.attempt(), cudaErrorNotSupported) << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported) << c.what;
    EXPECT_EQ(bytes(d, blocks::size), std::vector<unsigned char>(blocks::size, 0)) << c.what;
    EXPECT_EQ(c.attempt(), cudaSuccess) << c.what;
    EXPECT_EQ(rt::call_count(c.call), calls + 3) << c.what;
    EXPECT_EQ(rt::live_allocations(), allocations) << c.what;
    EXPECT_EQ(rt::live_streams(), 1u) << c.what;
    EXPECT_EQ(rt::live_events(), 0u) << c.what;
  }
  // A fault armed for one call never fires on another.
  rt::fail_nth(rt::api_call::memset_async, 1, cudaErrorUnknown);
  EXPECT_EQ(cudaMemset(d, 0, 4), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d, h, 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemsetAsync(d, 0, 4, s), cudaErrorUnknown);
  cudaGetLastError();
  cudaStreamDestroy(s);
}

std::size_t meminfo_total() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return 0;
  unsigned long long kb = 0;
  const int got = std::fscanf(f, "MemTotal: %llu kB", &kb);
  std::fclose(f);
  return got == 1 ? std::size_t(kb) * 1024 : 0;
}

TEST(HostrtApiDevice, PropertiesAndAttributesDescribeTheCpuRuntimeAlike) {
  rt::set_worker_count(3);
  cudaDeviceProp p;
  std::memset(&p, 0xff, sizeof p);
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_NE(std::string(p.name).find("CPU runtime"), std::string::npos) << p.name;
  EXPECT_EQ(p.totalGlobalMem, meminfo_total());
  EXPECT_EQ(p.sharedMemPerBlock, 48u * 1024);
  struct Case {
    cudaDeviceAttr attr;
    long long prop, want;
  };
  const Case cases[] = {
      {cudaDevAttrMultiProcessorCount, p.multiProcessorCount, 3},
      {cudaDevAttrWarpSize, p.warpSize, 32},
      {cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock, 1024},
      {cudaDevAttrMaxBlockDimX, p.maxThreadsDim[0], 1024},
      {cudaDevAttrMaxBlockDimY, p.maxThreadsDim[1], 1024},
      {cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2], 64},
      {cudaDevAttrMaxGridDimX, p.maxGridSize[0], 2147483647},
      {cudaDevAttrMaxGridDimY, p.maxGridSize[1], 65535},
      {cudaDevAttrMaxGridDimZ, p.maxGridSize[2], 65535},
      {cudaDevAttrMaxSharedMemoryPerBlock, static_cast<long long>(p.sharedMemPerBlock), 49152},
      {cudaDevAttrManagedMemory, p.managedMemory, 1},
      {cudaDevAttrUnifiedAddressing, p.unifiedAddressing, 1},
      {cudaDevAttrCanMapHostMemory, p.canMapHostMemory, 1},
      {cudaDevAttrIntegrated, p.integrated, 1},
      {cudaDevAttrComputeCapabilityMajor, p.major, 7},
      {cudaDevAttrComputeCapabilityMinor, p.minor, 5},
  };
  for (const Case& c : cases) {
    int v = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&v, c.attr, 0), cudaSuccess) << c.attr;
    EXPECT_EQ(v, c.want) << c.attr;
    EXPECT_EQ(c.prop, c.want) << c.attr;
  }
  rt::set_device_count(2);
  cudaDeviceProp second;
  ASSERT_EQ(cudaGetDeviceProperties(&second, 1), cudaSuccess);
  EXPECT_STREQ(second.name, p.name);
  EXPECT_EQ(second.totalGlobalMem, p.totalGlobalMem);
}

TEST(HostrtApiDevice, BadQueriesGetTheRuntimesCodes) {
  rt::set_device_count(2);
  cudaDeviceProp p;
  int v = 0;
  std::size_t free = 0, total = 0;
  const ravuzav::test::error_case cases[] = {
      {"properties of device 2", [&] { return cudaGetDeviceProperties(&p, 2); },
       cudaErrorInvalidDevice},
      {"properties of device -1", [&] { return cudaGetDeviceProperties(&p, -1); },
       cudaErrorInvalidDevice},
      {"properties into null", [] { return cudaGetDeviceProperties(nullptr, 0); },
       cudaErrorInvalidValue},
      {"attribute of device 2", [&] { return cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 2); },
       cudaErrorInvalidDevice},
      {"attribute into null",
       [] { return cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0); },
       cudaErrorInvalidValue},
      {"unknown attribute",
       [&] { return cudaDeviceGetAttribute(&v, static_cast<cudaDeviceAttr>(0), 0); },
       cudaErrorInvalidValue},
      {"attribute this runtime does not answer",
       [&] { return cudaDeviceGetAttribute(&v, static_cast<cudaDeviceAttr>(127), 0); },
       cudaErrorInvalidValue},
      {"free memory into null", [&] { return cudaMemGetInfo(nullptr, &total); },
       cudaErrorInvalidValue},
      {"total memory into null", [&] { return cudaMemGetInfo(&free, nullptr); },
       cudaErrorInvalidValue},
  };
  ravuzav::test::expect_errors(cases);
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(total, meminfo_total());
  EXPECT_GT(free, 0u);
  EXPECT_LE(free, total);
}

TEST(HostrtApiDevice, ResetReleasesEverythingOfTheCurrentDeviceOnly) {
  rt::set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* kept = nullptr;
  cudaStream_t kept_stream = nullptr;
  ASSERT_EQ(cudaMalloc(&kept, 16), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&kept_stream), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  const std::size_t others = rt::live_allocations(1);

  void *device = nullptr, *pinned = nullptr, *managed = nullptr;
  cudaStream_t s = nullptr;
  cudaEvent_t e = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 16), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 16), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&managed, 16), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  int host = 0;
  ravuzav::launch(add_one, 1, 1, &host, 1);  // leaves a fault pending
  cudaSetDevice(7);                          // and a last error
  // Made by another host thread, still the device's.
  void* from_thread = nullptr;
  std::thread([&] { cudaMalloc(&from_thread, 16); }).join();

  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(rt::live_allocations(0), 0u);
  EXPECT_EQ(rt::live_allocations(1), others);
  EXPECT_EQ(rt::live_streams(), 1u);
  EXPECT_EQ(rt::live_events(), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventQuery(e), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaFree(device), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamQuery(kept_stream), cudaSuccess);
  cudaGetLastError();
  EXPECT_EQ(cudaStreamDestroy(kept_stream), cudaSuccess);
  EXPECT_EQ(cudaFree(kept), cudaSuccess);
}

// Thread 0 of block 0 holds its block until released (or 5 s pass); every thread then writes
// its element and counts itself.
std::atomic<bool> held_started{false}, held_release{false};
std::atomic<int> held_finished{0};
__global__ void held_kernel(int* p) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i == 0) {
    held_started = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!held_release && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  p[i] = i;
  ++held_finished;
}

// Resets of one device while other host threads launch, fill and copy on another: every reset
// gets its turn between their work, none of it waits for good, and their results stay exact.
TEST(HostrtApiDevice, ResetsInterleaveWithOtherThreadsWork) {
  rt::set_device_count(2);
  constexpr int threads = 4, rounds = 100, n = 1024;
  std::atomic<int> wrong{0}, started{0}, finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      cudaSetDevice(1);
      int* d = nullptr;
      if (cudaMalloc(&d, n * sizeof(int)) != cudaSuccess) ++wrong;
      std::vector<int> h(n);
      ++started;
      for (int r = 0; r < rounds; ++r) {
        cudaMemset(d, 0, n * sizeof(int));
        ravuzav::launch(add_one, 8, 128, d, n);
        if (cudaDeviceSynchronize() != cudaSuccess) ++wrong;
        cudaMemcpy(h.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost);
        if (h != std::vector<int>(n, 1)) ++wrong;
      }
      cudaFree(d);
      ++finished;
    });
  while (started < threads)
    std::this_thread::yield();
  // At least one reset, even when a loaded machine lets the workers finish first.
  int resets = 0, failed = 0;
  do {
    void* p = nullptr;
    failed += cudaMalloc(&p, 64) != cudaSuccess;
    failed += cudaDeviceReset() != cudaSuccess;
    failed += rt::live_allocations(0) != 0;
    ++resets;
  } while (finished < threads);
  for (std::thread& w : workers)
    w.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(resets, 0);
}

__global__ void reset_inside(int* code) {
  *code = cudaDeviceReset();
}

// A reset on one host thread while another's kernel runs waits for it: freeing the kernel's
// memory under it is what the sanitizer builds would see. From inside a kernel it refuses.
TEST(HostrtApiDevice, ResetWaitsForKernelsOfOtherHostThreads) {
  constexpr int nblocks = 4, nthreads = 64;
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, nblocks * nthreads * sizeof(int)), cudaSuccess);
  held_started = false;
  held_release = false;
  held_finished = 0;
  cudaError_t launched = cudaErrorUnknown;
  std::thread launcher([&] {
    ravuzav::launch(held_kernel, nblocks, nthreads, d);
    launched = cudaDeviceSynchronize();
  });
  while (!held_started)
    std::this_thread::yield();
  std::atomic<bool> reset_done{false};
  int finished_at_reset = -1;
  cudaError_t reset = cudaErrorUnknown;
  std::thread resetter([&] {
    reset = cudaDeviceReset();
    finished_at_reset = held_finished;
    reset_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reset_done) << "the reset did not wait for the running kernel";
  held_release = true;
  launcher.join();
  resetter.join();
  EXPECT_EQ(launched, cudaSuccess);
  EXPECT_EQ(reset, cudaSuccess);
  EXPECT_EQ(finished_at_reset, nblocks * nthreads);
  EXPECT_EQ(rt::live_allocations(), 0u);
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue) << "the reset released it";
  cudaGetLastError();

  int* code = nullptr;
  ASSERT_EQ(cudaMallocManaged(&code, sizeof(int)), cudaSuccess);
  *code = -1;
  ravuzav::launch(reset_inside, 1, 1, code);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(*code, cudaErrorNotPermitted);
  EXPECT_EQ(rt::live_allocations(), 1u) << "nothing was released";
  cudaGetLastError();
  cudaFree(code);
}

}  // namespace
