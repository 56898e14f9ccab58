// The device queries and settings of the runtime as programs use them: the version checks at
// start-up, the walk over every attribute a device-query program prints, limits and flags set
// before work starts, peer access between two devices, and PCI bus ids.

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>

#include "support/support.hpp"

// Where CUDA declares the profiler switches; the runtime's header declares them too here.
#if defined(RAVUZAV_BACKEND_CUDA)
#include <cuda_profiler_api.h>
#endif

namespace {

// Every attribute CUDA 13 names; the numbers between them name nothing.
constexpr cudaDeviceAttr named_attributes[] = {
    cudaDevAttrMaxThreadsPerBlock,
    cudaDevAttrMaxBlockDimX,
    cudaDevAttrMaxBlockDimY,
    cudaDevAttrMaxBlockDimZ,
    cudaDevAttrMaxGridDimX,
    cudaDevAttrMaxGridDimY,
    cudaDevAttrMaxGridDimZ,
    cudaDevAttrMaxSharedMemoryPerBlock,
    cudaDevAttrTotalConstantMemory,
    cudaDevAttrWarpSize,
    cudaDevAttrMaxPitch,
    cudaDevAttrMaxRegistersPerBlock,
    cudaDevAttrClockRate,
    cudaDevAttrTextureAlignment,
    cudaDevAttrGpuOverlap,
    cudaDevAttrMultiProcessorCount,
    cudaDevAttrKernelExecTimeout,
    cudaDevAttrIntegrated,
    cudaDevAttrCanMapHostMemory,
    cudaDevAttrComputeMode,
    cudaDevAttrMaxTexture1DWidth,
    cudaDevAttrMaxTexture2DWidth,
    cudaDevAttrMaxTexture2DHeight,
    cudaDevAttrMaxTexture3DWidth,
    cudaDevAttrMaxTexture3DHeight,
    cudaDevAttrMaxTexture3DDepth,
    cudaDevAttrMaxTexture2DLayeredWidth,
    cudaDevAttrMaxTexture2DLayeredHeight,
    cudaDevAttrMaxTexture2DLayeredLayers,
    cudaDevAttrSurfaceAlignment,
    cudaDevAttrConcurrentKernels,
    cudaDevAttrEccEnabled,
    cudaDevAttrPciBusId,
    cudaDevAttrPciDeviceId,
    cudaDevAttrTccDriver,
    cudaDevAttrMemoryClockRate,
    cudaDevAttrGlobalMemoryBusWidth,
    cudaDevAttrL2CacheSize,
    cudaDevAttrMaxThreadsPerMultiProcessor,
    cudaDevAttrAsyncEngineCount,
    cudaDevAttrUnifiedAddressing,
    cudaDevAttrMaxTexture1DLayeredWidth,
    cudaDevAttrMaxTexture1DLayeredLayers,
    cudaDevAttrMaxTexture2DGatherWidth,
    cudaDevAttrMaxTexture2DGatherHeight,
    cudaDevAttrMaxTexture3DWidthAlt,
    cudaDevAttrMaxTexture3DHeightAlt,
    cudaDevAttrMaxTexture3DDepthAlt,
    cudaDevAttrPciDomainId,
    cudaDevAttrTexturePitchAlignment,
    cudaDevAttrMaxTextureCubemapWidth,
    cudaDevAttrMaxTextureCubemapLayeredWidth,
    cudaDevAttrMaxTextureCubemapLayeredLayers,
    cudaDevAttrMaxSurface1DWidth,
    cudaDevAttrMaxSurface2DWidth,
    cudaDevAttrMaxSurface2DHeight,
    cudaDevAttrMaxSurface3DWidth,
    cudaDevAttrMaxSurface3DHeight,
    cudaDevAttrMaxSurface3DDepth,
    cudaDevAttrMaxSurface1DLayeredWidth,
    cudaDevAttrMaxSurface1DLayeredLayers,
    cudaDevAttrMaxSurface2DLayeredWidth,
    cudaDevAttrMaxSurface2DLayeredHeight,
    cudaDevAttrMaxSurface2DLayeredLayers,
    cudaDevAttrMaxSurfaceCubemapWidth,
    cudaDevAttrMaxSurfaceCubemapLayeredWidth,
    cudaDevAttrMaxSurfaceCubemapLayeredLayers,
    cudaDevAttrMaxTexture1DLinearWidth,
    cudaDevAttrMaxTexture2DLinearWidth,
    cudaDevAttrMaxTexture2DLinearHeight,
    cudaDevAttrMaxTexture2DLinearPitch,
    cudaDevAttrMaxTexture2DMipmappedWidth,
    cudaDevAttrMaxTexture2DMipmappedHeight,
    cudaDevAttrComputeCapabilityMajor,
    cudaDevAttrComputeCapabilityMinor,
    cudaDevAttrMaxTexture1DMipmappedWidth,
    cudaDevAttrStreamPrioritiesSupported,
    cudaDevAttrGlobalL1CacheSupported,
    cudaDevAttrLocalL1CacheSupported,
    cudaDevAttrMaxSharedMemoryPerMultiprocessor,
    cudaDevAttrMaxRegistersPerMultiprocessor,
    cudaDevAttrManagedMemory,
    cudaDevAttrIsMultiGpuBoard,
    cudaDevAttrMultiGpuBoardGroupID,
    cudaDevAttrHostNativeAtomicSupported,
    cudaDevAttrSingleToDoublePrecisionPerfRatio,
    cudaDevAttrPageableMemoryAccess,
    cudaDevAttrConcurrentManagedAccess,
    cudaDevAttrComputePreemptionSupported,
    cudaDevAttrCanUseHostPointerForRegisteredMem,
    cudaDevAttrCooperativeLaunch,
    cudaDevAttrMaxSharedMemoryPerBlockOptin,
    cudaDevAttrCanFlushRemoteWrites,
    cudaDevAttrHostRegisterSupported,
    cudaDevAttrPageableMemoryAccessUsesHostPageTables,
    cudaDevAttrDirectManagedMemAccessFromHost,
    cudaDevAttrMaxBlocksPerMultiprocessor,
    cudaDevAttrMaxPersistingL2CacheSize,
    cudaDevAttrMaxAccessPolicyWindowSize,
    cudaDevAttrReservedSharedMemoryPerBlock,
    cudaDevAttrSparseCudaArraySupported,
    cudaDevAttrHostRegisterReadOnlySupported,
    cudaDevAttrTimelineSemaphoreInteropSupported,
    cudaDevAttrMemoryPoolsSupported,
    cudaDevAttrGPUDirectRDMASupported,
    cudaDevAttrGPUDirectRDMAFlushWritesOptions,
    cudaDevAttrGPUDirectRDMAWritesOrdering,
    cudaDevAttrMemoryPoolSupportedHandleTypes,
    cudaDevAttrClusterLaunch,
    cudaDevAttrDeferredMappingCudaArraySupported,
    cudaDevAttrIpcEventSupport,
    cudaDevAttrMemSyncDomainCount,
    cudaDevAttrNumaConfig,
    cudaDevAttrNumaId,
    cudaDevAttrMpsEnabled,
    cudaDevAttrHostNumaId,
    cudaDevAttrD3D12CigSupported,
    cudaDevAttrVulkanCigSupported,
    cudaDevAttrGpuPciDeviceId,
    cudaDevAttrGpuPciSubsystemId,
    cudaDevAttrHostNumaMemoryPoolsSupported,
    cudaDevAttrHostNumaMultinodeIpcSupported,
    cudaDevAttrHostMemoryPoolsSupported,
    cudaDevAttrOnlyPartialHostNativeAtomicSupported,
};

// Deprecated in CUDA 13, and still called by programs written before it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
cudaError_t bank_size(cudaSharedMemConfig* config) {
  return cudaDeviceGetSharedMemConfig(config);
}
#pragma GCC diagnostic pop

bool is_named(int n) {
  return std::find(std::begin(named_attributes), std::end(named_attributes), n) !=
         std::end(named_attributes);
}

TEST(RuntimeVersions, TheRuntimeIsTheOneTheHeaderNamesAndTheDriverRunsIt) {
  const bool device = ravuzav::test::have_device();
  int runtime = 0, driver = 0;
  ASSERT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  ASSERT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  EXPECT_EQ(runtime, CUDART_VERSION);
  EXPECT_GE(CUDART_VERSION, 13000);
  // No driver at all reads as 0 on a machine without a GPU.
  if (device) {
    EXPECT_GE(driver, runtime);
  }
  EXPECT_EQ(cudaRuntimeGetVersion(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDriverGetVersion(nullptr), cudaErrorInvalidValue);
  // Without a driver the pending error is the missing driver's.
  if (device) {
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  }
}

TEST(RuntimeDeviceAttributes, EveryNamedAttributeIsAnsweredAndNothingElse) {
  RAVUZAV_REQUIRE_DEVICE();
  for (int n = 0; n <= cudaDevAttrMax; ++n) {
    int v = -12345;
    const cudaError_t e = cudaDeviceGetAttribute(&v, static_cast<cudaDeviceAttr>(n), 0);
    if (is_named(n)) {
      EXPECT_EQ(e, cudaSuccess) << "attribute " << n;
      EXPECT_NE(v, -12345) << "attribute " << n;
    } else {
#if defined(RAVUZAV_BACKEND_HOST)
      // A GPU's driver may answer numbers its headers no longer name.
      EXPECT_EQ(e, cudaErrorInvalidValue) << "attribute " << n;
      EXPECT_EQ(v, -12345) << "attribute " << n;
#endif
    }
  }
  cudaGetLastError();
}

TEST(RuntimeDeviceAttributes, AttributesAgreeWithThePropertiesAndDescribeAUsableDevice) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  auto narrow = [](std::size_t v) {
    return static_cast<long long>(std::min<std::size_t>(v, 0x7fffffff));
  };
  struct Same {
    cudaDeviceAttr attr;
    long long prop;
  };
  const Same same[] = {
      {cudaDevAttrTotalConstantMemory, narrow(p.totalConstMem)},
      {cudaDevAttrMaxPitch, narrow(p.memPitch)},
      {cudaDevAttrMaxRegistersPerBlock, p.regsPerBlock},
      {cudaDevAttrTextureAlignment, narrow(p.textureAlignment)},
      {cudaDevAttrTexturePitchAlignment, narrow(p.texturePitchAlignment)},
      {cudaDevAttrSurfaceAlignment, narrow(p.surfaceAlignment)},
      {cudaDevAttrMaxTexture1DWidth, p.maxTexture1D},
      {cudaDevAttrIntegrated, p.integrated},
      {cudaDevAttrPciBusId, p.pciBusID},
      {cudaDevAttrPciDeviceId, p.pciDeviceID},
      {cudaDevAttrPciDomainId, p.pciDomainID},
      {cudaDevAttrTccDriver, p.tccDriver},
      {cudaDevAttrGlobalMemoryBusWidth, p.memoryBusWidth},
      {cudaDevAttrL2CacheSize, p.l2CacheSize},
      {cudaDevAttrMaxPersistingL2CacheSize, p.persistingL2CacheMaxSize},
      {cudaDevAttrMaxAccessPolicyWindowSize, p.accessPolicyMaxWindowSize},
      {cudaDevAttrAsyncEngineCount, p.asyncEngineCount},
      {cudaDevAttrStreamPrioritiesSupported, p.streamPrioritiesSupported},
      {cudaDevAttrGlobalL1CacheSupported, p.globalL1CacheSupported},
      {cudaDevAttrLocalL1CacheSupported, p.localL1CacheSupported},
      {cudaDevAttrMaxSharedMemoryPerMultiprocessor, narrow(p.sharedMemPerMultiprocessor)},
      {cudaDevAttrMaxRegistersPerMultiprocessor, p.regsPerMultiprocessor},
      {cudaDevAttrMultiGpuBoardGroupID, p.multiGpuBoardGroupID},
      {cudaDevAttrPageableMemoryAccess, p.pageableMemoryAccess},
      {cudaDevAttrConcurrentManagedAccess, p.concurrentManagedAccess},
      {cudaDevAttrComputePreemptionSupported, p.computePreemptionSupported},
      {cudaDevAttrCanUseHostPointerForRegisteredMem, p.canUseHostPointerForRegisteredMem},
      {cudaDevAttrCooperativeLaunch, p.cooperativeLaunch},
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, narrow(p.sharedMemPerBlockOptin)},
      {cudaDevAttrPageableMemoryAccessUsesHostPageTables, p.pageableMemoryAccessUsesHostPageTables},
      {cudaDevAttrDirectManagedMemAccessFromHost, p.directManagedMemAccessFromHost},
      {cudaDevAttrMaxBlocksPerMultiprocessor, p.maxBlocksPerMultiProcessor},
      {cudaDevAttrReservedSharedMemoryPerBlock, narrow(p.reservedSharedMemPerBlock)},
      {cudaDevAttrHostRegisterSupported, p.hostRegisterSupported},
      {cudaDevAttrHostRegisterReadOnlySupported, p.hostRegisterReadOnlySupported},
      {cudaDevAttrMemoryPoolsSupported, p.memoryPoolsSupported},
      {cudaDevAttrMemoryPoolSupportedHandleTypes, p.memoryPoolSupportedHandleTypes},
      {cudaDevAttrClusterLaunch, p.clusterLaunch},
      {cudaDevAttrIpcEventSupport, p.ipcEventSupported},
      {cudaDevAttrNumaConfig, p.deviceNumaConfig},
      {cudaDevAttrNumaId, p.deviceNumaId},
      {cudaDevAttrMpsEnabled, p.mpsEnabled},
      {cudaDevAttrHostNumaId, p.hostNumaId},
  };
  for (const Same& c : same) {
    int v = -12345;
    EXPECT_EQ(cudaDeviceGetAttribute(&v, c.attr, 0), cudaSuccess) << c.attr;
    EXPECT_EQ(v, c.prop) << c.attr;
  }
  // What the helper headers of published programs read before anything else, and what every
  // device this library runs on has.
  struct AtLeast {
    cudaDeviceAttr attr;
    int least;
  };
  const AtLeast usable[] = {
      {cudaDevAttrClockRate, 1},
      {cudaDevAttrMemoryClockRate, 1},
      {cudaDevAttrL2CacheSize, 1},
      {cudaDevAttrGlobalMemoryBusWidth, 1},
      {cudaDevAttrConcurrentKernels, 1},
      {cudaDevAttrCanMapHostMemory, 1},
      {cudaDevAttrUnifiedAddressing, 1},
      {cudaDevAttrManagedMemory, 1},
      {cudaDevAttrMemoryPoolsSupported, 1},
      {cudaDevAttrComputePreemptionSupported, 1},
      {cudaDevAttrHostRegisterSupported, 1},
      {cudaDevAttrMemSyncDomainCount, 1},
  };
  for (const AtLeast& c : usable) {
    int v = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&v, c.attr, 0), cudaSuccess) << c.attr;
    EXPECT_GE(v, c.least) << c.attr;
  }
  // Occupancy worked out from the properties must admit a block that opts in to the most
  // shared memory, as every GPU's multiprocessor does.
  EXPECT_GE(p.sharedMemPerBlockOptin, p.sharedMemPerBlock);
  EXPECT_GE(p.sharedMemPerMultiprocessor, p.sharedMemPerBlockOptin + p.reservedSharedMemPerBlock);
  int mode = -1;
  ASSERT_EQ(cudaDeviceGetAttribute(&mode, cudaDevAttrComputeMode, 0), cudaSuccess);
  EXPECT_EQ(mode, cudaComputeModeDefault);
  int exec_timeout = -1;
  ASSERT_EQ(cudaDeviceGetAttribute(&exec_timeout, cudaDevAttrKernelExecTimeout, 0), cudaSuccess);
