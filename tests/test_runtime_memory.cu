// Memory calls as programs use them: a pipeline that allocates from the stream-ordered pool on
// every round, pitched 2-D and 3-D round trips, a copy between two devices, registered and
// mapped host memory used by a kernel, pointer queries for every kind of memory, and the
// hints of managed memory.

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "support/support.hpp"

namespace {

__global__ void scale_add(const float* in, float* out, float a, float b, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = in[i] * a + b;
}

// Each element of a pitched w x h image becomes 1000 * row + column, plus what it held.
__global__ void add_coordinates(float* image, std::size_t pitch, int w, int h) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x < w && y < h) {
    float* row = reinterpret_cast<float*>(reinterpret_cast<char*>(image) + y * pitch);
    row[x] += static_cast<float>(1000 * y + x);
  }
}

__global__ void store_squares(int* out, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = i * i;
}

cudaError_t launch_on(cudaStream_t stream, dim3 grid, dim3 block, const float* in, float* out,
                      float a, float b, int n) {
  cudaLaunchConfig_t config = {};
  config.gridDim = grid;
  config.blockDim = block;
  config.stream = stream;
  return cudaLaunchKernelEx(&config, scale_add, in, out, a, b, n);
}

unsigned long long pool_figure(cudaMemPool_t pool, cudaMemPoolAttr attr) {
  unsigned long long v = ~0ull;
  EXPECT_EQ(cudaMemPoolGetAttribute(pool, attr, &v), cudaSuccess) << attr;
  return v;
}

TEST(RuntimeMemoryPools, APipelineAllocatingEachRoundReusesThePoolsMemory) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 4096, rounds = 5;
  constexpr std::size_t bytes = n * sizeof(float);
  cudaMemPool_t pool = nullptr;
  ASSERT_EQ(cudaDeviceGetDefaultMemPool(&pool, 0), cudaSuccess);
  cudaMemPool_t current = nullptr;
  ASSERT_EQ(cudaDeviceGetMemPool(&current, 0), cudaSuccess);
  EXPECT_EQ(current, pool);
  // Keep everything between rounds, as programs that allocate per round are told to.
  unsigned long long keep_all = ~0ull;
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &keep_all), cudaSuccess);
  unsigned long long zero = 0;
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrUsedMemHigh, &zero), cudaSuccess);

  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  std::vector<float> host(n), back(n);
#if defined(RAVUZAV_BACKEND_HOST)
  void* first_in = nullptr;
#endif
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < n; ++i)
      host[i] = static_cast<float>(i % 97 + r);
    float* in = nullptr;
    float* out = nullptr;
    ASSERT_EQ(cudaMallocAsync(&in, bytes, stream), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&out, bytes, stream), cudaSuccess);
#if defined(RAVUZAV_BACKEND_HOST)
    if (r == 0) first_in = in;
