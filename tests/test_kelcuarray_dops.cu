#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ravuzav/kelcuarray_dops.hpp"
#include "support/normal_tolerance.hpp"
#include "support/support.hpp"

namespace ravuzav {
namespace {

using ravuzav::test::bits;

// Device floats for one test, released on every way out of it.
struct device_floats {
  float* ptr = nullptr;
  int n = 0;

  explicit device_floats(const std::vector<float>& host) : n(static_cast<int>(host.size())) {
    cudaMalloc(reinterpret_cast<void**>(&ptr), host.size() * sizeof(float));
    write(host);
  }
  device_floats(int count, float value) : device_floats(std::vector<float>(count, value)) {}
  ~device_floats() { cudaFree(ptr); }
  device_floats(const device_floats&) = delete;
  device_floats& operator=(const device_floats&) = delete;

  void write(const std::vector<float>& host) {
    cudaMemcpy(ptr, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice);
  }
  std::vector<float> read() const {
    std::vector<float> host(n);
    cudaMemcpy(host.data(), ptr, host.size() * sizeof(float), cudaMemcpyDeviceToHost);
    return host;
  }
};

// Values of many magnitudes, so that the order of additions shows in the rounding.
std::vector<float> varied_values(int n) {
  std::vector<float> v(n);
  int seed = 2024;
  for (float& x : v) {
    const float u = dpr32_randf(&seed);
    x = (u - 0.3f) * std::ldexp(1.0f, static_cast<int>(dpr32_randf(&seed) * 24.0f));
  }
  return v;
}

// The documented order: each of P threads sums its strided elements, then the partials are
// added in thread order.
float strided_sum(const std::vector<float>& v, int P) {
  float total = 0.0f;
  for (int j = 0; j < P; ++j) {
    float partial = 0.0f;
    for (std::size_t i = j; i < v.size(); i += P)
      partial = partial + v[i];
    total = total + partial;
  }
  return total;
}

float sequential_sum(const std::vector<float>& v) {
  float total = 0.0f;
  for (float x : v)
    total = total + x;
  return total;
}

TEST(DbuffSum, AddsStridedSharesThenPartialsInThreadOrder) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    int n;
    int threads;  // 1, or 10 blocks of (int)sqrtf(n / 10)
  };
  const Case cases[] = {{1, 1}, {2, 1}, {100, 1}, {101, 30}, {999, 90}, {1000, 100}, {54321, 730}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N = " << c.n);
    const std::vector<float> v = varied_values(c.n);
    device_floats d(v);
    EXPECT_EQ(bits(dbuff_sum(d.ptr, c.n)), bits(strided_sum(v, c.threads)));
  }
  // The order is part of the result: a plain sequential sum of this buffer rounds otherwise.
  const std::vector<float> v = varied_values(101);
  ASSERT_NE(bits(strided_sum(v, 30)), bits(sequential_sum(v)));
}

TEST(DbuffSum, NullOrEmptyBufferIsZero) {
  RAVUZAV_REQUIRE_DEVICE();
  device_floats d(4, 1.0f);
  EXPECT_EQ(dbuff_sum<float>(nullptr, 4), 0.0f);
  EXPECT_EQ(dbuff_sum(d.ptr, 0), 0.0f);
  EXPECT_EQ(dbuff_sum(d.ptr, -5), 0.0f);
}

struct extremes {
  float min;
  float max;
};

// The documented order of the strict comparisons, over P threads.
extremes strided_minmax(const std::vector<float>& v, int P) {
  std::vector<float> maxima(P), minima(P);
  for (int j = 0; j < P; ++j) {
    maxima[j] = minima[j] = v[j];
    for (std::size_t i = j + P; i < v.size(); i += P) {
      if (v[i] > maxima[j]) maxima[j] = v[i];
      if (v[i] < minima[j]) minima[j] = v[i];
    }
  }
  extremes e{minima[0], maxima[0]};
  for (int j = 1; j < P; ++j) {
    if (maxima[j] > e.max) e.max = maxima[j];
    if (minima[j] < e.min) e.min = minima[j];
  }
  return e;
}

TEST(DbuffMinmax, KeepsNaNOnlyWhereItComesFirst) {
  RAVUZAV_REQUIRE_DEVICE();
  const float nan = fnan;
  struct Case {
    std::vector<float> values;
    int threads;
    bool nan_result;
  };
  std::vector<float> wide = varied_values(26);  // 25 threads; thread 0 also has index 25
  auto with_nan_at = [&](int i) {
    std::vector<float> v = wide;
    v[i] = nan;
    return v;
  };
  const Case cases[] = {
      {{3.0f, -1.0f, 7.0f}, 1, false},
      {{nan, 1.0f, 2.0f}, 1, true},  // the only thread's first element
      {{1.0f, nan, 2.0f}, 1, false},
      {with_nan_at(0), 25, true},    // thread 0's first element seeds the host's extremes
      {with_nan_at(5), 25, false},   // another thread's NaN partial never compares greater
      {with_nan_at(25), 25, false},  // thread 0's second element
      {varied_values(5000), 25 * 14, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N = " << c.values.size() << ", " << c.threads
                                    << " threads, first " << c.values[0]);
    device_floats d(c.values);
    extremes got{-1.0f, -1.0f};
    dbuff_minmax(d.ptr, d.n, &got.min, &got.max);
    const extremes want = strided_minmax(c.values, c.threads);
    EXPECT_EQ(bits(got.min), bits(want.min));
    EXPECT_EQ(bits(got.max), bits(want.max));
    EXPECT_EQ(std::isnan(got.min) && std::isnan(got.max), c.nan_result);
    if (!c.nan_result) {
      EXPECT_LE(got.min, got.max);
    }
  }
}

TEST(DbuffMinmax, EqualValuesReplaceNothing) {
  RAVUZAV_REQUIRE_DEVICE();
  // Signed zeros compare equal, so the first one seen is kept.
  for (float first : {-0.0f, 0.0f}) {
    device_floats d({first, -first, -first});
    extremes got{1.0f, 1.0f};
    dbuff_minmax(d.ptr, d.n, &got.min, &got.max);
    EXPECT_EQ(bits(got.min), bits(first));
    EXPECT_EQ(bits(got.max), bits(first));
  }
  device_floats d(300, 2.5f);
  extremes got{0.0f, 0.0f};
  dbuff_minmax(d.ptr, d.n, &got.min, &got.max);
  EXPECT_EQ(got.min, 2.5f);
  EXPECT_EQ(got.max, 2.5f);
}

TEST(DbuffMinmax, EitherOutputMayBeNull) {
  RAVUZAV_REQUIRE_DEVICE();
  const std::vector<float> v = varied_values(777);
  const extremes want = strided_minmax(v, 25 * 5);
  device_floats d(v);
  float only = 0.0f;
  dbuff_minmax(d.ptr, d.n, &only, static_cast<float*>(nullptr));
  EXPECT_EQ(bits(only), bits(want.min));
  dbuff_minmax(d.ptr, d.n, static_cast<float*>(nullptr), &only);
  EXPECT_EQ(bits(only), bits(want.max));
  dbuff_minmax(d.ptr, d.n, static_cast<float*>(nullptr), static_cast<float*>(nullptr));
}

TEST(DbuffMinmax, NullOrEmptyBufferStoresZero) {
  RAVUZAV_REQUIRE_DEVICE();
  device_floats d(4, 1.0f);
  for (int n : {4, 0, -3}) {
    extremes got{9.0f, 9.0f};
    dbuff_minmax(n == 4 ? static_cast<float*>(nullptr) : d.ptr, n, &got.min, &got.max);
    EXPECT_EQ(got.min, 0.0f) << n;
    EXPECT_EQ(got.max, 0.0f) << n;
  }
  dbuff_minmax(d.ptr, 0, static_cast<float*>(nullptr), static_cast<float*>(nullptr));
}

