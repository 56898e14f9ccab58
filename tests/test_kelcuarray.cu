// cuarray: the host record, its device mirror and the mirror's self-test.

#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ravuzav/cuvect3.hpp"
#include "ravuzav/kelcu_comp128.hpp"
#include "ravuzav/kelcuarray.hpp"
#include "support/support.hpp"

namespace {

using ravuzav::cuarray;

static_assert(sizeof(cuarray<float>) == 16 && sizeof(cuarray<int>) == 16,
              "the record is raw-copied to the device: a 32-bit length and a 64-bit pointer");
static_assert(offsetof(cuarray<float>, length) == 0 && offsetof(cuarray<float>, data) == 8);
static_assert(!std::is_copy_constructible<cuarray<float>>::value &&
                  !std::is_copy_assignable<cuarray<float>>::value,
              "a copy would free the same block twice");

std::vector<float> contents(const cuarray<float>& a) {
  return a.data == nullptr ? std::vector<float>{} : std::vector<float>(a.data, a.data + a.length);
}

cuarray<float> make(std::vector<float> values) {
  cuarray<float> a;
  a.resize(static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i)
    a.data[i] = values[i];
  return a;
}

TEST(CuarrayResize, KeepsLeadingElementsAndZeroFillsTheRest) {
  struct Case {
    std::vector<float> before;
    int n;
    std::vector<float> after;
  };
  const Case cases[] = {
      {{}, 4, {0, 0, 0, 0}},  {{1, 2, 3}, 5, {1, 2, 3, 0, 0}},
      {{1, 2, 3}, 2, {1, 2}}, {{1, 2, 3}, 3, {1, 2, 3}},
      {{1, 2, 3}, 0, {}},     {{1, 2, 3}, -4, {}},
  };
  for (const Case& c : cases) {
    cuarray<float> a = make(c.before);
    a.resize(c.n);
    EXPECT_EQ(contents(a), c.after) << "resize to " << c.n;
    EXPECT_EQ(a.length, static_cast<int>(c.after.size()));
    if (c.after.empty()) {
      EXPECT_EQ(a.data, nullptr);
    }
  }
  cuarray<float> hundred;
  hundred.resize(100);
  EXPECT_EQ(contents(hundred), std::vector<float>(100, 0.0f));
}

TEST(CuarrayResize, ANegativeOldLengthKeepsNothing) {
  cuarray<int> a;
  a.resize(2);
  a.data[0] = 7;
  a.length = -3;  // treated as holding no elements
  a.resize(2);
  EXPECT_EQ(a.data[0], 0);
  EXPECT_EQ(a.data[1], 0);
}

TEST(CuarrayMove, TransfersTheBlockAndEmptiesTheSource) {
  cuarray<float> a = make({1, 2});
  float* block = a.data;
  cuarray<float> b(std::move(a));
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.length, 0);
  cuarray<float> c = make({5});
  c = std::move(b);
  EXPECT_EQ(contents(c), (std::vector<float>{1, 2}));
  EXPECT_EQ(b.data, nullptr);
}

// Every trivially copyable element type mirrors and comes back bit for bit: the library's own
// types and a record of a user's.
struct particle {
  float position[3];
  int id;
};

int sample(int*, int i) {
  return 7 * i - 50;
}
float sample(float*, int i) {
  return 0.1f * static_cast<float>(i) - 3;
}
double sample(double*, int i) {
  return 0.1 * i + 1e-300;
}
ravuzav::cuvect3 sample(ravuzav::cuvect3*, int i) {
  return ravuzav::cuvect3(0.1 * i, -i, 1e300);
}
ravuzav::cmp::cucomp128 sample(ravuzav::cmp::cucomp128*, int i) {
  return ravuzav::cmp::dtocomp(0.1 * i, -0.3 * i);
}
particle sample(particle*, int i) {
  return {{0.5f * static_cast<float>(i), -static_cast<float>(i), 0.1f}, i};
}

template <class T>
__host__ __device__ T changed(T v) {
  return v + v;  // exact in binary floating point, and free of contractions
}
__host__ __device__ particle changed(particle p) {
  return {{p.position[0] + p.position[0], p.position[1], p.position[2]}, p.id + 1000};
}