#endif
    ASSERT_EQ(cudaMemcpyAsync(in, host.data(), bytes, cudaMemcpyHostToDevice, stream), cudaSuccess);
    ASSERT_EQ(launch_on(stream, (n + 255) / 256, 256, in, out, 2.0f, 1.0f, n), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(back.data(), out, bytes, cudaMemcpyDeviceToHost, stream),
              cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(in, stream), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(out, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(back[i], host[i] * 2.0f + 1.0f) << "round " << r << ", element " << i;
#if defined(RAVUZAV_BACKEND_HOST)
    // Each round's blocks are the first round's again.
    if (r > 0) {
      EXPECT_TRUE(static_cast<void*>(in) == first_in || static_cast<void*>(out) == first_in);
    }
#endif
  }
  EXPECT_EQ(pool_figure(pool, cudaMemPoolAttrUsedMemCurrent), 0u);
  EXPECT_GE(pool_figure(pool, cudaMemPoolAttrUsedMemHigh), 2 * bytes);
  const unsigned long long reserved = pool_figure(pool, cudaMemPoolAttrReservedMemCurrent);
  EXPECT_GE(reserved, 2 * bytes);
#if defined(RAVUZAV_BACKEND_HOST)
  EXPECT_EQ(reserved, 2 * bytes);  // two blocks, reused every round
  EXPECT_EQ(pool_figure(pool, cudaMemPoolAttrReservedMemHigh), 2 * bytes);
#endif
  ASSERT_EQ(cudaMemPoolTrimTo(pool, 0), cudaSuccess);
  EXPECT_EQ(pool_figure(pool, cudaMemPoolAttrReservedMemCurrent), 0u);
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &zero), cudaSuccess);
  EXPECT_EQ(pool_figure(pool, cudaMemPoolAttrReleaseThreshold), 0u);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST(RuntimeMemoryPools, CreatedPoolsServeTheirDeviceAndRefuseWhatTheRuntimeRefuses) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaMemPoolProps props = {};
  props.allocType = cudaMemAllocationTypePinned;
  props.location.type = cudaMemLocationTypeDevice;
  props.location.id = 0;
  props.maxSize = 1 << 20;
  cudaMemPool_t pool = nullptr;
  ASSERT_EQ(cudaMemPoolCreate(&pool, &props), cudaSuccess);
  ASSERT_EQ(cudaDeviceSetMemPool(0, pool), cudaSuccess);
  void* p = nullptr;
  ASSERT_EQ(cudaMallocAsync(&p, 4096, 0), cudaSuccess);  // from the current pool: the new one
  EXPECT_EQ(pool_figure(pool, cudaMemPoolAttrUsedMemCurrent), 4096u);
  cudaPointerAttributes a;
  ASSERT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeDevice);
  void* q = nullptr;
  EXPECT_EQ(cudaMallocFromPoolAsync(&q, 2 << 20, pool, 0), cudaErrorMemoryAllocation);
  EXPECT_EQ(q, nullptr);
  cudaMemAccessFlags access = cudaMemAccessFlagsProtNone;
  cudaMemLocation own = {cudaMemLocationTypeDevice, 0};
  ASSERT_EQ(cudaMemPoolGetAccess(&access, pool, &own), cudaSuccess);
  EXPECT_EQ(access, cudaMemAccessFlagsProtReadWrite);
  ASSERT_EQ(cudaFreeAsync(p, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(pool_figure(pool, cudaMemPoolAttrReservedMemCurrent), 0u);  // threshold 0

  cudaMemPool_t default_pool = nullptr;
  ASSERT_EQ(cudaDeviceGetDefaultMemPool(&default_pool, 0), cudaSuccess);
  unsigned long long big = 5;
  int flag = 1;
  const ravuzav::test::error_case cases[] = {
      {"empty request", [&] { return cudaMallocAsync(&q, 0, 0); }, cudaErrorInvalidValue},
      {"into null", [&] { return cudaMallocAsync(static_cast<void**>(nullptr), 16, 0); },
       cudaErrorInvalidValue},
      {"current figure written",
       [&] { return cudaMemPoolSetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &big); },
       cudaErrorInvalidValue},
      {"high-water mark written non-zero",
       [&] { return cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReservedMemHigh, &big); },
       cudaErrorInvalidValue},
      {"no such pool",
       [&] {
         return cudaMemPoolSetAttribute(reinterpret_cast<cudaMemPool_t>(0x10),
                                        cudaMemPoolReuseAllowOpportunistic, &flag);
       },
       cudaErrorInvalidValue},
      {"default pool destroyed", [&] { return cudaMemPoolDestroy(default_pool); },
       cudaErrorInvalidValue},
      {"not a pinned pool",
       [&] {
         cudaMemPoolProps bad = props;
         bad.allocType = cudaMemAllocationTypeInvalid;
         cudaMemPool_t none;
         return cudaMemPoolCreate(&none, &bad);
       },
       cudaErrorInvalidValue},
      {"pool of no device",
       [&] {
         cudaMemPoolProps bad = props;
         bad.location.id = 4096;
         cudaMemPool_t none;
         return cudaMemPoolCreate(&none, &bad);
       },
       cudaErrorInvalidDevice},
      {"pool for device 4096", [&] { return cudaDeviceSetMemPool(4096, pool); },
       cudaErrorInvalidDevice},
  };
  ravuzav::test::expect_errors(cases);
  ASSERT_EQ(cudaMemPoolDestroy(pool), cudaSuccess);
  cudaMemPool_t after = nullptr;
  ASSERT_EQ(cudaDeviceGetMemPool(&after, 0), cudaSuccess);
  EXPECT_EQ(after, default_pool);  // the destroyed pool's device went back to its default
}