#if defined(RAVUZAV_BACKEND_HOST)
  EXPECT_EQ(exec_timeout, 0);
  // The processor's own clock: a CPU of this century runs between 100 MHz and 10 GHz.
  int clock = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 0), cudaSuccess);
  EXPECT_GE(clock, 100000);
  EXPECT_LE(clock, 10000000);
  EXPECT_EQ(p.cooperativeLaunch, 1);
#endif
}

TEST(RuntimeDeviceSettings, FlagsLimitsAndCachePreferencesReadBackAsSet) {
  RAVUZAV_REQUIRE_DEVICE();
  ASSERT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync | cudaDeviceMapHost), cudaSuccess);
  unsigned flags = 0;
  ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
  EXPECT_EQ(flags & cudaDeviceScheduleMask, unsigned{cudaDeviceScheduleBlockingSync});
  EXPECT_NE(flags & cudaDeviceMapHost, 0u);

  struct Limit {
    cudaLimit limit;
    std::size_t set, want;
  };
  const Limit limits[] = {
    {cudaLimitStackSize, 8192, 8192},
    {cudaLimitPrintfFifoSize, 4 << 20, 4 << 20},
    {cudaLimitMallocHeapSize, 64 << 20, 64 << 20},
#if defined(RAVUZAV_BACKEND_HOST)
    {cudaLimitMaxL2FetchGranularity, 4096, 128},   // clamped, as the runtime documents
    {cudaLimitPersistingL2CacheSize, 1 << 20, 0},  // no persisting lines to set aside
#endif
  };
  for (const Limit& c : limits) {
    std::size_t before = 0, after = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&before, c.limit), cudaSuccess) << c.limit;
    ASSERT_EQ(cudaDeviceSetLimit(c.limit, c.set), cudaSuccess) << c.limit;
    ASSERT_EQ(cudaDeviceGetLimit(&after, c.limit), cudaSuccess) << c.limit;
    EXPECT_EQ(after, c.want) << c.limit;
    EXPECT_EQ(cudaDeviceSetLimit(c.limit, before), cudaSuccess) << c.limit;
  }

  for (cudaFuncCache c : {cudaFuncCachePreferShared, cudaFuncCachePreferL1,
                          cudaFuncCachePreferEqual, cudaFuncCachePreferNone}) {
    cudaFuncCache got = cudaFuncCachePreferNone;
    ASSERT_EQ(cudaDeviceSetCacheConfig(c), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetCacheConfig(&got), cudaSuccess);
#if defined(RAVUZAV_BACKEND_HOST)
    EXPECT_EQ(got, c);  // a GPU with a fixed split may report its own
#endif
  }
  cudaSharedMemConfig bank = cudaSharedMemBankSizeDefault;
  ASSERT_EQ(bank_size(&bank), cudaSuccess);
  EXPECT_EQ(bank, cudaSharedMemBankSizeFourByte);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
