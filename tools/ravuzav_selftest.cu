// Runs the library's self-test routines by name: all of them in module order without
// arguments, the named ones in the order given, or --list to print the names.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "ravuzav/ravuzav.hpp"

namespace {

struct selftest {
  const char* name;
  void (*run)();
};

const selftest selftests[] = {
    {"test_cuarray", ravuzav::test_cuarray},
    {"test_dbuff_rand_dpr32", ravuzav::test_dbuff_rand_dpr32},
    {"test_kelcumath1", ravuzav::test_kelcumath1},
    {"test_kelcurarray1", ravuzav::test_kelcurarray1},
    {"test_cucomp128_1", ravuzav::cmp::test_cucomp128_1},
    {"test_cucomp64_1", ravuzav::cmp::test_cucomp64_1},
    {"test_dprg64", ravuzav::test_dprg64},
    {"test_dprg32", ravuzav::test_dprg32},
    {"test_cuvect2_1", ravuzav::test_cuvect2_1},
    {"test_cuvect2f_1", ravuzav::test_cuvect2f_1},
    {"test_cudavect_logic1", ravuzav::test_cudavect_logic1},
    {"test_cudavectf_logic1", ravuzav::test_cudavectf_logic1},
};

const char* const random_fill_dir = "test_scripts";

const char* const usage =
    "usage: ravuzav_selftest [--list | --help | NAME...]\n"
    "\n"
    "Runs the library's self-test routines and prints exactly what they print: every routine in\n"
    "module order without arguments, or the named ones in the order given.\n"
    "\n"
    "  --list   print the routine names, one a line\n"
    "  --help   print this text\n"
    "\n"
    "test_dbuff_rand_dpr32 writes ./test_scripts/test_dbuff_rand_dpr32.bin (two ndarray records\n"
    "of 5000 x 5000 floats, 200,000,024 bytes) relative to the current directory; the runner\n"
    "creates ./test_scripts if it is missing. Its \"exec time\" figures are processor time\n"
    "(clock()), which on the host backend adds up the time of every worker, so they exceed the\n"
    "wall time.\n"
    "\n"
    "After the routines, one line on standard error tells how many ran and that they\n"
    "finished (\"ravuzav_selftest: finished 12 self-tests, exit status 0\"); a log without it\n"
    "was cut short.\n"
    "\n"
    "Exit status: 0 after the routines ran, 1 without a usable CUDA device, 2 for a bad\n"
    "argument, 3 when standard output could not be written.\n";

const selftest* find(const char* name) {
  for (const selftest& t : selftests)
    if (std::strcmp(t.name, name) == 0) return &t;
  return nullptr;
}

// Without a device most routines would print an error line per step, so the runner stops once
// with the runtime's reason instead.
bool have_usable_device() {
  int count = 0;
  const cudaError_t status = cudaGetDeviceCount(&count);
  if (status != cudaSuccess || count == 0) {
    std::fprintf(stderr, "ravuzav_selftest: no usable CUDA device: %s\n",
                 status != cudaSuccess ? cudaGetErrorString(status) : "no device found");
    return false;
  }
  return true;
}

// The random-fill routine reports a missing folder as its result; the runner gives it one, so a
// plain run of every routine prints no error line.
void make_random_fill_dir() {
  if (mkdir(random_fill_dir, 0777) != 0 && errno != EEXIST)
    std::fprintf(stderr, "ravuzav_selftest: cannot create ./%s: %s\n", random_fill_dir,
                 std::strerror(errno));
}

void run(const selftest& t) {
  if (t.run == ravuzav::test_dbuff_rand_dpr32) make_random_fill_dir();
  t.run();
  std::fflush(stdout);
}

// The routines' own lines are compared as they are, so the end of a run is told on standard
// error: a log without this line was cut short. Lines that could not be written (a full disk)
// make the run fail too.
int finished(int ran) {
  const int status = std::fflush(stdout) != 0 || std::ferror(stdout) ? 3 : 0;
  std::fprintf(stderr, "ravuzav_selftest: finished %d self-test%s, exit status %d\n", ran,
               ran == 1 ? "" : "s", status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const selftest& t : selftests)
      std::printf("%s\n", t.name);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  // Check every name first, so a typo does not leave half of the requested tests run.
  for (int i = 1; i < argc; ++i) {
    if (find(argv[i]) == nullptr) {
      std::fprintf(stderr, "ravuzav_selftest: unknown self-test '%s' (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (!have_usable_device()) return 1;
  int ran = 0;
  if (argc == 1) {
    for (const selftest& t : selftests) {
      run(t);
      ++ran;
    }
    return finished(ran);
  }
  for (int i = 1; i < argc; ++i, ++ran)
    run(*find(argv[i]));
  return finished(ran);
}
