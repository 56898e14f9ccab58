// The driver and the self-test runner, run as programs.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/support.hpp"

namespace {

struct run_result {
  std::string out;
  std::string err;
  int status;
};

// A scratch directory that is removed with everything in it.
struct scratch_dir {
  std::string path;
  scratch_dir() {
    char name[] = "/tmp/ravuzav_programs_XXXXXX";
    path = mkdtemp(name) != nullptr ? name : "";
  }
  ~scratch_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

run_result run(const std::string& command) {
  run_result r{"", "", -1};
  const scratch_dir dir;
  const std::string err_path = dir.path + "/stderr";
  std::FILE* p = popen((command + " 2>'" + err_path + "'").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    r.out.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = read_file(err_path);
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
  EXPECT_EQ(r.err, "ravuzav_selftest: finished 2 self-tests, exit status 0\n");
}

// The routines print the same lines either way; only standard error tells a finished run from
// one that was cut short or could not write its lines.
TEST(Selftest, SaysOnStandardErrorThatTheRunFinished) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    const char* args;
    const char* err;
    int status;
  };
  const Case cases[] = {
      {" test_dprg32", "ravuzav_selftest: finished 1 self-test, exit status 0\n", 0},
      {" test_dprg32 test_kelcumath1 test_dprg32",
       "ravuzav_selftest: finished 3 self-tests, exit status 0\n", 0},
      {" test_dprg32 >/dev/full", "ravuzav_selftest: finished 1 self-test, exit status 3\n", 3},
  };
  for (const Case& c : cases) {
    const run_result r = run(std::string(RAVUZAV_SELFTEST) + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST(Selftest, RejectsAnUnknownNameBeforeRunningAnything) {
  for (const char* args : {" test_cuarray no_such_test", " --no-such-option"}) {
    const run_result r = run(std::string(RAVUZAV_SELFTEST) + args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(ravuzav::test::lines(r.err).size(), 1u) << args << ": " << r.err;
  }
}

TEST(Selftest, HelpDescribesEveryOptionAndTheFileItWrites) {
  for (const char* args : {" --help", " -h"}) {
    const run_result r = run(std::string(RAVUZAV_SELFTEST) + args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.err, "") << args;
    EXPECT_EQ(r.out.rfind("usage: ravuzav_selftest", 0), 0u) << r.out;
    for (const char* word :
         {"--list", "--help", "./test_scripts/test_dbuff_rand_dpr32.bin", "processor time"})
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

// Without a device every routine would fail step by step; the runner says why once.
TEST(Selftest, WithoutAUsableDeviceSaysSoOnceAndFails) {
  int count = 0;
  const cudaError_t status = cudaGetDeviceCount(&count);
  cudaGetLastError();
  if (status == cudaSuccess && count > 0) GTEST_SKIP() << "needs a machine without a device";
  const std::string reason = status != cudaSuccess ? cudaGetErrorString(status) : "no device found";
  for (const char* args : {"", " test_cuarray test_dprg32"}) {
    const run_result r = run(std::string(RAVUZAV_SELFTEST) + args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err, "ravuzav_selftest: no usable CUDA device: " + reason + "\n") << args;
  }
  EXPECT_EQ(run(std::string(RAVUZAV_SELFTEST) + " --list").status, 0);
}

// A fresh working directory has no test_scripts folder: the runner makes it, so the random fill
// writes its whole file instead of its could-not-open line.
TEST(Selftest, RandomFillWritesItsFileInAFreshDirectory) {
  RAVUZAV_REQUIRE_DEVICE();
  const scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const run_result r =
      run("cd '" + dir.path + "' && " + RAVUZAV_SELFTEST + " test_dbuff_rand_dpr32");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ravuzav_selftest: finished 1 self-test, exit status 0\n");
  const auto lines = ravuzav::test::lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "Tests of dbuff_rand_dpr32...");
  EXPECT_EQ(lines[1].rfind("dbuff_rand_dpr32 exec time: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("copy (5000,5000) to host time: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("dbuff_rand_dpr32n exec time: ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("copy (5000,5000) to host time: ", 0), 0u) << lines[4];
  struct stat st {};
  ASSERT_EQ(stat((dir.path + "/test_scripts/test_dbuff_rand_dpr32.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 200000024);
}

}  // namespace