TEST(DbuffSetall, WritesExactlyTheFirstNElements) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    int n;
    int nblocks;
    int nthreads;
  };
  const Case cases[] = {{37, 4, 32}, {100, 1, 1}, {99, 3, 7}, {1, 256, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N = " << c.n << " on " << c.nblocks << " x " << c.nthreads);
    device_floats d(100, -1.0f);
    const std::string out =
        test::capture_stdout([&] { dbuff_setall(d.ptr, c.n, 4.25f, c.nblocks, c.nthreads); });
    EXPECT_EQ(out, "");
    const std::vector<float> got = d.read();
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(got[i], i < c.n ? 4.25f : -1.0f) << "at " << i;
  }
}

TEST(DbuffSetall, ZeroBlocksPrintsTheLaunchErrorAndWritesNothing) {
  RAVUZAV_REQUIRE_DEVICE();
  device_floats d(10, -1.0f);
  const std::string out = test::capture_stdout([&] { dbuff_setall(d.ptr, 10, 1.0f, 0, 512); });
  EXPECT_EQ(out, std::string("kelcu::dbuff_setall error: ") +
                     cudaGetErrorString(cudaErrorInvalidConfiguration) + "\n");
  EXPECT_EQ(d.read(), std::vector<float>(10, -1.0f));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reported once, then cleared
}

// Every element type of the buffer routines, with values that make the order of additions show
// for the floating types and make the integer sums wrap.
template <class T>
class DbuffElements : public testing::Test {};
using dbuff_element_types = testing::Types<float, double, int, unsigned, long long>;
TYPED_TEST_SUITE(DbuffElements, dbuff_element_types);

template <class T>
std::vector<T> element_values(int n) {
  std::vector<T> v(n);
  int seed = 77;
  for (T& x : v) {
    const double u = static_cast<double>(dpr32_randf(&seed)) - 0.25;
    if constexpr (std::is_floating_point_v<T>) {
      x = static_cast<T>(u * std::ldexp(1.0, static_cast<int>(dpr32_randf(&seed) * 40.0f)));
    } else {
      // A third of the largest value or more: a few of them overflow any running sum.
      x = static_cast<T>(u * static_cast<double>(std::numeric_limits<T>::max()) * 1.3);
    }
  }
  return v;
}

// The documented order, each partial and the total wrapping as two's complement for integers.
template <class T, bool = std::is_integral_v<T>>
struct accumulator {
  using type = T;
};
template <class T>
struct accumulator<T, true> {
  using type = std::make_unsigned_t<T>;
};

template <class T>
T strided_sum_of(const std::vector<T>& v, int P) {
  using Acc = typename accumulator<T>::type;
  Acc total = 0;
  for (int j = 0; j < P; ++j) {
    Acc partial = 0;
    for (std::size_t i = j; i < v.size(); i += P)
      partial = partial + static_cast<Acc>(v[i]);
    total = total + partial;
  }
  return static_cast<T>(total);
}

template <class T>
struct device_elements {
  T* ptr = nullptr;
  int n;
  explicit device_elements(const std::vector<T>& host) : n(static_cast<int>(host.size())) {
    cudaMalloc(reinterpret_cast<void**>(&ptr), host.size() * sizeof(T));
    cudaMemcpy(ptr, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  }
  ~device_elements() { cudaFree(ptr); }
  std::vector<T> read() const {
    std::vector<T> host(n);
    cudaMemcpy(host.data(), ptr, host.size() * sizeof(T), cudaMemcpyDeviceToHost);
    return host;
  }
};

// Both evaluations of the CPU runtime's kernels where it has them; the device's otherwise.
template <class F>
void for_each_evaluation(F f) {
#if defined(RAVUZAV_BACKEND_HOST)
  for (bool rows : {true, false}) {
    SCOPED_TRACE(rows ? "row-wise" : "per thread");
    hostrt::set_rowwise(rows);
    f();
  }
  hostrt::set_rowwise(true);
#else
  f();
#endif
}

TYPED_TEST(DbuffElements, SumAddsInTheDocumentedOrderAndIntegersWrap) {
  using T = TypeParam;
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    int n, threads;  // the threads the reduction's grid has for n
  };
  const Case cases[] = {{1, 1}, {100, 1}, {101, 30}, {5000, 220}, {300007, 1730}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N = " << c.n);
    const std::vector<T> v = element_values<T>(c.n);
    const T want = strided_sum_of(v, c.threads);
    device_elements<T> d(v);
    for_each_evaluation([&] {
      const T got = dbuff_sum(d.ptr, c.n);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof(T)), 0) << got << " vs " << want;
    });
  }
  if constexpr (std::is_integral_v<T>) {
    // One thread adds both: the largest value plus one wraps to the smallest.
    device_elements<T> d(std::vector<T>{std::numeric_limits<T>::max(), T(1)});
    EXPECT_EQ(dbuff_sum(d.ptr, 2), std::numeric_limits<T>::min());
  }
}

TYPED_TEST(DbuffElements, MinmaxFillsWhicheverOutputsAreGiven) {
  using T = TypeParam;
  RAVUZAV_REQUIRE_DEVICE();
  for (int n : {1, 26, 5000, 100003}) {
    SCOPED_TRACE(testing::Message() << "N = " << n);
    const std::vector<T> v = element_values<T>(n);
    const T want_lo = *std::min_element(v.begin(), v.end());
    const T want_hi = *std::max_element(v.begin(), v.end());
    device_elements<T> d(v);
    for_each_evaluation([&] {
      T lo = T(7), hi = T(7);
      dbuff_minmax(d.ptr, n, &lo, &hi);
      EXPECT_EQ(lo, want_lo);
      EXPECT_EQ(hi, want_hi);
      lo = hi = T(7);
      dbuff_minmax(d.ptr, n, nullptr, &hi);
      EXPECT_EQ(hi, want_hi);
      dbuff_minmax(d.ptr, n, &lo, nullptr);
      EXPECT_EQ(lo, want_lo);
      dbuff_minmax(d.ptr, n, nullptr, nullptr);
    });
  }
  T lo = T(7), hi = T(7);
  dbuff_minmax<T>(nullptr, 5, &lo, &hi);
  EXPECT_EQ(lo, T(0));
  EXPECT_EQ(hi, T(0));
}

// Every worker count the runtime may split a kernel's rows over, and the per-thread evaluation
// as well; the device's own evaluation elsewhere.
template <class F>
void for_each_split(F f) {
#if defined(RAVUZAV_BACKEND_HOST)
  for (int workers : {1, 2, 3, 7, 15}) {
    hostrt::set_worker_count(workers);
    SCOPED_TRACE(testing::Message() << workers << " workers");
    for_each_evaluation(f);
  }
  hostrt::set_worker_count(0);
#else
  f();
#endif
}