#if defined(RAVUZAV_BACKEND_HOST)
  std::size_t stack = 0;
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(stack, 1024u);  // the runtime's default comes back with a reset

  // Local memory beyond the default fiber stack makes the stacks grow; a small limit never
  // shrinks them.
  const std::size_t fiber = ravuzav::hostrt::fiber_stack_size();
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 2048), cudaSuccess);
  EXPECT_EQ(ravuzav::hostrt::fiber_stack_size(), fiber);
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, fiber + (1 << 20)), cudaSuccess);
  EXPECT_GT(ravuzav::hostrt::fiber_stack_size(), fiber + (1 << 20));
  ravuzav::hostrt::set_fiber_stack_size(fiber);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
#endif
}

TEST(RuntimeDeviceSettings, BadSettingsGetTheRuntimesCodes) {
  RAVUZAV_REQUIRE_DEVICE();
  std::size_t value = 0;
  unsigned flags = 0;
  const ravuzav::test::error_case cases[] = {
      {"two schedules",
       [] { return cudaSetDeviceFlags(cudaDeviceScheduleSpin | cudaDeviceScheduleYield); },
       cudaErrorInvalidValue},
      {"flag outside the mask", [] { return cudaSetDeviceFlags(0x100); }, cudaErrorInvalidValue},
      {"flags into null", [] { return cudaGetDeviceFlags(nullptr); }, cudaErrorInvalidValue},
      {"unknown limit", [] { return cudaDeviceSetLimit(static_cast<cudaLimit>(7), 1); },
       cudaErrorUnsupportedLimit},
      {"unknown limit read", [&] { return cudaDeviceGetLimit(&value, static_cast<cudaLimit>(7)); },
       cudaErrorUnsupportedLimit},
      {"limit into null", [] { return cudaDeviceGetLimit(nullptr, cudaLimitStackSize); },
       cudaErrorInvalidValue},
      {"cache preference into null", [] { return cudaDeviceGetCacheConfig(nullptr); },
       cudaErrorInvalidValue},
      {"cache preference of no kernel",
       [] {
         return cudaFuncSetCacheConfig(static_cast<const void*>(nullptr), cudaFuncCachePreferL1);
       },
       cudaErrorInvalidDeviceFunction},
      {"bank size into null", [] { return bank_size(nullptr); }, cudaErrorInvalidValue},
      {"bus id into null", [] { return cudaDeviceGetPCIBusId(nullptr, 16, 0); },
       cudaErrorInvalidValue},
      {"bus id of no device",
       [] {
         char id[16];
         return cudaDeviceGetPCIBusId(id, 16, 4096);
       },
       cudaErrorInvalidDevice},
      {"device of a garbled bus id",
       [] {
         int d = 0;
         return cudaDeviceGetByPCIBusId(&d, "not a bus id");
       },
       cudaErrorInvalidValue},
      {"choose into null", [] { return cudaChooseDevice(nullptr, nullptr); },
       cudaErrorInvalidValue},
  };
  ravuzav::test::expect_errors(cases);
  ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
}

