// The shared constants and the error trap.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ravuzav/kelcu_cudafunctions.hpp"
#include "support/support.hpp"

namespace {

using ravuzav::test::bits;

TEST(SharedConstants, HaveTheirExactBitPatterns) {
  EXPECT_EQ(ravuzav::kelcu_defnblocks, 256);
  EXPECT_EQ(ravuzav::kelcu_defnthreads, 512);
  EXPECT_EQ(ravuzav::kelcu_defcputhreads, 8);
  EXPECT_EQ(bits(ravuzav::nan), 0x7FF8000000000000u);
  EXPECT_EQ(bits(ravuzav::fnan), 0x7FC00000u);
  EXPECT_EQ(bits(ravuzav::inf), 0x7FF0000000000000u);
  EXPECT_EQ(bits(ravuzav::finf), 0x7F800000u);
  EXPECT_EQ(bits(ravuzav::pi), 0x400921FB54442D19u);
  EXPECT_EQ(bits(ravuzav::pif), 0x40490FDBu);
}

TEST(SharedConstants, PiIsOneUnitAboveTheDoubleNearestPi) {
  const double nearest = 3.14159265358979323846;
  EXPECT_EQ(bits(nearest), 0x400921FB54442D18u);
  EXPECT_NE(ravuzav::pi, nearest);
  EXPECT_EQ(ravuzav::pi, std::nextafter(nearest, 4.0));
  EXPECT_EQ(bits(2 * ravuzav::pi), 0x401921FB54442D19u);  // exact multiples keep the pattern
  EXPECT_EQ(bits(ravuzav::pi / 2), 0x3FF921FB54442D19u);
}

struct device_constants {
  double pi, nan, inf;
  float pif, fnan, finf;
  int defnblocks, defnthreads, defcputhreads;
};

__global__ void read_device_constants(device_constants* out) {
  out->pi = ravuzav::pi;
  out->nan = ravuzav::nan;
  out->inf = ravuzav::inf;
  out->pif = ravuzav::pif;
  out->fnan = ravuzav::fnan;
  out->finf = ravuzav::finf;
  out->defnblocks = ravuzav::kelcu_defnblocks;
  out->defnthreads = ravuzav::kelcu_defnthreads;
  out->defcputhreads = ravuzav::kelcu_defcputhreads;
}

TEST(SharedConstants, DeviceCopiesEqualHostCopiesBitForBit) {
  RAVUZAV_REQUIRE_DEVICE();
  device_constants* d = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), sizeof(device_constants)), cudaSuccess);
  ASSERT_TRUE(ravuzav::test::launched(read_device_constants, 1, 1, d));
  device_constants got{};
  ASSERT_EQ(cudaMemcpy(&got, d, sizeof got, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d);
  EXPECT_EQ(bits(got.pi), bits(ravuzav::pi));
  EXPECT_NE(bits(got.pi), 0x400921FB54442D18u);
  EXPECT_EQ(bits(got.nan), bits(ravuzav::nan));
  EXPECT_EQ(bits(got.inf), bits(ravuzav::inf));
  EXPECT_EQ(bits(got.pif), bits(ravuzav::pif));
  EXPECT_EQ(bits(got.fnan), bits(ravuzav::fnan));
  EXPECT_EQ(bits(got.finf), bits(ravuzav::finf));
  EXPECT_EQ(got.defnblocks, 256);
  EXPECT_EQ(got.defnthreads, 512);
  EXPECT_EQ(got.defcputhreads, 8);
}

__global__ void do_nothing() {}

TEST(CudaErrortrap, SilentWithoutAPendingError) {
  RAVUZAV_REQUIRE_DEVICE();  // without a device the runtime keeps an error pending
  cudaGetLastError();
  int flag = -1;
  const std::string out =
      ravuzav::test::capture_stdout([&] { flag = ravuzav::cuda_errortrap("label"); });
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(out, "");
}

TEST(CudaErrortrap, PrintsAndClearsALaunchError) {
  RAVUZAV_REQUIRE_DEVICE();
  ravuzav::launch(do_nothing, 0, 1);
  int first = -1;
  int second = -1;
  const std::string out = ravuzav::test::capture_stdout([&] {
    first = ravuzav::cuda_errortrap("after launch");
    second = ravuzav::cuda_errortrap("again");
  });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(out, std::string("after launch :") + cudaGetErrorString(cudaErrorInvalidConfiguration) +
                     "\n");
}

}  // namespace