TYPED_TEST(DbuffElements, SetallWritesExactlyTheFirstNElements) {
  using T = TypeParam;
  RAVUZAV_REQUIRE_DEVICE();
  const std::vector<T> v = element_values<T>(1100);
  device_elements<T> d(v);
  for_each_split([&] {
    // Fresh for each split, so an element one split leaves unwritten shows.
    cudaMemcpy(d.ptr, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
    // The buffer alone names T, so a plain int literal is the value for every type. 111
    // threads are enough for the runtime to spread them over its workers.
    dbuff_setall(d.ptr, 1000, 5, 3, 37);
    std::vector<T> want = v;
    std::fill(want.begin(), want.begin() + 1000, T(5));
    EXPECT_EQ(d.read(), want);
  });
}

// Partial extremes in the documented order: thread j's first element, then strict comparisons.
void strip_extremes(const std::vector<float>& v, int P, std::vector<float>& maxima,
                    std::vector<float>& minima) {
  for (int j = 0; j < P && j < static_cast<int>(v.size()); ++j) {
    maxima[j] = minima[j] = v[j];
    for (std::size_t i = j + P; i < v.size(); i += P) {
      if (v[i] > maxima[j]) maxima[j] = v[i];
      if (v[i] < minima[j]) minima[j] = v[i];
    }
  }
}

// Inputs where the order of comparisons shows: signed zeros that tie, NaNs at a thread's first
// element, at the first row of any stretch of rows and filling whole rows, and infinities that
// equal any starting value a stretch could be given.
std::vector<float> adversarial(const char* kind, int n, int P) {
  std::vector<float> v(n);
  int seed = 99;
  const float nan = fnan, inf = std::numeric_limits<float>::infinity();
  const float pool[] = {0.0f, -0.0f, nan, inf, -inf, 1.0f, -1.0f};
  for (int i = 0; i < n; ++i) {
    const float u = dpr32_randf(&seed);
    const int row = i / P;
    if (std::strcmp(kind, "signed zeros") == 0) {
      v[i] = u < 0.5f ? 0.0f : -0.0f;
    } else if (std::strcmp(kind, "zeros and NaNs") == 0) {
      v[i] = u < 0.3f ? nan : (u < 0.65f ? 0.0f : -0.0f);
    } else if (std::strcmp(kind, "NaN rows") == 0) {
      v[i] = row % 3 == 0 || row % 7 == 1 ? nan : (u - 0.5f) * 8.0f;
    } else if (std::strcmp(kind, "infinities") == 0) {
      v[i] = pool[static_cast<int>(u * 7.0f) % 7];
    } else {
      v[i] = static_cast<float>(static_cast<int>(u * 5.0f) - 2);  // few values, many ties
    }
  }
  return v;
}

TEST(DbuffMinmax, PartialsInStretchesOfRowsAreThePerThreadOnes) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    int n, nblocks, nthreads;
  };
  // The library's grid for 100,000 (a short last row), fewer rows than workers, one row.
  const Case cases[] = {{100000, 25, 63}, {30, 25, 1}, {1600, 25, 8}, {50, 25, 2}, {7, 1, 64}};
  for (const char* kind : {"signed zeros", "zeros and NaNs", "NaN rows", "infinities", "ties"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << kind << ", N = " << c.n << " on " << c.nblocks << " x " << c.nthreads);
      const int P = c.nblocks * c.nthreads;
      const std::vector<float> v = adversarial(kind, c.n, P);
      std::vector<float> want_max(P, 5.0f), want_min(P, 5.0f);
      strip_extremes(v, P, want_max, want_min);
      device_floats d(v), dmax(P, 5.0f), dmin(P, 5.0f);
      for_each_split([&] {
        dmax.write(std::vector<float>(P, 5.0f));
        dmin.write(std::vector<float>(P, 5.0f));
        launch(dbuff_minmax_kf<float>, c.nblocks, c.nthreads, static_cast<const float*>(d.ptr), c.n,
               dmax.ptr, dmin.ptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<float> got_max = dmax.read(), got_min = dmin.read();
        for (int j = 0; j < P; ++j) {
          ASSERT_EQ(bits(got_max[j]), bits(want_max[j])) << "maximum of thread " << j;
          ASSERT_EQ(bits(got_min[j]), bits(want_min[j])) << "minimum of thread " << j;
        }
      });
    }
  }
}

TYPED_TEST(DbuffElements, PartialSumsInStretchesOfRowsAreThePerThreadOnes) {
  using T = TypeParam;
  RAVUZAV_REQUIRE_DEVICE();
  using Acc = typename accumulator<T>::type;
  struct Case {
    int n, nblocks, nthreads;
  };
  const Case cases[] = {{300007, 10, 173}, {40, 10, 8}, {5, 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N = " << c.n << " on " << c.nblocks << " x " << c.nthreads);
    const int P = c.nblocks * c.nthreads;
    const std::vector<T> v = element_values<T>(c.n);
    std::vector<T> want(P);
    for (int j = 0; j < P; ++j) {
      Acc partial = 0;
      for (std::size_t i = j; i < v.size(); i += P)
        partial = partial + static_cast<Acc>(v[i]);
      want[j] = static_cast<T>(partial);  // threads past the buffer write 0
    }
    device_elements<T> d(v), partial(std::vector<T>(P, T(3)));
    for_each_split([&] {
      launch(dbuff_sum_kf<T>, c.nblocks, c.nthreads, static_cast<const T*>(d.ptr), c.n,
             partial.ptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const std::vector<T> got = partial.read();
      for (int j = 0; j < P; ++j) {
        if constexpr (std::is_floating_point_v<T>) {
          ASSERT_EQ(bits(got[j]), bits(want[j])) << "thread " << j;
        } else {
          ASSERT_EQ(got[j], want[j]) << "thread " << j;
        }
      }
    });
  }
}

// The seed table as the fills document it, from the caller's seed (1 for none).
std::vector<int> seed_table(int seed, int P) {
  std::vector<int> table(P);
  int s = seed;
  for (int j = 0; j < P; ++j) {
    s = static_cast<int>(static_cast<unsigned>(s) + static_cast<unsigned>(j) + 1u);
    dpr32_nextseed(&s);
    table[j] = s;
  }
  return table;
}

// Element j + k P receives draw k + 1 of thread j's stream.
template <class Draw>
std::vector<float> strided_fill(const std::vector<int>& table, int n, Draw draw) {
  std::vector<float> v(n);
  const int P = static_cast<int>(table.size());
  for (int j = 0; j < P && j < n; ++j) {
    int s = table[j];
    for (long long i = j; i < n; i += P)
      v[i] = draw(&s);
  }
  return v;
}

float uniform(int* s) {
  return dpr32_randf(s);
}
float normal(int* s) {
  return dpr32_randnf(s);
}

// The normal draws of the fill, checked against the host's; the seed before each draw gives
// the allowed difference.
void expect_normal_fill(const std::vector<float>& got, const std::vector<int>& table) {
  const int P = static_cast<int>(table.size());
  for (int j = 0; j < P && j < static_cast<int>(got.size()); ++j) {
    int s = table[j];
    for (std::size_t i = j; i < got.size(); i += P) {
      const float tolerance = test::normal_draw_tolerance(s);
      const float want = dpr32_randnf(&s);
      if (tolerance == 0.0f) {
        ASSERT_EQ(bits(got[i]), bits(want)) << "element " << i;
      } else {
        ASSERT_NEAR(got[i], want, tolerance) << "element " << i;
      }
    }
  }
}

TEST(DbuffRand, SeedTableStepsFromTheCallerSeed) {
  const std::vector<int> table = seed_table(15, 3);
  int s = 16;
  dpr32_nextseed(&s);
  EXPECT_EQ(table[0], s);
  s = table[0] + 2;
  dpr32_nextseed(&s);
  EXPECT_EQ(table[1], s);
  s = table[1] + 3;
  dpr32_nextseed(&s);
  EXPECT_EQ(table[2], s);
}

// The table is built in pieces on the workers: every entry must still be the serial one, at
// the piece boundaries, at the size where the pieces start, and for a last piece cut short.
TEST(DbuffRand, SeedTableInPiecesIsTheSerialOne) {
  const int seeds[] = {15, 1, 0, -7, 2147483647, -2147483647 - 1};
  const int sizes[] = {0, 1, 3, 16383, 16384, 16385, 1024 * 19 + 1, 1024 * 23, 131072, 250001};
  for (int seed : seeds)
    for (int P : sizes) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", P = " << P);
      const std::vector<int> want = seed_table(seed, P);
      std::vector<int> got(P + 1, -1);
      const int last = detail::dpr32_seed_table(seed, got.data(), P);
      EXPECT_EQ(last, P == 0 ? seed : want.back());
      EXPECT_EQ(got.back(), -1);  // nothing past the table
      got.pop_back();
      ASSERT_EQ(got, want);
    }
}