TEST(RuntimePeerAccess, TwoDevicesEnableAndDisableAccessOnceEachWay) {
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::hostrt::set_device_count(2);
#endif
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count < 2) GTEST_SKIP() << "one device";
  int can = -1;
  ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 0, 1), cudaSuccess);
  EXPECT_EQ(can, 1);
  ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 0, 0), cudaSuccess);
  EXPECT_EQ(can, 0);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  struct Step {
    const char* what;
    std::function<cudaError_t()> call;
    cudaError_t want;
  };
  const Step steps[] = {
      {"enable 0 -> 1", [] { return cudaDeviceEnablePeerAccess(1, 0); }, cudaSuccess},
      {"enable again", [] { return cudaDeviceEnablePeerAccess(1, 0); },
       cudaErrorPeerAccessAlreadyEnabled},
      {"enable with flags", [] { return cudaDeviceEnablePeerAccess(1, 1); }, cudaErrorInvalidValue},
      {"enable itself", [] { return cudaDeviceEnablePeerAccess(0, 0); }, cudaErrorInvalidDevice},
      {"enable no device", [] { return cudaDeviceEnablePeerAccess(4096, 0); },
       cudaErrorInvalidDevice},
      {"disable 0 -> 1", [] { return cudaDeviceDisablePeerAccess(1); }, cudaSuccess},
      {"disable again", [] { return cudaDeviceDisablePeerAccess(1); },
       cudaErrorPeerAccessNotEnabled},
      {"enable 0 -> 1 anew", [] { return cudaDeviceEnablePeerAccess(1, 0); }, cudaSuccess},
      {"enable 1 -> 0",
       [] {
         cudaSetDevice(1);
         const cudaError_t e = cudaDeviceEnablePeerAccess(0, 0);
         cudaSetDevice(0);
         return e;
       },
       cudaSuccess},
      {"reset forgets 0 -> 1",
       [] {
         cudaDeviceReset();
         return cudaDeviceDisablePeerAccess(1);
       },
       cudaErrorPeerAccessNotEnabled},
      {"and 1 -> 0 with it",
       [] {
         cudaSetDevice(1);
         const cudaError_t e = cudaDeviceDisablePeerAccess(0);
         cudaSetDevice(0);
         return e;
       },
#if defined(RAVUZAV_BACKEND_HOST)
       cudaErrorPeerAccessNotEnabled},
#else
       cudaSuccess},  // a GPU's other context keeps its mapping
