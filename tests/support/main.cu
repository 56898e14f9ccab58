// Test entry point. On the host backend every test is also checked for leaked device memory,
// streams and events, and runtime state a test leaves behind (armed faults, pending errors,
// extra emulated devices) is reset so that it cannot leak into the next test.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ravuzav/platform.hpp"
#include "support/support.hpp"

namespace {

#if defined(RAVUZAV_BACKEND_HOST)
class device_memory_check : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    before_ = live();
    streams_ = ravuzav::hostrt::live_streams();
    events_ = ravuzav::hostrt::live_events();
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    namespace rt = ravuzav::hostrt;
    EXPECT_EQ(live(), before_) << info.test_suite_name() << "." << info.name()
                               << " left device allocations behind";
    EXPECT_EQ(rt::live_streams(), streams_)
        << info.test_suite_name() << "." << info.name() << " left streams behind";
    EXPECT_EQ(rt::live_events(), events_)
        << info.test_suite_name() << "." << info.name() << " left events behind";
    rt::disarm_faults();
    ravuzav::test::fail_nth_host_alloc(0);
    rt::set_device_count(1);
    rt::set_worker_count(0);
    rt::set_pointer_checks(true);
    rt::set_memory_limit(0);
    rt::set_rowwise(true);
    cudaSetDevice(0);
    cudaDeviceSynchronize();
    cudaGetLastError();
  }

  static std::size_t live() { return ravuzav::hostrt::live_allocations(); }
  std::size_t before_ = 0;
  std::size_t streams_ = 0;
  std::size_t events_ = 0;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#if defined(RAVUZAV_BACKEND_HOST)
  ::testing::UnitTest::GetInstance()->listeners().Append(new device_memory_check);
  // A kernel that hangs fails its test with its name instead of running into ctest's timeout.
  if (std::getenv("RAVUZAV_WATCHDOG_SECONDS") == nullptr) ravuzav::hostrt::set_watchdog(120);
#endif
  const int status = RUN_ALL_TESTS();
#if defined(RAVUZAV_BACKEND_CUDA)
  // Destroying the context is what lets compute-sanitizer's leak check see unfreed device memory.
  cudaDeviceReset();
#endif
  return status;
}