// A w x h float image, copied in pitched, changed by a kernel that walks rows by the pitch,
// partly cleared, and copied out into a host buffer of another pitch; the gap bytes of the host
// rows stay as they were.
TEST(RuntimeMemoryPitched, ATwoDimensionalRoundTripKeepsRowsAndGaps) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int w = 37, h = 19, host_w = 41;
  float* image = nullptr;
  std::size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&image, &pitch, w * sizeof(float), h), cudaSuccess);
  EXPECT_GE(pitch, w * sizeof(float));
  EXPECT_EQ(pitch % sizeof(float), 0u);
  std::vector<float> in(w * h), out(host_w * h, -7.0f);
  for (int i = 0; i < w * h; ++i)
    in[i] = static_cast<float>(i % 5);
  ASSERT_EQ(cudaMemcpy2D(image, pitch, in.data(), w * sizeof(float), w * sizeof(float), h,
                         cudaMemcpyHostToDevice),
            cudaSuccess);
  ravuzav::launch(add_coordinates, dim3((w + 15) / 16, (h + 7) / 8), dim3(16, 8), image, pitch, w,
                  h);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // Clear the first three columns of rows 2 .. 5.
  ASSERT_EQ(
      cudaMemset2D(reinterpret_cast<char*>(image) + 2 * pitch, pitch, 0, 3 * sizeof(float), 4),
      cudaSuccess);
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2DAsync(out.data(), host_w * sizeof(float), image, pitch, w * sizeof(float),
                              h, cudaMemcpyDeviceToHost, stream),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < host_w; ++x) {
      const bool cleared = y >= 2 && y < 6 && x < 3;
      const float want = x >= w    ? -7.0f
                         : cleared ? 0.0f
                                   : in[y * w + x] + static_cast<float>(1000 * y + x);
      ASSERT_EQ(out[y * host_w + x], want) << "row " << y << ", column " << x;
    }
  }
  const std::vector<float> before = out;
  const ravuzav::test::error_case cases[] = {
      {"row wider than the destination pitch",
       [&] { return cudaMemcpy2D(out.data(), 8, image, pitch, 16, 2, cudaMemcpyDeviceToHost); },
       cudaErrorInvalidPitchValue},
      {"one row past the allocation",
       [&] {
         return cudaMemcpy2D(out.data(), host_w * sizeof(float), image, pitch, w * sizeof(float),
                             h + 1, cudaMemcpyDeviceToHost);
       },
       cudaErrorInvalidValue},
      {"fill past the allocation",
       [&] { return cudaMemset2D(image, pitch, 0, w * sizeof(float), h + 1); },
       cudaErrorInvalidValue},
      {"fill wider than its pitch", [&] { return cudaMemset2D(image, 4, 0, 8, 2); },
       cudaErrorInvalidPitchValue},
  };
  ravuzav::test::expect_errors(cases);
  EXPECT_EQ(out, before);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  ASSERT_EQ(cudaFree(image), cudaSuccess);
}

