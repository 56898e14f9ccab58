// Runs the library's self-test routines by name: all of them in module order without
// arguments, the named ones in the order given, or --list to print the names.

#include <cstdio>
#include <cstring>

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

const selftest* find(const char* name) {
  for (const selftest& t : selftests)
    if (std::strcmp(t.name, name) == 0) return &t;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const selftest& t : selftests)
      std::printf("%s\n", t.name);
    return 0;
  }
  if (argc == 1) {
    for (const selftest& t : selftests)
      t.run();
    return 0;
  }
  // Check every name first, so a typo does not leave half of the requested tests run.
  for (int i = 1; i < argc; ++i) {
    if (find(argv[i]) == nullptr) {
      std::fprintf(stderr, "ravuzav_selftest: unknown self-test '%s' (see --list)\n", argv[i]);
      return 2;
    }
  }
  for (int i = 1; i < argc; ++i) {
    find(argv[i])->run();
    std::fflush(stdout);
  }
  return 0;
}