template <class T>
__global__ void change_each_kf(cuarray<T>* a) {
  const int stride = static_cast<int>(gridDim.x * blockDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < a->length; i += stride)
    a->data[i] = changed(a->data[i]);
}

template <class T>
bool same_bytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
class CuarrayElements : public testing::Test {};
using element_types =
    testing::Types<int, float, double, ravuzav::cuvect3, ravuzav::cmp::cucomp128, particle>;
TYPED_TEST_SUITE(CuarrayElements, element_types);

TYPED_TEST(CuarrayElements, ResizeKeepsLeadingElementsAndValueInitialisesTheRest) {
  using T = TypeParam;
  static_assert(sizeof(cuarray<T>) == 16, "the same record for every element type");
  cuarray<T> a;
  a.resize(5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(same_bytes(a.data[i], T())) << "element " << i;
    a.data[i] = sample(static_cast<T*>(nullptr), i);
  }
  a.resize(7);
  a.resize(6);
  ASSERT_EQ(a.length, 6);
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(same_bytes(a.data[i], i < 5 ? sample(static_cast<T*>(nullptr), i) : T()))
        << "element " << i;
}

TYPED_TEST(CuarrayElements, AKernelsChangesComeBackBitForBit) {
  RAVUZAV_REQUIRE_DEVICE();
  using T = TypeParam;
  const int n = 37;
  cuarray<T> a;
  a.resize(n);
  for (int i = 0; i < n; ++i)
    a.data[i] = sample(static_cast<T*>(nullptr), i);
  cuarray<T>* d = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
  ravuzav::launch(change_each_kf<T>, 2, 4, d);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  T* const block = a.data;
  ASSERT_EQ(a._device_pull_overwrite(&d), 1);
  EXPECT_EQ(a.data, block) << "an unchanged length keeps the host block";
  ASSERT_EQ(a.length, n);
  for (int i = 0; i < n; ++i)
    EXPECT_TRUE(same_bytes(a.data[i], changed(sample(static_cast<T*>(nullptr), i))))
        << "element " << i;
  a.device_delete(&d);
  EXPECT_EQ(d, nullptr);
}

// Reads the device record and its block back to the host.
struct mirror_view {
  int length = -99;
  bool null_data = false;
  std::vector<float> values;
};

mirror_view read_mirror(cuarray<float>* d) {
  mirror_view v;
  cuarray<float> staged;
  EXPECT_EQ(cudaMemcpy(&staged, d, sizeof staged, cudaMemcpyDeviceToHost), cudaSuccess);
  v.length = staged.length;
  v.null_data = staged.data == nullptr;
  if (!v.null_data && staged.length > 0) {
    v.values.resize(staged.length);
    cudaMemcpy(v.values.data(), staged.data, staged.length * sizeof(float), cudaMemcpyDeviceToHost);
  }
  staged.data = nullptr;  // the block belongs to the mirror
  staged.length = 0;
  return v;
}

TEST(CuarrayMirror, SendCopiesRecordAndElements) {
  RAVUZAV_REQUIRE_DEVICE();
  cuarray<float> a = make({1.5f, -2, 3});
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
  ASSERT_NE(d, nullptr);
  const mirror_view v = read_mirror(d);
  EXPECT_EQ(v.length, 3);
  EXPECT_EQ(v.values, (std::vector<float>{1.5f, -2, 3}));
  EXPECT_EQ(contents(a), (std::vector<float>{1.5f, -2, 3})) << "the host record is unchanged";
  a.device_delete(&d);
  EXPECT_EQ(d, nullptr);
}

TEST(CuarrayMirror, EmptyAndNegativeRecordsGiveAnEmptyDeviceRecord) {
  RAVUZAV_REQUIRE_DEVICE();
  cuarray<float> empty;
  cuarray<float> negative = make({4, 5});
  negative.length = -2;
  for (cuarray<float>* rec : {&empty, &negative}) {
    cuarray<float>* d = nullptr;
    ASSERT_EQ(rec->_device_send_overwrite(&d), 1);
    const mirror_view v = read_mirror(d);
    EXPECT_EQ(v.length, 0);
    EXPECT_TRUE(v.null_data);
    EXPECT_EQ(ravuzav::test_cuarray_sum(rec), 0.0f);
    rec->device_delete(&d);
  }
  negative.length = 2;
}