TEST(DbuffRand, FillsEachElementFromItsThreadsStream) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    int seed;
    int n;
    int nblocks;
    int nthreads;
  };
  const Case cases[] = {
      {15, 1000, 4, 64},  // several elements per thread
      {15, 100, 4, 64},   // fewer elements than threads: the seed still moves P steps
      {-7, 5000, 3, 5},  {2147483647, 1, 1, 1}, {0, 70000, 256, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", N = " << c.n << " on " << c.nblocks
                                    << " x " << c.nthreads);
    const std::vector<int> table = seed_table(c.seed, c.nblocks * c.nthreads);
    device_floats d(c.n + 16, -1.0f);

    int seed = c.seed;
    dbuff_rand_dpr32(d.ptr, c.n, &seed, c.nblocks, c.nthreads);
    EXPECT_EQ(seed, table.back());
    std::vector<float> got = d.read();
    EXPECT_EQ(std::vector<float>(got.begin() + c.n, got.end()), std::vector<float>(16, -1.0f));
    got.resize(c.n);
    const std::vector<float> want = strided_fill(table, c.n, uniform);
    for (int i = 0; i < c.n; ++i)
      ASSERT_EQ(bits(got[i]), bits(want[i])) << "element " << i;

    seed = c.seed;
    dbuff_rand_dpr32n(d.ptr, c.n, &seed, c.nblocks, c.nthreads);
    EXPECT_EQ(seed, table.back());
    got = d.read();
    got.resize(c.n);
    expect_normal_fill(got, table);
  }
}

// Buffers past the size where the stores stream by the caches, starting off a 16-byte boundary
// and ending inside a line, so the plain head and tail stores and the streamed middle all show.
TEST(DbuffRand, LargeFillsAndSetallStoreWhatSmallOnesDo) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 9000001;  // 36 MB of floats
  constexpr int offset = 1;
  const std::vector<int> table = seed_table(15, 256 * 512);
  const std::vector<float> want = strided_fill(table, n, uniform);
  device_floats d(n + offset + 1, -1.0f);
  for_each_evaluation([&] {
    d.write(std::vector<float>(n + offset + 1, -1.0f));
    int seed = 15;
    dbuff_rand_dpr32(d.ptr + offset, n, &seed, 256, 512);
    const std::vector<float> got = d.read();
    EXPECT_EQ(got.front(), -1.0f);
    EXPECT_EQ(got.back(), -1.0f);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(bits(got[i + offset]), bits(want[i])) << "element " << i;
    dbuff_setall(d.ptr + offset, n, -0.0f, 7, 96);
    const std::vector<float> set = d.read();
    EXPECT_EQ(set.front(), -1.0f);
    EXPECT_EQ(set.back(), -1.0f);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(bits(set[i + offset]), bits(-0.0f)) << "element " << i;
  });
}

TEST(DbuffRand, NormalFillIsTheCosineHalf) {
  RAVUZAV_REQUIRE_DEVICE();
  const int n = 4096;
  const std::vector<int> table = seed_table(15, 256);
  device_floats d(n, 0.0f);
  int seed = 15;
  dbuff_rand_dpr32n(d.ptr, n, &seed, 8, 32);
  const std::vector<float> got = d.read();
  // The sine partner has the same distribution; only the values tell the halves apart.
  const std::vector<float> sine = strided_fill(table, n, [](int* s) {
    const float u1 = dpr32_randf(s);
    const float u2 = dpr32_randf(s);
    return sinf(u2 * 6.2831855f) * sqrtf(logf(u1) * -2.0f);
  });
  int far_apart = 0;
  for (int i = 0; i < n; ++i)
    far_apart += std::fabs(got[i] - sine[i]) > 1e-3f;
  EXPECT_GT(far_apart, n / 2);
  expect_normal_fill(got, table);
}

TEST(DbuffRand, NullSeedActsAsOneAndIsNotWritten) {
  RAVUZAV_REQUIRE_DEVICE();
  device_floats a(3000, 0.0f), b(3000, 0.0f);
  int one = 1;
  dbuff_rand_dpr32(a.ptr, a.n, nullptr, 5, 64);
  dbuff_rand_dpr32(b.ptr, b.n, &one, 5, 64);
  EXPECT_EQ(a.read(), b.read());
  one = 1;
  dbuff_rand_dpr32n(a.ptr, a.n, nullptr, 5, 64);
  dbuff_rand_dpr32n(b.ptr, b.n, &one, 5, 64);
  EXPECT_EQ(a.read(), b.read());
}

TEST(DbuffRand, SameSeedRepeatsAndTheAdvancedSeedMovesOn) {
  RAVUZAV_REQUIRE_DEVICE();
  device_floats d(5000, 0.0f);
  int seed = 99;
  dbuff_rand_dpr32(d.ptr, d.n, &seed, 16, 32);
  const std::vector<float> first = d.read();
  int again = 99;
  dbuff_rand_dpr32(d.ptr, d.n, &again, 16, 32);
  EXPECT_EQ(d.read(), first);
  dbuff_rand_dpr32(d.ptr, d.n, &seed, 16, 32);
  EXPECT_NE(d.read(), first);
}

