#pragma once
// What the fuzz targets share: reading typed values off the input, failing loudly, and
// reading what a call printed.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

struct input {
  const std::uint8_t* p;
  std::size_t n;

  // Missing bytes read as zero, so every input, however short, is a complete test.
  template <class T>
  T take() {
    T v{};
    const std::size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  bool empty() const { return n == 0; }
};

// Reports the failed condition and aborts, so libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Standard output goes to a scratch file for the whole run (libFuzzer reports on standard
// error), so what one call printed is read back without a pipe per input.
class printed {
 public:
  printed() {
    static std::FILE* const sink = [] {
      std::FILE* f = std::tmpfile();
      if (f == nullptr) std::abort();
      std::fflush(stdout);
      dup2(fileno(f), STDOUT_FILENO);
      return f;
    }();
    (void)sink;
    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0) std::abort();
    lseek(STDOUT_FILENO, 0, SEEK_SET);
  }
  // Everything printed since construction.
  std::string text() const {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t k; (k = pread(STDOUT_FILENO, buf, sizeof buf, at)) > 0; at += k)
      out.append(buf, static_cast<std::size_t>(k));
    return out;
  }
};

inline std::uint32_t bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
inline std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Bit-for-bit equality, except that any NaN equals any NaN.
template <class T>
bool same(T a, T b) {
  if (a != a && b != b) return true;
  return bits(a) == bits(b);
}

}  // namespace fuzz
