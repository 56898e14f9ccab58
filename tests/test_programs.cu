// The driver and the self-test runner, run as programs.

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "support/support.hpp"

namespace {

struct run_result {
  std::string out;
  int status;
};

run_result run(const std::string& command) {
  run_result r{"", -1};
  std::FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    r.out.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Driver, PrintsItsBannerWhateverTheArguments) {
  for (const char* args : {"", " a b c", " --help"}) {
    const run_result r = run(std::string(RAVUZAV_DRIVER) + args);
    EXPECT_EQ(r.out, "ZARIRUVA2: Cuda Library Tests.\n") << args;
    EXPECT_EQ(r.status, 0) << args;
  }
}

TEST(Selftest, ListsItsRoutinesOneALine) {
  const run_result r = run(std::string(RAVUZAV_SELFTEST) + " --list");
  EXPECT_EQ(r.status, 0);
  const auto names = ravuzav::test::lines(r.out);
  ASSERT_FALSE(names.empty());
  for (const std::string& n : names)
    EXPECT_EQ(n.rfind("test_", 0), 0u) << n;
  EXPECT_NE(std::find(names.begin(), names.end(), "test_cuarray"), names.end());
}

TEST(Selftest, RunsTheNamedRoutinesInTheGivenOrder) {
  RAVUZAV_REQUIRE_DEVICE();
  const run_result r = run(std::string(RAVUZAV_SELFTEST) + " test_cuarray test_cuarray");
  EXPECT_EQ(r.status, 0);
  const std::string once = "q1.length=100\nerror: res=1\nsum of array: 4950\n";
  EXPECT_EQ(r.out, once + once);
}

TEST(Selftest, RejectsAnUnknownNameBeforeRunningAnything) {
  const run_result r = run(std::string(RAVUZAV_SELFTEST) + " test_cuarray no_such_test");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