TEST(DbuffRand, EmptyInputTouchesNothing) {
  RAVUZAV_REQUIRE_DEVICE();
  device_floats d(8, -1.0f);
  int seed = 15;
  long long seed64 = 15;
  const std::string out = test::capture_stdout([&] {
    dbuff_rand_dpr32(nullptr, 8, &seed, 2, 4);
    dbuff_rand_dpr32(d.ptr, 0, &seed, 2, 4);
    dbuff_rand_dpr32n(d.ptr, -1, &seed, 2, 4);
    dbuff_rand_dpr64(d.ptr, 8, &seed64, 2, 4);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(seed, 15);
  EXPECT_EQ(seed64, 15);
  EXPECT_EQ(d.read(), std::vector<float>(8, -1.0f));
}

TEST(DbuffRand, GridsWithoutACountFailBeforeAnyDeviceWork) {
  RAVUZAV_REQUIRE_DEVICE();
  const std::string too_many =
      "kelcu::dbuff_rand_dpr32 error: blocks times threads per block is negative or exceeds "
      "2147483647\n";
  struct Case {
    int nblocks;
    int nthreads;
  };
  const Case cases[] = {
      {-1, 512},
      {65536, 65536},  // 2^32 wraps to 0 in 32 bits
      {65536, 32768},  // 2^31
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nblocks << " x " << c.nthreads);
    device_floats d(8, -1.0f);
    for (auto fill : {dbuff_rand_dpr32, dbuff_rand_dpr32n}) {
      int seed = 15;
      const std::string out =
          test::capture_stdout([&] { fill(d.ptr, d.n, &seed, c.nblocks, c.nthreads); });
      EXPECT_EQ(out, too_many);
      EXPECT_EQ(seed, 15);
      EXPECT_EQ(d.read(), std::vector<float>(8, -1.0f));
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
  }
}

// The seed is stored before the launch, so a grid the runtime refuses still moves it past the
// whole table; the runtime's error line is the routine's.
TEST(DbuffRand, RefusedGridsDrawNothingButAdvanceTheSeed) {
  RAVUZAV_REQUIRE_DEVICE();
  const std::string bad_launch = std::string("kelcu::dbuff_rand_dpr32 error: ") +
                                 cudaGetErrorString(cudaErrorInvalidConfiguration) + "\n";
  struct Case {
    int nblocks;
    int nthreads;
  };
  const Case cases[] = {
      {0, 512},                                   // an empty table: the seed is stored unchanged
      {1, 2048}, {4, 4096}, {4, 1025}, {-4, -4},  // a positive product of two impossible counts
      {8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nblocks << " x " << c.nthreads);
    const std::vector<int> table = seed_table(15, c.nblocks * c.nthreads);
    const int advanced = table.empty() ? 15 : table.back();
    device_floats d(8, -1.0f);
    for (auto fill : {dbuff_rand_dpr32, dbuff_rand_dpr32n}) {
      int seed = 15;
      const std::string out =
          test::capture_stdout([&] { fill(d.ptr, d.n, &seed, c.nblocks, c.nthreads); });
      EXPECT_EQ(out, bad_launch);
      EXPECT_EQ(seed, advanced);
      EXPECT_EQ(d.read(), std::vector<float>(8, -1.0f));
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
  }
  // The documented figures for 1000 elements from seed 15.
  device_floats d(1000, -1.0f);
  int seed = 15;
  test::capture_stdout([&] { dbuff_rand_dpr32(d.ptr, d.n, &seed, 4, 4096); });
  EXPECT_EQ(seed, 136470543);
  seed = 15;
  test::capture_stdout([&] { dbuff_rand_dpr32n(d.ptr, d.n, &seed, 1, 2000); });
  EXPECT_EQ(seed, 324437703);
}

#if defined(RAVUZAV_BACKEND_HOST)

TEST(DbuffReductions, SizeTheirGridsFromTheCount) {
  struct Case {
    int n;
    long long sum_blocks, sum_threads;
    long long minmax_blocks, minmax_threads;
  };
  const Case cases[] = {
      {25, 1, 1, 1, 1},
      {26, 1, 1, 25, 1},
      {100, 1, 1, 25, 2},
      {101, 10, 3, 25, 2},
      {2500, 10, 15, 25, 10},
      {2499, 10, 15, 25, 9},
      {2621440, 10, 512, 25, 323},
      {25000000, 10, 512, 25, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N = " << c.n);
    device_floats d(c.n, 1.0f);
    dbuff_sum(d.ptr, c.n);
    EXPECT_EQ(hostrt::last_launch().nblocks, c.sum_blocks);
    EXPECT_EQ(hostrt::last_launch().nthreads, c.sum_threads);
    float lo = 0.0f, hi = 0.0f;
    dbuff_minmax(d.ptr, c.n, &lo, &hi);
    EXPECT_EQ(hostrt::last_launch().nblocks, c.minmax_blocks);
    EXPECT_EQ(hostrt::last_launch().nthreads, c.minmax_threads);
    EXPECT_EQ(lo, 1.0f);
    EXPECT_EQ(hi, 1.0f);
  }
}

TEST(DbuffOperations, LaunchNothingForEmptyInput) {
  device_floats d(4, 1.0f);
  int seed = 1;
  float lo, hi;
  const unsigned long long before = hostrt::launch_count();
  const unsigned long long mallocs = hostrt::malloc_count();
  for (int n : {0, -5}) {
    dbuff_sum(d.ptr, n);
    dbuff_minmax(d.ptr, n, &lo, &hi);
    dbuff_setall(d.ptr, n, 1.0f, 1, 1);
    dbuff_rand_dpr32(d.ptr, n, &seed, 1, 1);
    dbuff_rand_dpr32n(d.ptr, n, &seed, 1, 1);
  }
  dbuff_sum<float>(nullptr, 4);
  dbuff_minmax<float>(nullptr, 4, &lo, &hi);
  dbuff_setall<float>(nullptr, 4, 1.0f, 1, 1);
  dbuff_rand_dpr32(nullptr, 4, &seed, 1, 1);
  dbuff_rand_dpr32n(nullptr, 4, &seed, 1, 1);
  EXPECT_EQ(hostrt::launch_count(), before);
  EXPECT_EQ(hostrt::malloc_count(), mallocs);
}

TEST(DbuffRand, GridsWithoutACountLaunchAndAllocateNothing) {
  device_floats d(8, -1.0f);
  const unsigned long long before = hostrt::launch_count();
  const unsigned long long mallocs = hostrt::malloc_count();
  const unsigned long long copies = hostrt::memcpy_count();
  int seed = 3;
  test::capture_stdout([&] {
    dbuff_rand_dpr32(d.ptr, d.n, &seed, -1, 512);
    dbuff_rand_dpr32n(d.ptr, d.n, &seed, 65536, 32768);
  });
  EXPECT_EQ(hostrt::launch_count(), before);
  EXPECT_EQ(hostrt::malloc_count(), mallocs);
  EXPECT_EQ(hostrt::memcpy_count(), copies);
  EXPECT_EQ(seed, 3);
  // A grid the runtime refuses gets its table, copied to the device, before it is offered.
  test::capture_stdout([&] { dbuff_rand_dpr32(d.ptr, d.n, &seed, 4, 4096); });
  EXPECT_EQ(hostrt::launch_count(), before + 1);
  EXPECT_EQ(hostrt::last_launch().nthreads, 4096);
  EXPECT_EQ(hostrt::malloc_count(), mallocs + 1);
  EXPECT_EQ(hostrt::memcpy_count(), copies + 1);
  EXPECT_EQ(seed, seed_table(3, 4 * 4096).back());
}

// Every allocation and copy of every routine, failed in turn until none is left to fail: the
// routine says so, gives its empty result, and releases what it had (the test main checks the
// device side); the run after the last fault gives the full result without a line.
TEST(DbuffOperations, SurviveFailedAllocationsAndCopies) {
  using test::runtime_call;
  const std::vector<float> v = varied_values(5000);
  device_floats d(v);
  auto expect_line = [](const char* routine, runtime_call call, const std::string& out) {
    const cudaError_t code =
        call == runtime_call::malloc ? cudaErrorMemoryAllocation : cudaErrorInvalidValue;
    EXPECT_EQ(out, std::string("kelcu::") + routine + " error: " + cudaGetErrorString(code) + "\n");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  };
  struct Counts {
    int mallocs, memcpys;
  };
  auto fired_as = [](runtime_call call, const Counts& c) {
    return call == runtime_call::malloc ? c.mallocs : c.memcpys;
  };

  for (runtime_call call : {runtime_call::malloc, runtime_call::memcpy}) {
    SCOPED_TRACE(call == runtime_call::malloc ? "malloc" : "memcpy");
    std::string out;
    float sum = 1.0f;
    const int sums = test::fail_each_call(
        call, [] {}, [&] { out = test::capture_stdout([&] { sum = dbuff_sum(d.ptr, d.n); }); },
        [&](int n) {
          SCOPED_TRACE(n);
          expect_line("dbuff_sum", call, out);
          EXPECT_EQ(sum, 0.0f);
        });
    EXPECT_EQ(sums, fired_as(call, {1, 1}));
    EXPECT_EQ(out, "");
    EXPECT_EQ(bits(sum), bits(strided_sum(v, 10 * 22)));

    extremes got{1.0f, 1.0f};
    const int minmaxes = test::fail_each_call(
        call, [] {},
        [&] { out = test::capture_stdout([&] { dbuff_minmax(d.ptr, d.n, &got.min, &got.max); }); },
        [&](int n) {
          SCOPED_TRACE(n);
          expect_line("dbuff_minmax", call, out);
          EXPECT_EQ(got.min, 0.0f);
          EXPECT_EQ(got.max, 0.0f);
        });
    EXPECT_EQ(minmaxes, fired_as(call, {2, 2}));
    EXPECT_EQ(out, "");
    const extremes want = strided_minmax(v, 25 * 14);
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.max, want.max);

    for (auto fill : {dbuff_rand_dpr32, dbuff_rand_dpr32n}) {
      int seed = 15;
      unsigned long long launches = 0;
      const int fills = test::fail_each_call(
          call, [&] { seed = 15; },
          [&] {
            launches = hostrt::launch_count();
            out = test::capture_stdout([&] { fill(d.ptr, d.n, &seed, 16, 32); });
          },
          [&](int n) {
            SCOPED_TRACE(n);
            expect_line("dbuff_rand_dpr32", call, out);
            EXPECT_EQ(seed, 15);
            EXPECT_EQ(hostrt::launch_count(), launches);
            EXPECT_EQ(d.read(), v);
          });
      EXPECT_EQ(fills, fired_as(call, {1, 1}));
      EXPECT_EQ(out, "");
      EXPECT_EQ(seed, seed_table(15, 16 * 32).back());
      d.write(v);
    }

    // The fill makes no allocation or copy of its own.
    EXPECT_EQ(test::fail_each_call(
                  call, [] {}, [&] { dbuff_setall(d.ptr, d.n, 2.0f, 4, 32); }, [](int) {}),
              0);
    EXPECT_EQ(d.read(), std::vector<float>(v.size(), 2.0f));
    d.write(v);
  }
}

TEST(DbuffSum, ReportsABufferThatIsNotDeviceMemory) {
  std::vector<float> host(200, 1.0f);
  float sum = -7.0f, lo = 11.0f, hi = 13.0f;
  const std::string illegal = cudaGetErrorString(cudaErrorIllegalAddress);
  EXPECT_EQ(test::capture_stdout([&] { sum = dbuff_sum(host.data(), 200); }),
            "kelcu::dbuff_sum error: " + illegal + "\n");
  EXPECT_EQ(sum, 0.0f);
  EXPECT_EQ(test::capture_stdout([&] { dbuff_minmax(host.data(), 200, &lo, &hi); }),
            "kelcu::dbuff_minmax error: " + illegal + "\n");
  EXPECT_EQ(lo, 11.0f);
  EXPECT_EQ(hi, 13.0f);
}

// Counts that run past the allocation, from its start or from inside it: each routine reports
// the fault a GPU reports and touches nothing (the sanitizer builds see any stray access). The
// reductions answer as when a GPU's copy after the fault fails: a sum of 0, and the caller's
// minimum and maximum left as they were, never values read from unwritten partials.
TEST(DbuffOperations, CountsPastTheAllocationAreIllegalAddresses) {
  const std::string illegal = cudaGetErrorString(cudaErrorIllegalAddress);
  device_floats d(1000, -1.0f);
  struct Case {
    int offset, n;
  };
  const Case cases[] = {{0, 1001}, {0, 100000}, {999, 2}, {500, 501}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", N = " << c.n);
    float* const p = d.ptr + c.offset;
    int seed = 15;
    float sum = -7.0f, lo = 11.0f, hi = 13.0f;
    const struct {
      const char* routine;
      std::function<void()> call;
    } calls[] = {
        {"dbuff_sum", [&] { sum = dbuff_sum(p, c.n); }},
        {"dbuff_minmax", [&] { dbuff_minmax(p, c.n, &lo, &hi); }},
        {"dbuff_setall", [&] { dbuff_setall(p, c.n, 2.0f, 4, 64); }},
        {"dbuff_rand_dpr32", [&] { dbuff_rand_dpr32(p, c.n, &seed, 4, 64); }},
        {"dbuff_rand_dpr32", [&] { dbuff_rand_dpr32n(p, c.n, &seed, 4, 64); }},
    };
    for (const auto& call : calls) {
      EXPECT_EQ(test::capture_stdout(call.call),
                std::string("kelcu::") + call.routine + " error: " + illegal + "\n");
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the fault is told once";
    }
    EXPECT_EQ(sum, 0.0f);
    EXPECT_EQ(lo, 11.0f);
    EXPECT_EQ(hi, 13.0f);
    EXPECT_EQ(d.read(), std::vector<float>(1000, -1.0f));
    // The fills' seed moved before the launch that faulted, as on a GPU.
    const std::vector<int> table = seed_table(15, 256);
    EXPECT_EQ(seed, seed_table(table.back(), 256).back());
  }
  // Exactly the allocation is fine.
  dbuff_setall(d.ptr + 500, 500, 3.0f, 4, 64);
  EXPECT_EQ(dbuff_sum(d.ptr, 1000), 500 * -1.0f + 500 * 3.0f);
}

#endif  // RAVUZAV_BACKEND_HOST

struct moments {
  double mean;
  double variance;
};

moments moments_of(const std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v)
    sum += x;
  const double mean = sum / v.size();
  double squares = 0.0;
  for (float x : v)
    squares += (x - mean) * (x - mean);
  return {mean, squares / (v.size() - 1)};
}

constexpr int histogram_bins = 100;

double uniform_chi_square(const std::vector<float>& v) {
  std::vector<double> counts(histogram_bins, 0.0);
  for (float x : v) {
    const int bin = static_cast<int>(x * histogram_bins);
    counts[bin < histogram_bins ? bin : histogram_bins - 1] += 1.0;
  }
  const double expected = static_cast<double>(v.size()) / histogram_bins;
  double chi2 = 0.0;
  for (double c : counts)
    chi2 += (c - expected) * (c - expected) / expected;
  return chi2;
}

// Six standard deviations of each statistic for n independent draws: a sound generator fails
// one of them with a chance of about 1e-9 per check, whatever its seed.
bool uniform_passes(const std::vector<float>& v) {
  const double n = static_cast<double>(v.size());
  const moments m = moments_of(v);
  // Var(U) = 1/12; the variance of a sample variance is (mu4 - sigma^4) / n = (1/80 - 1/144) / n.
  const double df = histogram_bins - 1;
  return std::fabs(m.mean - 0.5) < 6.0 * std::sqrt(1.0 / 12.0 / n) &&
         std::fabs(m.variance - 1.0 / 12.0) < 6.0 * std::sqrt((1.0 / 80.0 - 1.0 / 144.0) / n) &&
         uniform_chi_square(v) < df + 6.0 * std::sqrt(2.0 * df);
}

bool normal_passes(const std::vector<float>& v) {
  const double n = static_cast<double>(v.size());
  const moments m = moments_of(v);
  // For N(0, 1) the sample variance has variance 2 / n.
  return std::fabs(m.mean) < 6.0 / std::sqrt(n) &&
         std::fabs(m.variance - 1.0) < 6.0 * std::sqrt(2.0 / n);
}

TEST(DbuffRand, DrawsLookUniformAndNormal) {
  RAVUZAV_REQUIRE_DEVICE();
  const int n = 1 << 22;
  device_floats d(n, 0.0f);
  for (int seed : {15, 0, -123456789, 2147483647}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    int s = seed;
    dbuff_rand_dpr32(d.ptr, n, &s, 256, 512);
    EXPECT_TRUE(uniform_passes(d.read()));
    dbuff_rand_dpr32n(d.ptr, n, &s, 256, 512);
    EXPECT_TRUE(normal_passes(d.read()));
  }
}

// The same statistics reject fills that went wrong in ways the exact tests also catch.
TEST(DbuffRand, StatisticsRejectBrokenFills) {
  const int n = 1 << 22;
  const std::vector<int> table = seed_table(15, 256 * 512);
  ASSERT_TRUE(uniform_passes(strided_fill(table, n, uniform)));
  ASSERT_TRUE(normal_passes(strided_fill(table, n, normal)));

  // One seed for every thread: the buffer repeats a few dozen values.
  const std::vector<int> same(table.size(), table[0]);
  EXPECT_FALSE(uniform_passes(strided_fill(same, n, uniform)));

  // Multiplier 25136, one below the true one: being even, it drives every stream into the
  // fixed point of the step within a few draws.
  auto wrong_step = [](int* s) {
    *s = static_cast<int>((static_cast<unsigned>(*s) * 25136u + 1u) & 0x1FFFFFFFu);
    return static_cast<float>(*s) * 0x1p-29f;
  };
  EXPECT_FALSE(uniform_passes(strided_fill(table, n, wrong_step)));
  EXPECT_FALSE(normal_passes(strided_fill(table, n, [&](int* s) {
    const float u1 = wrong_step(s);
    const float u2 = wrong_step(s);
    return cosf(u2 * 6.2831855f) * sqrtf(logf(u1) * -2.0f);
  })));
}

// Runs a test body in a fresh working directory and removes it afterwards.
class ScratchDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ravuzav_dops_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_, previous_;
};

