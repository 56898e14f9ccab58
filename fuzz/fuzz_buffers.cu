// The buffer operations with arbitrary counts, launch configurations, null pointers and
// injected runtime failures: never a crash, the documented result or line, no pending error
// left behind, and no device allocation left once the call returns.

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace rt = ravuzav::hostrt;

namespace {

const cudaError_t fault_codes[] = {cudaErrorMemoryAllocation, cudaErrorInvalidValue,
                                   cudaErrorLaunchFailure, cudaErrorUnknown};

std::string line(const char* routine, const char* text) {
  return std::string("kelcu::") + routine + " error: " + text + "\n";
}

// The reductions' own grid: one thread up to the limit, else nblocks of (int)sqrtf(N / nblocks).
int reduction_threads(int n, int limit, int nblocks) {
  if (n <= limit) return 1;
  int b = static_cast<int>(sqrtf(static_cast<float>(n / nblocks)));
  return nblocks * (b > 512 ? 512 : b < 1 ? 1 : b);
}

float strided_sum(const std::vector<float>& v, int n, int P) {
  float total = 0.0f;
  for (int j = 0; j < P; ++j) {
    float partial = 0.0f;
    for (long long i = j; i < n; i += P)
      partial = partial + v[i];
    total = total + partial;
  }
  return total;
}

void strided_minmax(const std::vector<float>& v, int n, int P, float* lo, float* hi) {
  float largest = 0, smallest = 0;
  for (int j = 0; j < P; ++j) {
    float mx = v[j], mn = v[j];
    for (long long i = j + P; i < n; i += P) {
      if (v[i] > mx) mx = v[i];
      if (v[i] < mn) mn = v[i];
    }
    if (j == 0) {
      largest = mx;
      smallest = mn;
    } else {
      if (mx > largest) largest = mx;
      if (mn < smallest) smallest = mn;
    }
  }
  *lo = smallest;
  *hi = largest;
}

// Grids the runtime rejects, grids too large for a seed table (when oversized is allowed) and
// small grids that run; a rejected grid keeps its seed table small enough to build quickly.
struct grid {
  int nblocks, nthreads;
};
grid take_grid(fuzz::input& in, bool oversized) {
  std::int32_t b = in.take<std::int32_t>();
  std::int32_t t = in.take<std::int32_t>();
  const bool keep_large = (in.take<std::uint8_t>() & 1) && oversized;
  const long long product = static_cast<long long>(b) * t;
  if (keep_large && product > INT_MAX) return {b, t};
  if (b < 1 || t < 1 || t > 1024) {
    if (product > (1 << 16) && product <= INT_MAX) {
      b %= 256;
      t %= 256;
    }
    return {b, t};
  }
  return {1 + b % 64, 1 + t % 256};
}

bool same_contents(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!fuzz::same(a[i], b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input in{data, size};
  const std::size_t live_before = rt::live_allocations();
  const int length = in.take<std::uint16_t>() % 2000;
  std::vector<float> host(length);
  for (float& x : host)
    x = (in.take<std::uint8_t>() & 1) ? in.take<float>()
                                      : static_cast<float>(in.take<std::int8_t>());

  float* buffer = nullptr;
  if (length > 0) {
    FUZZ_CHECK(cudaMalloc(reinterpret_cast<void**>(&buffer), length * sizeof(float)) ==
               cudaSuccess);
    FUZZ_CHECK(cudaMemcpy(buffer, host.data(), length * sizeof(float), cudaMemcpyHostToDevice) ==
               cudaSuccess);
  }
  auto device_contents = [&] {
    std::vector<float> v(length);
    if (length > 0)
      FUZZ_CHECK(cudaMemcpy(v.data(), buffer, length * sizeof(float), cudaMemcpyDeviceToHost) ==
                 cudaSuccess);
    return v;
  };

  while (!in.empty()) {
    const std::uint8_t op = in.take<std::uint8_t>() % 5;
    const std::uint8_t flags = in.take<std::uint8_t>();
    // A count within the buffer, one past its allocation, or one that is zero or negative;
    // sometimes no buffer at all.
    const std::int32_t raw = in.take<std::int32_t>();
    const bool beyond = raw > 0 && length > 0 && (raw & 0x40000000) != 0;
    const int n = raw <= 0 || length == 0 ? (raw > 0 ? -raw : raw)
                  : beyond                ? length + 1 + raw % 4096
                                          : 1 + raw % length;
    float* const buf = (flags & 1) ? nullptr : buffer;
    const bool empty = buf == nullptr || n <= 0;
    const bool overrun = !empty && beyond;
    const int malloc_fault = (flags >> 1) & 3;
    const int memcpy_fault = (flags >> 3) & 3;
    const cudaError_t code = fault_codes[(flags >> 5) & 3];
    unsigned long long mallocs = 0, memcpys = 0, launches = 0;
    // Counted from here, so that only the routine's own calls can fire a fault.
    auto arm = [&] {
      mallocs = rt::malloc_count();
      memcpys = rt::memcpy_count();
      launches = rt::launch_count();
      rt::fail_nth_malloc(malloc_fault, code);
      rt::fail_nth_memcpy(memcpy_fault, code);
    };
    bool fired = false, malloc_fired = false;
    auto disarm = [&] {
      malloc_fired = malloc_fault > 0 && rt::malloc_count() - mallocs >= unsigned(malloc_fault);
      fired = malloc_fired ||
              (memcpy_fault > 0 && rt::memcpy_count() - memcpys >= unsigned(memcpy_fault));
      rt::fail_nth_malloc(0);
      rt::fail_nth_memcpy(0);
    };
    const std::vector<float> before = device_contents();
    const fuzz::printed out;

    if (op == 0) {
      arm();
      const float sum = ravuzav::dbuff_sum(buf, n);
      disarm();
      if (empty) {
        FUZZ_CHECK(sum == 0.0f && out.text().empty() && rt::launch_count() == launches);
      } else if (overrun && !malloc_fired) {
        // The kernel's fault is told; a failed copy after it adds no line. Nothing was summed.
        FUZZ_CHECK(sum == 0.0f &&
                   out.text() == line("dbuff_sum", cudaGetErrorString(cudaErrorIllegalAddress)));
      } else if (fired) {
        FUZZ_CHECK(sum == 0.0f && out.text() == line("dbuff_sum", cudaGetErrorString(code)));
      } else {
        FUZZ_CHECK(fuzz::same(sum, strided_sum(host, n, reduction_threads(n, 100, 10))));
        FUZZ_CHECK(out.text().empty());
      }
    } else if (op == 1) {
      float lo = 7.0f, hi = 7.0f;
      float* const plo = (flags & 0x80) ? nullptr : &lo;
      float* const phi = (flags & 0x40) ? nullptr : &hi;
      arm();
      ravuzav::dbuff_minmax(static_cast<const float*>(buf), n, plo, phi);
      disarm();
      float want_lo = 0.0f, want_hi = 0.0f;
      if (empty) {
        FUZZ_CHECK(out.text().empty() && rt::launch_count() == launches);
      } else if (overrun && !malloc_fired) {
        // A kernel that never ran leaves the caller's values as they were.
        FUZZ_CHECK(out.text() == line("dbuff_minmax", cudaGetErrorString(cudaErrorIllegalAddress)));
        want_lo = want_hi = 7.0f;
      } else if (fired) {
        FUZZ_CHECK(out.text() == line("dbuff_minmax", cudaGetErrorString(code)));
      } else {
        strided_minmax(host, n, reduction_threads(n, 25, 25), &want_lo, &want_hi);
        FUZZ_CHECK(out.text().empty());
      }
      FUZZ_CHECK(plo == nullptr || fuzz::same(lo, want_lo));
      FUZZ_CHECK(phi == nullptr || fuzz::same(hi, want_hi));
    } else if (op == 2) {
      const grid g = take_grid(in, false);
      const float value = in.take<float>();
      arm();
      ravuzav::dbuff_setall(buf, n, value, g.nblocks, g.nthreads);
      disarm();
      const bool bad_grid = g.nblocks < 1 || g.nthreads < 1 || g.nthreads > 1024;
      const std::vector<float> after = device_contents();
      if (empty || bad_grid) {
        FUZZ_CHECK(out.text() == (empty ? std::string()
                                        : line("dbuff_setall",
                                               cudaGetErrorString(cudaErrorInvalidConfiguration))));
      } else if (overrun) {
        FUZZ_CHECK(out.text() == line("dbuff_setall", cudaGetErrorString(cudaErrorIllegalAddress)));
      } else {
        FUZZ_CHECK(out.text().empty());
        for (int i = 0; i < n; ++i)
          host[i] = value;
      }
      for (int i = 0; i < length; ++i)
        FUZZ_CHECK(fuzz::same(after[i], host[i]));
    } else {
      const bool normal = op == 4;
      const grid g = take_grid(in, true);
      int seed = in.take<std::int32_t>();
      int* const pseed = (flags & 0x80) ? nullptr : &seed;
      const int seed_before = seed;
      arm();
      (normal ? ravuzav::dbuff_rand_dpr32n : ravuzav::dbuff_rand_dpr32)(buf, n, pseed, g.nblocks,
                                                                        g.nthreads);
      disarm();
      const long long threads = static_cast<long long>(g.nblocks) * g.nthreads;
      const std::vector<float> after = device_contents();
      if (empty) {
        FUZZ_CHECK(out.text().empty() && seed == seed_before && same_contents(after, before));
      } else if (threads < 0 || threads > INT_MAX) {
        FUZZ_CHECK(out.text() ==
                   line("dbuff_rand_dpr32",
                        "blocks times threads per block is negative or exceeds 2147483647"));
        FUZZ_CHECK(seed == seed_before && rt::malloc_count() == mallocs);
      } else if (fired) {
        FUZZ_CHECK(out.text() == line("dbuff_rand_dpr32", cudaGetErrorString(code)));
        FUZZ_CHECK(seed == seed_before && rt::launch_count() == launches);
      } else {
        // The seed table, built as written: s = s + j + 1 (wrapping), one step, entry j = s.
        const int P = static_cast<int>(threads);
        std::vector<int> table(P);
        std::uint32_t s = static_cast<std::uint32_t>(pseed != nullptr ? seed_before : 1);
        for (int j = 0; j < P; ++j) {
          s = (s + static_cast<std::uint32_t>(j) + 1u) * 25137u + 1u;  // then the low 29 bits
          s &= 0x1FFFFFFFu;
          table[j] = static_cast<int>(s);
        }
        FUZZ_CHECK(pseed == nullptr || seed == (P > 0 ? table[P - 1] : seed_before));
        if (g.nthreads > 1024 || g.nblocks < 1 || g.nthreads < 1) {
          // Refused at the launch, after the table was built and the seed stored: nothing drawn.
          FUZZ_CHECK(out.text() ==
                     line("dbuff_rand_dpr32", cudaGetErrorString(cudaErrorInvalidConfiguration)));
          FUZZ_CHECK(same_contents(after, before));
        } else if (overrun) {
          // As on a GPU the seed moved before the launch faulted; nothing was written.
          FUZZ_CHECK(out.text() ==
                     line("dbuff_rand_dpr32", cudaGetErrorString(cudaErrorIllegalAddress)));
        } else {
          FUZZ_CHECK(out.text().empty());
          for (int j = 0; j < P && j < n; ++j) {
            int own = table[j];
            for (long long i = j; i < n; i += P)
              host[i] = normal ? ravuzav::dpr32_randnf(&own) : ravuzav::dpr32_randf(&own);
          }
        }
        for (int i = 0; i < length; ++i)
          FUZZ_CHECK(fuzz::same(after[i], host[i]));
      }
    }
    FUZZ_CHECK(cudaGetLastError() == cudaSuccess);
    FUZZ_CHECK(rt::live_allocations() == live_before + (length > 0 ? 1 : 0));
  }
  cudaFree(buffer);
  FUZZ_CHECK(rt::live_allocations() == live_before);
  return 0;
}