// A 6 x 4 x 3 volume of ints in and out of a pitched 3-D allocation, then a 2 x 2 x 2 box of it
// from one offset to another, its second slice from a cleared slice.
TEST(RuntimeMemoryPitched, ThreeDimensionalCopiesMoveBoxesBetweenOffsets) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int w = 6, h = 4, d = 3;
  std::vector<int> host(w * h * d), back(w * h * d, -1);
  for (int i = 0; i < w * h * d; ++i)
    host[i] = i;
  cudaPitchedPtr volume;
  const cudaExtent extent = make_cudaExtent(w * sizeof(int), h, d);
  ASSERT_EQ(cudaMalloc3D(&volume, extent), cudaSuccess);
  EXPECT_GE(volume.pitch, w * sizeof(int));
  cudaMemcpy3DParms in = {};
  in.srcPtr = make_cudaPitchedPtr(host.data(), w * sizeof(int), w, h);
  in.dstPtr = volume;
  in.extent = extent;
  in.kind = cudaMemcpyHostToDevice;
  ASSERT_EQ(cudaMemcpy3D(&in), cudaSuccess);
  ASSERT_EQ(cudaMemset3D(make_cudaPitchedPtr(static_cast<char*>(volume.ptr) + 2 * volume.pitch * h,
                                             volume.pitch, w * sizeof(int), h),
                         0, make_cudaExtent(w * sizeof(int), h, 1)),
            cudaSuccess);
  cudaMemcpy3DParms out = {};
  out.srcPtr = volume;
  out.srcPos = make_cudaPos(1 * sizeof(int), 1, 1);
  out.dstPtr = make_cudaPitchedPtr(back.data(), w * sizeof(int), w, h);
  out.dstPos = make_cudaPos(3 * sizeof(int), 2, 1);
  out.extent = make_cudaExtent(2 * sizeof(int), 2, 2);
  out.kind = cudaMemcpyDeviceToHost;
  ASSERT_EQ(cudaMemcpy3DAsync(&out, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool in_box = z >= 1 && y >= 2 && x >= 3 && x < 5;
        // The box's second slice comes from the cleared slice 2.
        const int from = (z * h + (y - 1)) * w + (x - 2);
        const int want = !in_box ? -1 : z == 2 ? 0 : host[from];
        ASSERT_EQ(back[(z * h + y) * w + x], want) << x << "," << y << "," << z;
      }
  out.extent = make_cudaExtent(w * sizeof(int), 1, 1);  // runs past the destination's pitch
  EXPECT_EQ(cudaMemcpy3D(&out), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaFree(volume.ptr), cudaSuccess);
}