// prefix, then a "%1.3f" number of milliseconds.
bool is_time_line(const std::string& line, const std::string& prefix) {
  const std::string suffix = " msec";
  if (line.size() < prefix.size() + 5 + suffix.size() || line.rfind(prefix, 0) != 0 ||
      line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string number =
      line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  const std::size_t point = number.find('.');
  if (point == 0 || point == std::string::npos || number.size() - point != 4) return false;
  for (std::size_t i = 0; i < number.size(); ++i)
    if (i != point && !std::isdigit(static_cast<unsigned char>(number[i]))) return false;
  return true;
}

TEST_F(ScratchDirectory, RandomFillSelfTestWithoutItsFolderWritesNothing) {
  const std::string out = test::capture_stdout(test_dbuff_rand_dpr32);
  EXPECT_EQ(out,
            "Tests of dbuff_rand_dpr32...\n"
            "Error: Could not open ./test_scripts/test_dbuff_rand_dpr32.bin for writing.\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(ScratchDirectory, RandomFillSelfTestWritesBothFills) {
  RAVUZAV_REQUIRE_DEVICE();
  std::filesystem::create_directory("test_scripts");
  const std::vector<std::string> out = test::lines(test::capture_stdout(test_dbuff_rand_dpr32));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "Tests of dbuff_rand_dpr32...");
  EXPECT_TRUE(is_time_line(out[1], "dbuff_rand_dpr32 exec time: ")) << out[1];
  EXPECT_TRUE(is_time_line(out[2], "copy (5000,5000) to host time: ")) << out[2];
  EXPECT_TRUE(is_time_line(out[3], "dbuff_rand_dpr32n exec time: ")) << out[3];
  EXPECT_TRUE(is_time_line(out[4], "copy (5000,5000) to host time: ")) << out[4];

  const char* const path = "test_scripts/test_dbuff_rand_dpr32.bin";
  const long long count = 25000000;
  ASSERT_EQ(std::filesystem::file_size(path), 2u * (4 + 8 + 4 * count));
  std::FILE* fp = std::fopen(path, "rb");
  ASSERT_NE(fp, nullptr);
  const int P = 256 * 512;
  const std::vector<int> uniform_table = seed_table(15, P);
  const std::vector<int> normal_table = seed_table(uniform_table.back(), P);
  std::vector<float> values(count);
  for (int record = 0; record < 2; ++record) {
    SCOPED_TRACE(record == 0 ? "uniform record" : "normal record");
    int header[3] = {};
    ASSERT_EQ(std::fread(header, sizeof(int), 3, fp), 3u);
    EXPECT_EQ(header[0], 2);
    EXPECT_EQ(header[1], 5000);
    EXPECT_EQ(header[2], 5000);
    ASSERT_EQ(std::fread(values.data(), sizeof(float), count, fp), static_cast<std::size_t>(count));
    if (record == 0) {
      const std::vector<float> want = strided_fill(uniform_table, count, uniform);
      for (long long i = 0; i < count; ++i)
        ASSERT_EQ(bits(values[i]), bits(want[i])) << i;
    } else {
      expect_normal_fill(values, normal_table);
    }
  }
  std::fclose(fp);
}

#if defined(RAVUZAV_BACKEND_HOST)
// The self-test checks none of its calls, so each failure shows only as a fill's error line;
// the file still gets both records and every device block is released.
TEST_F(ScratchDirectory, RandomFillSelfTestSurvivesEachFailedCallInTurn) {
  using test::runtime_call;
  std::filesystem::create_directory("test_scripts");
  const char* const path = "test_scripts/test_dbuff_rand_dpr32.bin";
  for (runtime_call call : {runtime_call::malloc, runtime_call::memcpy}) {
    SCOPED_TRACE(call == runtime_call::malloc ? "malloc" : "memcpy");
    std::vector<std::string> out;
    const int fired = test::fail_each_call(
        call, [] {},
        [&] {
          out = test::lines(test::capture_stdout(test_dbuff_rand_dpr32));
          cudaGetLastError();  // a failed last copy stays pending after the self-test
        },
        [&](int n) {
          SCOPED_TRACE(n);
          // Where a fill's line appears (1: the first fill, 3: the second, 0: none). The
          // device buffer and the copies back are not checked, but a failed first copy is
          // still the pending error when the second fill checks.
          const int malloc_lines[] = {0, 1, 3}, memcpy_lines[] = {1, 3, 3, 0};
          const int at = (call == runtime_call::malloc ? malloc_lines : memcpy_lines)[n - 1];
          ASSERT_EQ(out.size(), at > 0 ? 6u : 5u);
          if (at > 0) {
            const std::string code = cudaGetErrorString(
                call == runtime_call::malloc ? cudaErrorMemoryAllocation : cudaErrorInvalidValue);
            EXPECT_EQ(out[at], "kelcu::dbuff_rand_dpr32 error: " + code);
          }
          EXPECT_EQ(std::filesystem::file_size(path), 2u * (4 + 8 + 4 * 25000000ull));
          EXPECT_EQ(hostrt::live_allocations(), 0u);
        });
    EXPECT_EQ(fired, call == runtime_call::malloc ? 3 : 4);
    EXPECT_EQ(out.size(), 5u);
  }
}
#endif

struct written {
  int status;
  std::string output;
  std::vector<int> words;  // the stream's bytes as 4-byte values
};

written write_record(const std::vector<int>& dims, const std::vector<float>& elements,
                     int records = 1) {
  cuarray<int> shape;
  shape.resize(static_cast<int>(dims.size()));
  for (std::size_t i = 0; i < dims.size(); ++i)
    shape.data[i] = dims[i];
  cuarray<float> values;
  values.resize(static_cast<int>(elements.size()));
  for (std::size_t i = 0; i < elements.size(); ++i)
    values.data[i] = elements[i];

  written w{0, {}, {}};
  std::FILE* fp = std::tmpfile();
  if (fp == nullptr) {
    ADD_FAILURE() << "cannot create a temporary file";
    return w;
  }
  w.output = test::capture_stdout([&] {
    for (int r = 0; r < records; ++r)
      w.status = fwrite_ndarray(fp, &shape, &values);
  });
  const long bytes = std::ftell(fp);
  EXPECT_EQ(bytes % 4, 0);
  w.words.resize(bytes / 4);
  std::rewind(fp);
  EXPECT_EQ(std::fread(w.words.data(), 4, w.words.size(), fp), w.words.size());
  std::fclose(fp);
  return w;
}

int word(float x) {
  return static_cast<int>(bits(x));
}

TEST(FwriteNdarray, WritesTheShapeThenTheElements) {
  struct Case {
    std::vector<int> dims;
    std::vector<float> elements;
    int status;
    const char* output;
    std::vector<int> words;
  };
  const Case cases[] = {
      {{2, 3},
       {1, 2, 3, 4, 5, 6},
       fwrite_ndarray_ok,
       "",
       {2, 2, 3, word(1), word(2), word(3), word(4), word(5), word(6)}},
      {{2, 3},
       {1, 2, 3, 4, 5},
       fwrite_ndarray_size_mismatch,
       "fwrite_ndarray: buffer is size 5, while shape is size 6\n",
       {}},
      {{4, 0, 7}, {}, fwrite_ndarray_ok, "", {3, 4, 0, 7}},
      {{4, 0, 7},
       {1.5f},
       fwrite_ndarray_size_mismatch,
       "fwrite_ndarray: buffer is size 1, while shape is size 0\n",
       {}},
      {{-2, 3}, {}, fwrite_ndarray_ok, "", {2, -2, 3}},
      {{}, {9.0f}, fwrite_ndarray_ok, "", {0}},
      {{},
       {},
       fwrite_ndarray_size_mismatch,
       "fwrite_ndarray: buffer is size 0, while shape is size 1\n",
       {}},
      {{},
       {1, 2},
       fwrite_ndarray_size_mismatch,
       "fwrite_ndarray: buffer is size 2, while shape is size 1\n",
       {}},
      // 2^64 elements would wrap to 0 in 64 bits; the size saturates instead.
      {{65536, 65536, 65536, 65536},
       {},
       fwrite_ndarray_size_mismatch,
       "fwrite_ndarray: buffer is size 0, while shape is size 9223372036854775807\n",
       {}},
      {{65536, 65536, 65536, 65536, 0},
       {},
       fwrite_ndarray_ok,
       "",
       {5, 65536, 65536, 65536, 65536, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.dims.size() << " dimensions, " << c.elements.size() << " elements");
    const written w = write_record(c.dims, c.elements);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.output, c.output);
    EXPECT_EQ(w.words, c.words);
  }
}

TEST(FwriteNdarray, RecordsFollowEachOther) {
  const written w = write_record({1, 2}, {0.25f, -3.0f}, 2);
  EXPECT_EQ(w.status, fwrite_ndarray_ok);
  const std::vector<int> one = {2, 1, 2, word(0.25f), word(-3.0f)};
  std::vector<int> two = one;
  two.insert(two.end(), one.begin(), one.end());
  EXPECT_EQ(w.words, two);
}

TEST(FwriteNdarray, NullStreamAndFailedWritesAreReported) {
  cuarray<int> shape;
  shape.resize(1);
  shape.data[0] = 3;
  cuarray<float> values;
  values.resize(3);
  int status = 0;
  EXPECT_EQ(test::capture_stdout([&] { status = fwrite_ndarray(nullptr, &shape, &values); }),
            "fwrite_ndarray: fp=NULL\n");
  EXPECT_EQ(status, fwrite_ndarray_null_stream);

  // A full device takes nothing; a small memory stream takes the count and then runs out.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(fwrite_ndarray(full, &shape, &values), fwrite_ndarray_write_failed);
  std::fclose(full);

  char room[6];
  std::FILE* small = fmemopen(room, sizeof room, "w");
  ASSERT_NE(small, nullptr);
  std::setvbuf(small, nullptr, _IONBF, 0);
  EXPECT_EQ(fwrite_ndarray(small, &shape, &values), fwrite_ndarray_write_failed);
  std::fclose(small);
}

// A stream holding exactly the given 4-byte words.
std::FILE* stream_of(const std::vector<int>& words) {
  std::FILE* fp = std::tmpfile();
  if (fp == nullptr) return nullptr;
  std::fwrite(words.data(), 4, words.size(), fp);
  std::rewind(fp);
  return fp;
}

std::vector<int> shape_of(const cuarray<int>& a) {
  return a.data == nullptr ? std::vector<int>{} : std::vector<int>(a.data, a.data + a.length);
}

std::vector<float> elements_of(const cuarray<float>& a) {
  return a.data == nullptr ? std::vector<float>{} : std::vector<float>(a.data, a.data + a.length);
}

TEST(FreadNdarray, ReadsBackWhatTheWriterWrote) {
  struct Case {
    std::vector<int> dims;
    std::vector<float> elements;
    std::vector<float> read;  // what a record keeps of the elements
  };
  const Case cases[] = {
      {{2, 3}, {1, -2, 3.5f, 4, 1e-30f, 6}, {1, -2, 3.5f, 4, 1e-30f, 6}},
      {{4, 0, 7}, {}, {}},
      {{-2, 3}, {}, {}},
      {{5}, {0.5f, -0.0f, 1e30f, -7, 2}, {0.5f, -0.0f, 1e30f, -7, 2}},
      // Without dimensions the one element is not stored in the file.
      {{}, {9.0f}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dims.size() << " dimensions");
    const written w = write_record(c.dims, c.elements, 2);
    ASSERT_EQ(w.status, fwrite_ndarray_ok);
    std::FILE* fp = stream_of(w.words);
    ASSERT_NE(fp, nullptr);
    for (int r = 0; r < 2; ++r) {
      cuarray<int> shape;
      cuarray<float> values;
      EXPECT_EQ(fread_ndarray(fp, &shape, &values), fread_ndarray_ok);
      EXPECT_EQ(shape_of(shape), c.dims);
      const std::vector<float> got = elements_of(values);
      ASSERT_EQ(got.size(), c.read.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(bits(got[i]), bits(c.read[i]));
    }
    cuarray<int> shape;
    cuarray<float> values;
    EXPECT_EQ(fread_ndarray(fp, &shape, &values), fread_ndarray_end_of_file);
    std::fclose(fp);
  }
}

TEST(FreadNdarray, MalformedRecordsGiveTheirStatusAndEmptyRecords) {
  struct Case {
    const char* what;
    std::vector<int> words;
    std::size_t cut;  // bytes dropped from the end
    int status;
  };
  const Case cases[] = {
      {"count cut short", {2}, 2, fread_ndarray_truncated},
      {"dimensions cut short", {3, 4, 5}, 0, fread_ndarray_truncated},
      {"elements cut short", {2, 2, 2, 1, 2, 3}, 0, fread_ndarray_truncated},
      {"last element cut short", {1, 2, 1, 2}, 1, fread_ndarray_truncated},
      {"negative count", {-1, 5}, 0, fread_ndarray_negative_dimensions},
      // A record that claims two billion dimensions is refused after reading what is there.
      {"huge count", {2000000000, 1, 2}, 0, fread_ndarray_truncated},
      {"more elements than a record holds", {2, 65536, 65536}, 0, fread_ndarray_too_large},
  };
  for (const Case& c : cases) {
    std::FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    std::fwrite(c.words.data(), 1, c.words.size() * 4 - c.cut, fp);
    std::rewind(fp);
    cuarray<int> shape;
    shape.resize(3);
    cuarray<float> values;
    values.resize(3);
    EXPECT_EQ(fread_ndarray(fp, &shape, &values), c.status) << c.what;
    EXPECT_EQ(shape.length, 0) << c.what;
    EXPECT_EQ(shape.data, nullptr) << c.what;
    EXPECT_EQ(values.length, 0) << c.what;
    std::fclose(fp);
  }
  cuarray<int> shape;
  cuarray<float> values;
  EXPECT_EQ(fread_ndarray(nullptr, &shape, &values), fread_ndarray_null_stream);
}

// A missing record is refused before the stream is touched; a record that is there is emptied
// by the reader as on any other refusal.
TEST(NdarrayNullRecords, AreRefusedWithoutTouchingTheStream) {
  struct Case {
    const char* what;
    bool shape, elements;  // which records exist
    const char* output;    // what the writer prints
  };
  const Case cases[] = {
      {"no shape", false, true, "fwrite_ndarray: shape=NULL\n"},
      {"no elements", true, false, "fwrite_ndarray: elements=NULL\n"},
      {"neither", false, false, "fwrite_ndarray: shape=NULL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cuarray<int> shape;
    shape.resize(1);
    shape.data[0] = 2;
    cuarray<float> values;
    values.resize(2);
    cuarray<int>* const shape_arg = c.shape ? &shape : nullptr;
    cuarray<float>* const values_arg = c.elements ? &values : nullptr;

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    int status = 0;
    EXPECT_EQ(test::capture_stdout([&] { status = fwrite_ndarray(out, shape_arg, values_arg); }),
              c.output);
    EXPECT_EQ(status, fwrite_ndarray_null_record);
    EXPECT_EQ(std::ftell(out), 0);
    std::fclose(out);

    std::FILE* in = stream_of({1, 2, word(1.5f), word(2.5f)});
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(test::capture_stdout([&] { status = fread_ndarray(in, shape_arg, values_arg); }), "");
    EXPECT_EQ(status, fread_ndarray_null_record);
    EXPECT_EQ(std::ftell(in), 0);
    EXPECT_EQ(shape.length, c.shape ? 0 : 1);
    EXPECT_EQ(values.length, c.elements ? 0 : 2);
    std::fclose(in);
  }
  int status = 0;
  EXPECT_EQ(
      test::capture_stdout([&] { status = fwrite_ndarray<float>(nullptr, nullptr, nullptr); }),
      "fwrite_ndarray: fp=NULL\n")
      << "a missing stream is reported first";
  EXPECT_EQ(status, fwrite_ndarray_null_stream);
  EXPECT_EQ(fread_ndarray<float>(nullptr, nullptr, nullptr), fread_ndarray_null_stream);
}

TEST(FreadNdarray, StopsAtTheEndOfItsRecord) {
  std::FILE* fp = stream_of({1, 2, word(1.5f), word(2.5f), 0x12345678});
  ASSERT_NE(fp, nullptr);
  cuarray<int> shape;
  cuarray<float> values;
  ASSERT_EQ(fread_ndarray(fp, &shape, &values), fread_ndarray_ok);
  EXPECT_EQ(std::ftell(fp), 16);
  std::fclose(fp);
}

}  // namespace
}  // namespace ravuzav