TEST(CuarrayMirror, RepeatedSendsKeepOneMirrorAndDeleteIsIdempotent) {
  RAVUZAV_REQUIRE_DEVICE();
  cuarray<float> a = make({1, 2, 3, 4});
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
#if defined(RAVUZAV_BACKEND_HOST)
  const std::size_t one_mirror = ravuzav::hostrt::live_allocations();
#endif
  a.data[0] = 10;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
#if defined(RAVUZAV_BACKEND_HOST)
  EXPECT_EQ(ravuzav::hostrt::live_allocations(), one_mirror);
#endif
  EXPECT_EQ(read_mirror(d).values, (std::vector<float>{10, 2, 3, 4}));
  a.device_delete(&d);
  EXPECT_EQ(d, nullptr);
  a.device_delete(&d);
  EXPECT_EQ(d, nullptr);
}

TEST(CuarrayMirror, DeviceSumReadsTheMirror) {
  RAVUZAV_REQUIRE_DEVICE();
  cuarray<float> a = make({0.5f, 0.25f, 1e8f, -1e8f});
  // In index order and single precision: (0.75 + 1e8) rounds to 1e8, then back to 0.
  std::string out;
  float sum = -1;
  out = ravuzav::test::capture_stdout([&] { sum = ravuzav::test_cuarray_sum(&a); });
  EXPECT_EQ(sum, 0.0f);
  EXPECT_EQ(out, "error: res=1\n");
}

TEST(CuarrayMirror, NullPointersAreRefusedWithoutTouchingTheDevice) {
  cuarray<float> a = make({1, 2});
  float* const block = a.data;
#if defined(RAVUZAV_BACKEND_HOST)
  const unsigned long long mallocs = ravuzav::hostrt::malloc_count();
  const unsigned long long memcpys = ravuzav::hostrt::memcpy_count();
#endif
  cuarray<float>* none = nullptr;
  EXPECT_EQ(a._device_send_overwrite(nullptr), -6);
  EXPECT_EQ(a._device_pull_overwrite(nullptr), -1);
  EXPECT_EQ(a._device_pull_overwrite(&none), -1);
  a.device_delete(nullptr);
  a.device_delete(&none);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(a.data, block);
  EXPECT_EQ(contents(a), (std::vector<float>{1, 2}));
#if defined(RAVUZAV_BACKEND_HOST)
  EXPECT_EQ(ravuzav::hostrt::malloc_count(), mallocs);
  EXPECT_EQ(ravuzav::hostrt::memcpy_count(), memcpys);
#endif
}

// Device code that changes a mirror: its length, or every element.
__global__ void set_length_kf(cuarray<float>* a, int length) {
  a->length = length;
}

