// Test entry point. On the host backend every test is also checked for leaked device memory,
// and runtime state a test leaves behind (armed faults, pending errors, extra emulated devices)
// is reset so that it cannot leak into the next test.

#include <gtest/gtest.h>

#include "ravuzav/platform.hpp"

namespace {

#if defined(RAVUZAV_BACKEND_HOST)
class device_memory_check : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { before_ = live(); }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    EXPECT_EQ(live(), before_) << info.test_suite_name() << "." << info.name()
                               << " left device allocations behind";
    namespace rt = ravuzav::hostrt;
    rt::fail_nth_malloc(0);
    rt::fail_nth_memcpy(0);
    rt::set_device_count(1);
    rt::set_worker_count(0);
    rt::set_pointer_checks(true);
    rt::set_rowwise(true);
    cudaSetDevice(0);
    cudaDeviceSynchronize();
    cudaGetLastError();
  }

  static std::size_t live() { return ravuzav::hostrt::live_allocations(); }
  std::size_t before_ = 0;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#if defined(RAVUZAV_BACKEND_HOST)
  ::testing::UnitTest::GetInstance()->listeners().Append(new device_memory_check);
#endif
  const int status = RUN_ALL_TESTS();
#if defined(RAVUZAV_BACKEND_CUDA)
  // Destroying the context is what lets compute-sanitizer's leak check see unfreed device memory.
  cudaDeviceReset();
#endif
  return status;
}