#endif
  };
  for (const Step& s : steps)
    EXPECT_EQ(s.call(), s.want) << s.what;
  cudaGetLastError();
  ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 0, 4096), cudaErrorInvalidDevice);
  cudaGetLastError();
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::hostrt::set_device_count(1);
#endif
}

TEST(RuntimeDeviceIdentity, EachDevicesBusIdLeadsBackToIt) {
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::hostrt::set_device_count(3);
#endif
  RAVUZAV_REQUIRE_DEVICE();
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  for (int d = 0; d < count; ++d) {
    char id[32] = {};
    ASSERT_EQ(cudaDeviceGetPCIBusId(id, sizeof id, d), cudaSuccess);
    EXPECT_EQ(std::strlen(id), 12u) << id;  // dddd:bb:ss.f
    int back = -1;
    ASSERT_EQ(cudaDeviceGetByPCIBusId(&back, id), cudaSuccess) << id;
    EXPECT_EQ(back, d) << id;
    // The short spelling without the domain names the same device.
    back = -1;
    ASSERT_EQ(cudaDeviceGetByPCIBusId(&back, id + 5), cudaSuccess) << id + 5;
    EXPECT_EQ(back, d) << id + 5;
  }
  char tiny[5] = {'x', 'x', 'x', 'x', 'x'};
  ASSERT_EQ(cudaDeviceGetPCIBusId(tiny, sizeof tiny, 0), cudaSuccess);
  EXPECT_EQ(tiny[4], '\0');  // truncated, never overrun
  cudaDeviceProp want;
  std::memset(&want, 0, sizeof want);
  want.major = 7;
  int chosen = -1;
  ASSERT_EQ(cudaChooseDevice(&chosen, &want), cudaSuccess);
  EXPECT_GE(chosen, 0);
  EXPECT_LT(chosen, count);
#if defined(RAVUZAV_BACKEND_HOST)
  ravuzav::hostrt::set_device_count(1);
#endif
}

TEST(RuntimeProfiler, StartAndStopSucceedAndInterprocessCallsAreRefusedHere) {
  RAVUZAV_REQUIRE_DEVICE();
  EXPECT_EQ(cudaProfilerStart(), cudaSuccess);
  EXPECT_EQ(cudaProfilerStop(), cudaSuccess);
#if defined(RAVUZAV_BACKEND_HOST)
  // One process is all the CPU runtime knows.
  cudaIpcMemHandle_t mem;
  cudaIpcEventHandle_t event;
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
  EXPECT_EQ(cudaIpcGetMemHandle(&mem, p), cudaErrorNotSupported);
  EXPECT_EQ(cudaIpcOpenMemHandle(&p, mem, cudaIpcMemLazyEnablePeerAccess), cudaErrorNotSupported);
  EXPECT_EQ(cudaIpcCloseMemHandle(p), cudaErrorNotSupported);
  EXPECT_EQ(cudaIpcGetEventHandle(&event, nullptr), cudaErrorNotSupported);
  cudaEvent_t e = nullptr;
  EXPECT_EQ(cudaIpcOpenEventHandle(&e, event), cudaErrorNotSupported);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported);
  cudaFree(p);
#endif
}

}  // namespace