TEST(CuarrayPull, TheRecordTakesTheMirrorsLengthAndElements) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int unchanged = INT_MIN;
  struct Case {
    const char* name;
    std::vector<float> sent;
    int host_length_after_send;  // the host record is resized after the send, or unchanged
    int device_length;           // device code rewrites the mirror's length, or unchanged
    std::vector<float> expected;
    bool block_kept;
  };
  const Case cases[] = {
      {"same length", {1.5f, -2, 3}, unchanged, unchanged, {1.5f, -2, 3}, true},
      {"host grew after the send", {1.5f, -2, 3}, 5, unchanged, {1.5f, -2, 3}, false},
      {"host emptied after the send", {1.5f, -2, 3}, 0, unchanged, {1.5f, -2, 3}, false},
      {"device code shortened it", {1.5f, -2, 3}, unchanged, 2, {1.5f, -2}, false},
      {"device code made it negative", {1.5f, -2, 3}, unchanged, -1, {}, false},
      {"empty mirror", {}, 4, unchanged, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cuarray<float> a = make(c.sent);
    cuarray<float>* d = nullptr;
    ASSERT_EQ(a._device_send_overwrite(&d), 1);
    if (c.host_length_after_send != unchanged) a.resize(c.host_length_after_send);
    for (int i = 0; i < a.length; ++i)
      a.data[i] = 9;  // the pull overwrites whatever the host holds
    if (c.device_length != unchanged) {
      ravuzav::launch(set_length_kf, 1, 1, d, c.device_length);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    const mirror_view before = read_mirror(d);
    float* const block = a.data;

    EXPECT_EQ(a._device_pull_overwrite(&d), 1);
    EXPECT_EQ(contents(a), c.expected);
    EXPECT_EQ(a.length, static_cast<int>(c.expected.size()));
    if (c.expected.empty()) {
      EXPECT_EQ(a.data, nullptr);
    } else {
      EXPECT_EQ(a.data == block, c.block_kept);
    }
    const mirror_view after = read_mirror(d);
    EXPECT_EQ(after.length, before.length) << "the pull leaves the mirror alone";
    EXPECT_EQ(after.values, before.values);
    a.device_delete(&d);
  }
}

TEST(CuarraySelftest, PrintsItsThreeLines) {
  RAVUZAV_REQUIRE_DEVICE();
  const std::string out = ravuzav::test::capture_stdout(ravuzav::test_cuarray);
  EXPECT_EQ(out, "q1.length=100\nerror: res=1\nsum of array: 4950\n");
}

#if defined(RAVUZAV_BACKEND_HOST)
namespace rt = ravuzav::hostrt;

// Each failing step of a send, what it returns, and what it leaves behind.
TEST(CuarrayMirrorFaults, EveryFailingStepReturnsItsCodeAndLeavesNothingUnsafe) {
  struct Case {
    const char* step;
    bool empty_record;
    int failing_malloc, failing_memcpy;
    int status;
    bool mirror_left;
  };
  const Case cases[] = {
      {"device record", false, 1, 0, -1, false},      {"device block", false, 2, 0, -2, false},
      {"record copy", false, 0, 1, -3, false},        {"element copy", false, 0, 2, -3, true},
      {"empty device record", true, 1, 0, -4, false}, {"empty record copy", true, 0, 1, -4, false},
  };
  for (const Case& c : cases) {
    cuarray<float> full = make({1, 2, 3});
    cuarray<float> empty;
    cuarray<float>& a = c.empty_record ? empty : full;
    cuarray<float>* d = nullptr;
    const std::size_t before = rt::live_allocations();
    rt::fail_nth_malloc(c.failing_malloc);
    rt::fail_nth_memcpy(c.failing_memcpy);
    EXPECT_EQ(a._device_send_overwrite(&d), c.status) << c.step;
    cudaGetLastError();
    if (c.mirror_left) {
      ASSERT_NE(d, nullptr) << c.step;
      EXPECT_EQ(read_mirror(d).length, 3) << c.step;
      EXPECT_EQ(rt::live_allocations(), before + 2) << c.step;
    } else {
      EXPECT_EQ(d, nullptr) << c.step;
      EXPECT_EQ(rt::live_allocations(), before) << c.step;
    }
    a.device_delete(&d);  // always safe afterwards
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(rt::live_allocations(), before) << c.step;
  }
}

TEST(CuarrayMirrorFaults, FailedResendReleasesTheOldMirrorFirst) {
  cuarray<float> a = make({1, 2});
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
  rt::fail_nth_malloc(1);
  EXPECT_EQ(a._device_send_overwrite(&d), -1);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(rt::live_allocations(), 0u);
  cudaGetLastError();
}

// Every allocation and copy of a send and of the release after it, failed in turn: the send
// returns one of its codes, and whatever it leaves, a release (repeated if its own read of the
// record failed) gives back every block.
TEST(CuarrayMirrorFaults, EachCallOfASendAndItsReleaseFailedInTurn) {
  struct Case {
    const char* name;
    bool empty_record;
    bool over_a_mirror;
    int mallocs, memcpys;  // calls of the send and the release together
  };
  const Case cases[] = {
      {"full record", false, false, 2, 3},
      {"empty record", true, false, 1, 2},
      {"send over a mirror", false, true, 2, 4},
  };
  for (const Case& c : cases) {
    for (auto call : {ravuzav::test::runtime_call::malloc, ravuzav::test::runtime_call::memcpy}) {
      const bool on_malloc = call == ravuzav::test::runtime_call::malloc;
      SCOPED_TRACE(testing::Message() << c.name << (on_malloc ? ", malloc" : ", memcpy"));
      cuarray<float> full = make({1, 2, 3});
      cuarray<float> empty;
      const cuarray<float>& a = c.empty_record ? empty : full;
      const std::size_t before = rt::live_allocations();
      cuarray<float>* d = nullptr;
      int status = 0;
      bool release_kept_mirror = false;
      auto prepare = [&] {
        if (c.over_a_mirror) {
          ASSERT_EQ(a._device_send_overwrite(&d), 1);
        }
      };
      auto run = [&] {
        status = a._device_send_overwrite(&d);
        // Device memory is host memory here, so the mirror is read without a counted copy.
        if (status == 1) {
          EXPECT_EQ(d->length, c.empty_record ? 0 : 3);
          if (!c.empty_record) {
            EXPECT_EQ(std::vector<float>(d->data, d->data + 3), contents(full));
          }
        }
        a.device_delete(&d);
        release_kept_mirror = d != nullptr;
        cudaGetLastError();
        a.device_delete(&d);
      };
      const int fired = ravuzav::test::fail_each_call(call, prepare, run, [&](int n) {
        EXPECT_TRUE(status == 1 || (status <= -1 && status >= -5))
            << "fault " << n << ": " << status;
        if (status == -5) {
          EXPECT_TRUE(c.over_a_mirror) << "fault " << n;
        }
        // Only the failed read of a release keeps the mirror; a plain second release frees it.
        if (release_kept_mirror) {
          EXPECT_FALSE(on_malloc) << "fault " << n;
        }
        EXPECT_EQ(d, nullptr) << "fault " << n;
        EXPECT_EQ(rt::live_allocations(), before) << "fault " << n;
      });
      EXPECT_EQ(fired, on_malloc ? c.mallocs : c.memcpys);
      EXPECT_EQ(status, 1) << "the last run made no faulty call";
    }
  }
}

TEST(CuarrayMirrorFaults, AReleaseThatCannotReadTheRecordKeepsTheMirror) {
  cuarray<float> a = make({1, 2});
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
  cuarray<float>* const mirror = d;
  rt::fail_nth_memcpy(1);
  a.device_delete(&d);
  EXPECT_EQ(d, mirror);
  EXPECT_EQ(rt::live_allocations(), 2u);
  rt::fail_nth_memcpy(1);
  EXPECT_EQ(a._device_send_overwrite(&d), -5);
  EXPECT_EQ(d, mirror);
  EXPECT_EQ(read_mirror(d).values, (std::vector<float>{1, 2}));
  cudaGetLastError();
  a.device_delete(&d);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(rt::live_allocations(), 0u);
}

// Each failing step of a pull, what it returns, and what it leaves of the host record.
TEST(CuarrayPullFaults, EveryFailingStepReturnsItsCodeAndKeepsTheRecord) {
  enum class call { memcpy, host_alloc };
  struct Case {
    const char* step;
    bool host_grew;  // the host record no longer has the mirror's length
    call failing;
    int status;
    bool elements_kept;
  };
  const Case cases[] = {
      {"device record", false, call::memcpy, -2, true},
      {"elements into the kept block", false, call::memcpy, -4, false},
      {"elements into a new block", true, call::memcpy, -4, true},
      {"new host block", true, call::host_alloc, -3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    cuarray<float> a = make({1, 2, 3});
    cuarray<float>* d = nullptr;
    ASSERT_EQ(a._device_send_overwrite(&d), 1);
    if (c.host_grew) a.resize(4);
    for (int i = 0; i < a.length; ++i)
      a.data[i] = 9;
    const std::vector<float> host_before = contents(a);
    float* const block = a.data;
    // The record read is the pull's first copy, the elements its second.
    const int nth = c.failing == call::memcpy && c.status == -4 ? 2 : 1;
    if (c.failing == call::memcpy)
      rt::fail_nth_memcpy(nth);
    else
      ravuzav::test::fail_nth_host_alloc(nth);
    EXPECT_EQ(a._device_pull_overwrite(&d), c.status);
    rt::fail_nth_memcpy(0);
    ravuzav::test::fail_nth_host_alloc(0);
    cudaGetLastError();
    EXPECT_EQ(a.data, block);
    EXPECT_EQ(a.length, static_cast<int>(host_before.size()));
    if (c.elements_kept) {
      EXPECT_EQ(contents(a), host_before);
    }
    EXPECT_EQ(rt::live_allocations(), 2u) << "the mirror is untouched";
    EXPECT_EQ(a._device_pull_overwrite(&d), 1) << "a retry succeeds";
    EXPECT_EQ(contents(a), (std::vector<float>{1, 2, 3}));
    a.device_delete(&d);
  }
}

// test_cuarray_sum's calls in order: mallocs of the sum slot, the record and the block; copies
// of the record, the elements, the sum back and the release's read of the record.
TEST(CuarraySelftest, SumSurvivesEachFailedCallInTurn) {
  const std::string pending_alloc = std::string("test_cuarray_sum Error: ") +
                                    cudaGetErrorString(cudaErrorMemoryAllocation) + "\n";
  const std::string pending_copy =
      std::string("test_cuarray_sum Error: ") + cudaGetErrorString(cudaErrorInvalidValue) + "\n";
  struct Case {
    ravuzav::test::runtime_call call;
    int n;
    std::string output;
    bool sum_defined;  // after -3 from the element copy the device block was never written
    float sum;
  };
  using ravuzav::test::runtime_call;
  const Case cases[] = {
      {runtime_call::malloc, 1, "error: res=1\n" + pending_alloc, true, 0},
      {runtime_call::malloc, 2, "error: res=-1\n" + pending_alloc, true, 0},
      {runtime_call::malloc, 3, "error: res=-2\n" + pending_alloc, true, 0},
      {runtime_call::memcpy, 1, "error: res=-3\n" + pending_copy, true, 0},
      {runtime_call::memcpy, 2, "error: res=-3\n" + pending_copy, false, 0},
      {runtime_call::memcpy, 3, "error: res=1\n", true, 0},
      {runtime_call::memcpy, 4, "error: res=1\n", true, 4950},
  };
  cuarray<float> q;
  q.resize(100);
  for (int i = 0; i < 100; ++i)
    q.data[i] = static_cast<float>(i);
  for (auto call : {runtime_call::malloc, runtime_call::memcpy}) {
    std::string out;
    float sum = -1;
    const int fired = ravuzav::test::fail_each_call(
        call, [] {},
        [&] {
          out = ravuzav::test::capture_stdout([&] { sum = ravuzav::test_cuarray_sum(&q); });
          cudaGetLastError();
        },
        [&](int n) {
          const Case* c = nullptr;
          for (const Case& k : cases)
            if (k.call == call && k.n == n) c = &k;
          ASSERT_NE(c, nullptr) << "an unexpected call " << n;
          EXPECT_EQ(out, c->output) << "call " << n;
          if (c->sum_defined) {
            EXPECT_EQ(sum, c->sum) << "call " << n;
          }
          EXPECT_EQ(rt::live_allocations(), 0u) << "call " << n;
        });
    EXPECT_EQ(fired, call == runtime_call::malloc ? 3 : 4);
    EXPECT_EQ(out, "error: res=1\n");
    EXPECT_EQ(sum, 4950.0f);
  }
}

TEST(CuarraySelftest, ReportsAFailedSendAndCarriesOn) {
  rt::fail_nth_malloc(2);  // the device record of the send
  const std::string out = ravuzav::test::capture_stdout(ravuzav::test_cuarray);
  // The failed allocation is still the thread's pending error when the self-test checks.
  EXPECT_EQ(out, std::string("q1.length=100\nerror: res=-1\ntest_cuarray_sum Error: ") +
                     cudaGetErrorString(cudaErrorMemoryAllocation) + "\nsum of array: 0\n");
}
#endif

}  // namespace