TEST(RuntimeMemoryPeer, ACopyBetweenTwoDevicesCarriesWhatAKernelWrote) {
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::hostrt::set_device_count(2);
#endif
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count < 2) GTEST_SKIP() << "one device";
  constexpr int n = 1000;
  int* on0 = nullptr;
  int* on1 = nullptr;
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&on0, n * sizeof(int)), cudaSuccess);
  ravuzav::launch(store_squares, (n + 127) / 128, 128, on0, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&on1, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(on1, 0, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemcpyPeer(on1, 1, on0, 0, n / 2 * sizeof(int)), cudaSuccess);
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpyPeerAsync(on1 + n / 2, 1, on0 + n / 2, 0, n / 2 * sizeof(int), stream),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  std::vector<int> back(n);
  ASSERT_EQ(cudaMemcpy(back.data(), on1, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(back[i], i * i) << i;
  cudaPointerAttributes a;
  ASSERT_EQ(cudaPointerGetAttributes(&a, on0), cudaSuccess);
  EXPECT_EQ(a.device, 0);
  ASSERT_EQ(cudaPointerGetAttributes(&a, on1), cudaSuccess);
  EXPECT_EQ(a.device, 1);
  EXPECT_EQ(cudaMemcpyPeer(on1, 1, on0, 4096, 4), cudaErrorInvalidDevice);
#if defined(RAVUZAV_BACKEND_HOST)
  EXPECT_EQ(cudaMemcpyPeer(on1, 0, on0, 1, 4), cudaErrorInvalidValue);  // devices swapped
#endif
  cudaGetLastError();
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  ASSERT_EQ(cudaFree(on1), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaFree(on0), cudaSuccess);
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::hostrt::set_device_count(1);
#endif
}

// A kernel on device 0 given device 1's memory: a fault until device 0 enables peer access to
// device 1 (or device 1's pool grants it access); managed and mapped memory are everyone's.
TEST(RuntimeMemoryPeer, AKernelReachesAnotherDevicesMemoryOnlyWithPeerAccess) {
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::hostrt::set_device_count(2);
#endif
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count < 2) GTEST_SKIP() << "one device";
  int can = 0;
  ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 0, 1), cudaSuccess);
  if (can == 0) GTEST_SKIP() << "no peer access between devices 0 and 1";
  constexpr int n = 256;
  int *on1 = nullptr, *managed = nullptr, *mapped = nullptr, *pooled = nullptr;
  cudaStream_t on1_stream;
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&on1, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&managed, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&mapped, n * sizeof(int), cudaHostAllocMapped), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&on1_stream), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&pooled, n * sizeof(int), on1_stream), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(on1_stream), cudaSuccess);
  ASSERT_EQ(cudaMemset(on1, 0, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  const auto squares_in = [&](int* out) {
    std::vector<int> back(n, -1);
    EXPECT_EQ(cudaMemcpy(back.data(), out, n * sizeof(int), cudaMemcpyDefault), cudaSuccess);
    int right = 0;
    for (int i = 0; i < n; ++i)
      right += back[i] == i * i;
    return right == n;
  };

  for (int* everyones : {managed, mapped}) {
    ravuzav::launch(store_squares, (n + 127) / 128, 128, everyones, n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(squares_in(everyones));
  }
#if defined(RAVUZAV_BACKEND_HOST)
  for (int* theirs : {on1, pooled}) {
    ::testing::internal::CaptureStderr();
    ravuzav::launch(store_squares, (n + 127) / 128, 128, theirs, n);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("store_squares"), std::string::npos) << said;
    EXPECT_NE(said.find("memory of device 1, to which device 0 has no peer access"),
              std::string::npos)
        << said;
    EXPECT_FALSE(squares_in(theirs));
  }
#endif
  // The pool's grant reaches its own memory only.
  cudaMemPool_t pool;
  ASSERT_EQ(cudaDeviceGetDefaultMemPool(&pool, 1), cudaSuccess);
  cudaMemAccessDesc grant = {{cudaMemLocationTypeDevice, 0}, cudaMemAccessFlagsProtReadWrite};
  ASSERT_EQ(cudaMemPoolSetAccess(pool, &grant, 1), cudaSuccess);
  ravuzav::launch(store_squares, (n + 127) / 128, 128, pooled, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(squares_in(pooled));
  grant.flags = cudaMemAccessFlagsProtNone;
  ASSERT_EQ(cudaMemPoolSetAccess(pool, &grant, 1), cudaSuccess);
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::launch(store_squares, (n + 127) / 128, 128, on1, n);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
#endif

  ASSERT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess);
  ravuzav::launch(store_squares, (n + 127) / 128, 128, on1, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(squares_in(on1));
  ASSERT_EQ(cudaDeviceDisablePeerAccess(1), cudaSuccess);
  // Access is one way: device 1 reaches device 0's memory only once it enables it itself.
  int* on0 = nullptr;
  ASSERT_EQ(cudaMalloc(&on0, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::launch(store_squares, (n + 127) / 128, 128, on0, n);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
#endif
  ASSERT_EQ(cudaFreeAsync(pooled, on1_stream), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(on1_stream), cudaSuccess);
  ASSERT_EQ(cudaFree(on1), cudaSuccess);
  ASSERT_EQ(cudaFree(managed), cudaSuccess);
  ASSERT_EQ(cudaFreeHost(mapped), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaDeviceDisablePeerAccess(1), cudaSuccess);
  ASSERT_EQ(cudaFree(on0), cudaSuccess);
  cudaGetLastError();
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::hostrt::set_device_count(1);
#endif
}

// Zero-copy: a kernel writes host memory through the device pointer of a registered buffer and
// of a mapped page-locked allocation, and the host reads it without a copy.
TEST(RuntimeMemoryHost, KernelsWriteRegisteredAndMappedHostMemoryInPlace) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 512;
  std::vector<int> buffer(n, -1);
  ASSERT_EQ(cudaHostRegister(buffer.data(), n * sizeof(int), cudaHostRegisterMapped), cudaSuccess);
  int* through = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&through, buffer.data(), 0), cudaSuccess);
  ravuzav::launch(store_squares, n / 128, 128, through, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(buffer[i], i * i) << i;
  unsigned flags = 0;
  ASSERT_EQ(cudaHostGetFlags(&flags, buffer.data()), cudaSuccess);
  EXPECT_NE(flags & cudaHostAllocMapped, 0u);

  int* mapped = nullptr;
  ASSERT_EQ(cudaHostAlloc(&mapped, n * sizeof(int), cudaHostAllocMapped), cudaSuccess);
  int* mapped_dev = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&mapped_dev, mapped, 0), cudaSuccess);
  ravuzav::launch(store_squares, n / 128, 128, mapped_dev, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(mapped[n - 1], (n - 1) * (n - 1));

  std::vector<int> plain(16);
  void* none = nullptr;
  const ravuzav::test::error_case cases[] = {
      {"registered twice",
       [&] { return cudaHostRegister(buffer.data(), n * sizeof(int), cudaHostRegisterDefault); },
       cudaErrorHostMemoryAlreadyRegistered},
      {"overlapping its end",
       [&] { return cudaHostRegister(buffer.data() + n - 1, 64, cudaHostRegisterDefault); },
       cudaErrorHostMemoryAlreadyRegistered},
      {"empty range", [&] { return cudaHostRegister(plain.data(), 0, 0); }, cudaErrorInvalidValue},
      {"unknown flag", [&] { return cudaHostRegister(plain.data(), 64, 0x40); },
       cudaErrorInvalidValue},
      {"unregistering what never was", [&] { return cudaHostUnregister(plain.data()); },
       cudaErrorHostMemoryNotRegistered},
      {"device pointer of plain memory",
       [&] { return cudaHostGetDevicePointer(&none, plain.data(), 0); }, cudaErrorInvalidValue},
      {"device pointer with flags",
       [&] { return cudaHostGetDevicePointer(&none, buffer.data(), 1); }, cudaErrorInvalidValue},
      {"freed as page-locked memory", [&] { return cudaFreeHost(buffer.data()); },
       cudaErrorInvalidValue},
      {"freed as device memory", [&] { return cudaFree(buffer.data()); }, cudaErrorInvalidValue},
  };
  ravuzav::test::expect_errors(cases);
  ASSERT_EQ(cudaHostUnregister(buffer.data()), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(buffer.data()), cudaErrorHostMemoryNotRegistered);
  cudaGetLastError();
  ASSERT_EQ(cudaFreeHost(mapped), cudaSuccess);
}

TEST(RuntimeMemoryPointers, EveryKindOfMemoryIsDescribedAsTheRuntimeDescribesIt) {
  RAVUZAV_REQUIRE_DEVICE();
  char* device = nullptr;
  char* pinned = nullptr;
  char* managed = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 256), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 256), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&managed, 256), cudaSuccess);
  std::vector<char> registered(4096), plain(64);
  ASSERT_EQ(cudaHostRegister(registered.data(), registered.size(), 0), cudaSuccess);
  struct Case {
    const char* what;
    const void* p;
    cudaMemoryType type;
    bool device_pointer, host_pointer;
  };
  const Case cases[] = {
      {"device", device, cudaMemoryTypeDevice, true, false},
      {"inside device memory", device + 100, cudaMemoryTypeDevice, true, false},
      {"page-locked", pinned, cudaMemoryTypeHost, true, true},
      {"registered", registered.data() + 8, cudaMemoryTypeHost, true, true},
      {"managed", managed, cudaMemoryTypeManaged, true, true},
      {"plain host", plain.data(), cudaMemoryTypeUnregistered, false, false},
  };
  for (const Case& c : cases) {
    cudaPointerAttributes a;
    std::memset(&a, 0x5a, sizeof a);
    ASSERT_EQ(cudaPointerGetAttributes(&a, c.p), cudaSuccess) << c.what;
    EXPECT_EQ(a.type, c.type) << c.what;
    if (c.device_pointer) {
      EXPECT_NE(a.devicePointer, nullptr) << c.what;
      EXPECT_EQ(a.device, 0) << c.what;
    } else {
      EXPECT_EQ(a.devicePointer, nullptr) << c.what;
    }
    EXPECT_EQ(a.hostPointer != nullptr, c.host_pointer) << c.what;
    // With unified addressing a host-reachable pointer is the same address on both sides.
    if (c.host_pointer) {
      EXPECT_EQ(a.hostPointer, c.p) << c.what;
    }
  }
  EXPECT_EQ(cudaPointerGetAttributes(nullptr, device), cudaErrorInvalidValue);
  cudaGetLastError();
  // One call with cudaMemcpyDefault between every pair of kinds.
  const void* kinds[] = {device, pinned, managed, registered.data(), plain.data()};
  char fill = 1;
  for (const void* from : kinds)
    for (const void* to : kinds) {
      if (from == to) continue;
      ASSERT_EQ(cudaMemset(device, fill, 32), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(const_cast<void*>(from), device, 32, cudaMemcpyDefault), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(const_cast<void*>(to), from, 32, cudaMemcpyDefault), cudaSuccess);
      char check[32];
      ASSERT_EQ(cudaMemcpy(check, to, 32, cudaMemcpyDefault), cudaSuccess);
      for (char b : check)
        ASSERT_EQ(b, fill);
      ++fill;
    }
  ASSERT_EQ(cudaHostUnregister(registered.data()), cudaSuccess);
  cudaFree(device);
  cudaFreeHost(pinned);
  cudaFree(managed);
}

