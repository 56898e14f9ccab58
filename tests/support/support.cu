#include "support.hpp"

#include <cstdio>
#include <new>
#include <unistd.h>

#if defined(RAVUZAV_BACKEND_HOST)
namespace {
thread_local int host_alloc_countdown = 0;
thread_local unsigned long long host_allocs = 0;
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++host_allocs;
  if (host_alloc_countdown > 0 && --host_alloc_countdown == 0) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
#endif

namespace ravuzav {
namespace test {

std::string capture_stdout(const std::function<void()>& f) {
  std::fflush(stdout);
  std::FILE* sink = std::tmpfile();
  if (sink == nullptr) {
    ADD_FAILURE() << "cannot create a file to capture standard output";
    f();
    return {};
  }
  const int saved = dup(fileno(stdout));
  dup2(fileno(sink), fileno(stdout));
  f();
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);

  std::string out;
  std::rewind(sink);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;)
    out.append(buf, n);
  std::fclose(sink);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool have_device() {
  int n = 0;
  const bool ok = cudaGetDeviceCount(&n) == cudaSuccess && n > 0;
  cudaGetLastError();  // a machine without a device leaves an error pending
  return ok;
}

#if defined(RAVUZAV_BACKEND_HOST)
void fail_nth_host_alloc(int n) {
  host_alloc_countdown = n;
}
unsigned long long host_alloc_count() {
  return host_allocs;
}

int fail_each_call(runtime_call call, const std::function<void()>& prepare,
                   const std::function<void()>& run, const std::function<void(int)>& check) {
  namespace rt = ravuzav::hostrt;
  auto calls = [call] {
    return call == runtime_call::malloc ? rt::malloc_count() : rt::memcpy_count();
  };
  int fired = 0;
  for (int n = 1;; ++n) {
    prepare();
    const unsigned long long before = calls();
    if (call == runtime_call::malloc)
      rt::fail_nth_malloc(n);
    else
      rt::fail_nth_memcpy(n);
    run();
    rt::fail_nth_malloc(0);
    rt::fail_nth_memcpy(0);
    if (calls() - before < static_cast<unsigned long long>(n)) break;
    ++fired;
    check(n);
    if (::testing::Test::HasFailure()) break;  // one broken step is enough to read
  }
  return fired;
}
#endif

}  // namespace test
}  // namespace ravuzav