TEST(RuntimeMemoryManaged, HintsAreCheckedAndLeaveTheDataWhereKernelsAndHostSeeIt) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 1024;
  int* data = nullptr;
  ASSERT_EQ(cudaMallocManaged(&data, n * sizeof(int)), cudaSuccess);
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  const cudaMemLocation dev0 = {cudaMemLocationTypeDevice, 0};
  const cudaMemLocation host = {cudaMemLocationTypeHost, 0};
  ASSERT_EQ(cudaStreamAttachMemAsync(stream, data), cudaSuccess);
  ASSERT_EQ(cudaMemAdvise(data, n * sizeof(int), cudaMemAdviseSetPreferredLocation, dev0),
            cudaSuccess);
  ASSERT_EQ(cudaMemAdvise(data, n * sizeof(int), cudaMemAdviseSetAccessedBy, dev0), cudaSuccess);
  ASSERT_EQ(cudaMemAdvise(data, n * sizeof(int), cudaMemAdviseSetReadMostly, dev0), cudaSuccess);
  ASSERT_EQ(cudaMemPrefetchAsync(data, n * sizeof(int), dev0, 0, stream), cudaSuccess);
  cudaLaunchConfig_t config = {};
  config.gridDim = n / 256;
  config.blockDim = 256;
  config.stream = stream;
  ASSERT_EQ(cudaLaunchKernelEx(&config, store_squares, data, n), cudaSuccess);
  ASSERT_EQ(cudaMemPrefetchAsync(data, n * sizeof(int), host, 0, stream), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(data[i], i * i) << i;

  std::vector<int> plain(n);
  int* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
  const cudaMemLocation nowhere = {cudaMemLocationTypeDevice, 4096};
  const ravuzav::test::error_case cases[] = {
    {"prefetch with flags", [&] { return cudaMemPrefetchAsync(data, 64, dev0, 1, stream); },
     cudaErrorInvalidValue},
    {"prefetch to no device", [&] { return cudaMemPrefetchAsync(data, 64, nowhere, 0, stream); },
     cudaErrorInvalidValue},
    {"prefetch past the allocation",
     [&] { return cudaMemPrefetchAsync(data, n * sizeof(int) + 1, dev0, 0, stream); },
     cudaErrorInvalidValue},
    {"unknown advice",
     [&] { return cudaMemAdvise(data, 64, static_cast<cudaMemoryAdvise>(7), dev0); },
     cudaErrorInvalidValue},
    {"attach a part", [&] { return cudaStreamAttachMemAsync(stream, data, 64); },
     cudaErrorInvalidValue},
    {"attach to one stream of the legacy stream",
     [&] { return cudaStreamAttachMemAsync(0, data, 0, cudaMemAttachSingle); },
     cudaErrorInvalidValue},
#if defined(RAVUZAV_BACKEND_HOST)
    // A GPU with pageable memory access takes these.
    {"prefetch plain memory",
     [&] { return cudaMemPrefetchAsync(plain.data(), 64, dev0, 0, stream); },
     cudaErrorInvalidValue},
    {"advise device memory",
     [&] { return cudaMemAdvise(device, 64, cudaMemAdviseSetReadMostly, dev0); },
     cudaErrorInvalidValue},
#endif
  };
  ravuzav::test::expect_errors(cases);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  cudaFree(device);
  cudaFree(data);
}

}  // namespace
