#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "ravuzav/kelcurarray.hpp"
#include "support/support.hpp"

namespace ravuzav {
namespace {

static_assert(!std::is_copy_constructible<curarray<int>>::value &&
                  !std::is_copy_assignable<curarray<int>>::value,
              "a copy would own the same mirror and host blocks twice");

// Array j gets lengths[j] elements holding 10 * j + k.
void fill(curarray<int>& c, const std::vector<int>& lengths) {
  c.resize(static_cast<int>(lengths.size()));
  for (int j = 0; j < c.count; ++j) {
    c.resize_array(j, lengths[j]);
    for (int k = 0; k < c.lengths[j]; ++k)
      c.hostarrays[j][k] = 10 * j + k;
  }
}

std::vector<int> host_values(const curarray<int>& c, int j) {
  if (c.hostarrays[j] == nullptr) return {};  // expect_consistent reports a length without block
  return std::vector<int>(c.hostarrays[j], c.hostarrays[j] + c.lengths[j]);
}
// Null host block exactly at length 0, for every array.
void expect_host_consistent(const curarray<int>& c) {
  for (int j = 0; j < c.count; ++j) {
    EXPECT_GE(c.lengths[j], 0) << "array " << j;
    EXPECT_EQ(c.hostarrays[j] == nullptr, c.lengths[j] == 0) << "array " << j;
  }
}

TEST(Curarray, ConstructedRecordIsEmpty) {
  const curarray<int> c;
  EXPECT_EQ(c.device, -1);
  EXPECT_EQ(c.devptr, nullptr);
  EXPECT_EQ(c.count, 0);
  EXPECT_EQ(c.lengths, nullptr);
  EXPECT_EQ(c.hostarrays, nullptr);
  EXPECT_EQ(c.devarrays, nullptr);
}

TEST(Curarray, ResizeArrayKeepsLeadingElementsAndZeroFills) {
  struct Case {
    const char* name;
    int index;
    int n;
    std::vector<int> expected;  // array 1, which starts as {10, 11, 12}
  };
  const Case cases[] = {
      {"grow", 1, 5, {10, 11, 12, 0, 0}},
      {"shrink", 1, 2, {10, 11}},
      {"same length", 1, 3, {10, 11, 12}},
      {"to zero", 1, 0, {}},
      {"negative count acts as zero", 1, -4, {}},
      {"index at count ignored", 2, 7, {10, 11, 12}},
      {"negative index ignored", -1, 7, {10, 11, 12}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    curarray<int> c;
    fill(c, {0, 3});
    int* const block = c.hostarrays[1];
    c.resize_array(tc.index, tc.n);
    EXPECT_EQ(host_values(c, 1), tc.expected);
    EXPECT_EQ(c.lengths[0], 0);
    EXPECT_EQ(c.hostarrays[0], nullptr);
    if (tc.expected.size() == 3) {
      EXPECT_EQ(c.hostarrays[1], block) << "must not reallocate";
    }
    expect_host_consistent(c);
  }
}

TEST(Curarray, SelfTestPrintsItsElevenLines) {
  RAVUZAV_REQUIRE_DEVICE();
  const std::string out = test::capture_stdout(test_kelcurarray1);
  EXPECT_EQ(out,
            "test_kelcurarray1:\n"
            "array[0], size 5\n"
            "array[1], size 5\n"
            "array[2], size 5\n"
            "array[3], size 5\n"
            "array[4], size 5\n"
            "array[0], size 0\n"
            "array[1], size 1\n"
            "array[2], size 2\n"
            "array[3], size 3\n"
            "array[4], size 4\n");
}

// Every element type the library builds: values that an int or a float could not hold survive
// send, push, a kernel and pull bit for bit.
template <class T>
__global__ void double_every_element_kf(curarray<T>* r) {
  for (int i = 0; i < r->count; ++i)
    for (int k = 0; k < r->lengths[i]; ++k)
      r->devarrays[i][k] = r->devarrays[i][k] + r->devarrays[i][k];
}

template <class T>
T element_value(int j, int k) {
  return static_cast<T>(0.1 * (10 * j + k) + 0.5);
}

template <class T>
class CurarrayElements : public testing::Test {};
using curarray_element_types = testing::Types<int, float, double>;
TYPED_TEST_SUITE(CurarrayElements, curarray_element_types);

TYPED_TEST(CurarrayElements, ValuesTravelBothWaysUnchanged) {
  RAVUZAV_REQUIRE_DEVICE();
  using T = TypeParam;
  curarray<T> c;
  c.resize(3);
  c.resize_array(0, 2);
  c.resize_array(2, 4);
  ASSERT_EQ(c.hostarrays[1], nullptr);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(c.hostarrays[2][k], T(0)) << "new elements are zero";
  ASSERT_EQ(curarray_device_send(&c), curarray_ok);
  c.resize_array(1, 3);
  for (int j = 0; j < c.count; ++j)
    for (int k = 0; k < c.lengths[j]; ++k)
      c.hostarrays[j][k] = element_value<T>(j, k);
  ASSERT_EQ(curarray_push(&c), curarray_ok);
  launch(double_every_element_kf<T>, 1, 1, c.devptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(curarray_pull(&c), curarray_ok);
  const int lengths[] = {2, 3, 4};
  for (int j = 0; j < c.count; ++j) {
    ASSERT_EQ(c.lengths[j], lengths[j]);
    for (int k = 0; k < c.lengths[j]; ++k) {
      const T want = element_value<T>(j, k) + element_value<T>(j, k);
      EXPECT_EQ(std::memcmp(&c.hostarrays[j][k], &want, sizeof(T)), 0)
          << "array " << j << ", element " << k << ": " << c.hostarrays[j][k] << ", want " << want;
    }
  }
  EXPECT_EQ(curarray_device_delete(&c), curarray_ok);
}

// What the device record and its tables hold.
struct device_state {
  int device = 0;
  int count = 0;
  bool devptr_null = false;
  bool hostarrays_null = false;
  std::vector<int> lengths;
  std::vector<int*> blocks;
};

device_state read_device(const curarray<int>& c) {
  device_state s;
  curarray<int> rec;
  EXPECT_EQ(cudaMemcpy(&rec, c.devptr, sizeof rec, cudaMemcpyDeviceToHost), cudaSuccess);
  s.device = rec.device;
  s.count = rec.count;
  s.devptr_null = rec.devptr == nullptr;
  s.hostarrays_null = rec.hostarrays == nullptr;
  s.lengths.resize(c.count);
  s.blocks.resize(c.count);
  EXPECT_EQ(
      cudaMemcpy(s.lengths.data(), rec.lengths, c.count * sizeof(int), cudaMemcpyDeviceToHost),
      cudaSuccess);
  EXPECT_EQ(
      cudaMemcpy(s.blocks.data(), rec.devarrays, c.count * sizeof(int*), cudaMemcpyDeviceToHost),
      cudaSuccess);
  // rec names device memory it does not own.
  rec.count = 0;
  rec.devptr = nullptr;
  rec.lengths = nullptr;
  rec.hostarrays = nullptr;
  rec.devarrays = nullptr;
  return s;
}

std::vector<int> device_values(int* block, int length) {
  std::vector<int> v(length);
  EXPECT_EQ(cudaMemcpy(v.data(), block, length * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess)
      << "the device block is not a live allocation of " << length << " elements";
  return v;
}

// The invariants every routine keeps, whether it succeeded or not, for a record that is the
// only user of device memory: the host ones; without a mirror no device
// memory at all; with one, device tables that agree with the host's address table and name
// only live blocks of their stated lengths, and (where the CPU runtime counts) nothing else
// allocated.
void expect_consistent(const curarray<int>& c) {
  expect_host_consistent(c);
  if (c.devptr == nullptr) {
    EXPECT_EQ(c.device, -1);
    for (int j = 0; j < c.count; ++j)
      EXPECT_EQ(c.devarrays[j], nullptr) << "array " << j;
#if defined(RAVUZAV_BACKEND_HOST)
    EXPECT_EQ(hostrt::live_allocations(), 0u);
#endif
    return;
  }
  const device_state s = read_device(c);
  EXPECT_EQ(s.device, c.device);
  EXPECT_EQ(s.count, c.count);
  EXPECT_TRUE(s.devptr_null);
  EXPECT_TRUE(s.hostarrays_null);
  std::size_t blocks = 0;
  for (int j = 0; j < c.count; ++j) {
    EXPECT_EQ(s.blocks[j], c.devarrays[j]) << "array " << j;
    EXPECT_EQ(s.blocks[j] == nullptr, s.lengths[j] == 0) << "array " << j;
    if (s.blocks[j] != nullptr) {
      device_values(s.blocks[j], s.lengths[j]);
      ++blocks;
    }
  }
#if defined(RAVUZAV_BACKEND_HOST)
  // Empty tables take no device memory.
  const std::size_t tables = c.count > 0 ? 2 : 0;
  EXPECT_EQ(hostrt::live_allocations(), 1 + tables + blocks) << "record, tables and blocks";
#else
  (void)blocks;
#endif
}

void expect_device_matches_host(const curarray<int>& c) {
  ASSERT_NE(c.devptr, nullptr);
  const device_state s = read_device(c);
  for (int j = 0; j < c.count; ++j) {
    ASSERT_EQ(s.lengths[j], c.lengths[j]) << "array " << j;
    if (c.lengths[j] > 0) {
      EXPECT_EQ(device_values(s.blocks[j], s.lengths[j]), host_values(c, j)) << "array " << j;
    }
  }
}

// Device code that stores new values, then replaces array j's block and length.
__global__ void replace_array_kf(curarray<int>* r, int j, int* block, int length) {
  for (int k = 0; k < length; ++k)
    block[k] = 100 + k;
  r->devarrays[j] = block;
  r->lengths[j] = length;
}

TEST(Curarray, SendMirrorsEveryArrayAndDeleteReleasesItOnce) {
  RAVUZAV_REQUIRE_DEVICE();
  for (const std::vector<int>& lengths : {std::vector<int>{}, {0, 0}, {3, 0, 2}}) {
    SCOPED_TRACE(lengths.size());
    curarray<int> c;
    fill(c, lengths);
    ASSERT_EQ(curarray_device_send(&c), curarray_ok);
    expect_consistent(c);
    expect_device_matches_host(c);

    ASSERT_EQ(curarray_device_send(&c), curarray_ok) << "a new send replaces the mirror";
    expect_consistent(c);

    ASSERT_EQ(curarray_device_delete(&c), curarray_ok);
    EXPECT_EQ(c.devptr, nullptr);
    EXPECT_EQ(c.device, -1);
    expect_consistent(c);
#if defined(RAVUZAV_BACKEND_HOST)
    const unsigned long long memcpys = hostrt::memcpy_count();
#endif
    EXPECT_EQ(curarray_device_delete(&c), curarray_ok);
#if defined(RAVUZAV_BACKEND_HOST)
    EXPECT_EQ(hostrt::memcpy_count(), memcpys) << "a second delete does nothing";
#endif
  }
}

TEST(Curarray, PushReallocatesExactlyTheBlocksWhoseLengthChanged) {
  RAVUZAV_REQUIRE_DEVICE();
  struct Case {
    const char* name;
    std::vector<int> after;
    int mallocs;
  };
  const Case cases[] = {
      {"nothing changed", {3, 0, 2, 4}, 0},
      {"grown and shrunk", {5, 0, 1, 4}, 2},
      {"created and dropped", {3, 2, 0, 4}, 1},
      {"all changed", {1, 1, 1, 1}, 4},
  };
  const std::vector<int> before = {3, 0, 2, 4};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    curarray<int> c;
    fill(c, before);
    ASSERT_EQ(curarray_device_send(&c), curarray_ok);
    const std::vector<int*> blocks(c.devarrays, c.devarrays + c.count);
    for (int j = 0; j < c.count; ++j) {
      c.resize_array(j, tc.after[j]);
      for (int k = 0; k < c.lengths[j]; ++k)
        c.hostarrays[j][k] = -(10 * j + k);
    }
#if defined(RAVUZAV_BACKEND_HOST)
    const unsigned long long mallocs = hostrt::malloc_count();
#endif
    ASSERT_EQ(curarray_push(&c), curarray_ok);
#if defined(RAVUZAV_BACKEND_HOST)
    EXPECT_EQ(hostrt::malloc_count() - mallocs, static_cast<unsigned long long>(tc.mallocs));
#endif
    for (int j = 0; j < c.count; ++j)
      if (tc.after[j] == before[j] && tc.after[j] > 0) {
        EXPECT_EQ(c.devarrays[j], blocks[j]) << "array " << j << " kept its length";
      }
    expect_consistent(c);
    expect_device_matches_host(c);  // unchanged arrays are copied too
  }
}

TEST(Curarray, PullAdoptsWhatDeviceCodeReplacedAndAPushAfterItAllocatesNothing) {
  RAVUZAV_REQUIRE_DEVICE();
  curarray<int> c;
  fill(c, {3, 2, 4});
  ASSERT_EQ(curarray_device_send(&c), curarray_ok);
  int* replacement = nullptr;
  ASSERT_EQ(cudaMalloc(&replacement, 5 * sizeof(int)), cudaSuccess);
  int* const replaced = c.devarrays[1];
  int* const dropped = c.devarrays[2];
  int* const kept_host_block = c.hostarrays[0];
  ASSERT_TRUE(test::launched(replace_array_kf, 1, 1, c.devptr, 1, replacement, 5));
  ASSERT_TRUE(test::launched(replace_array_kf, 1, 1, c.devptr, 2, static_cast<int*>(nullptr), 0));
  // The blocks device code replaced are its own business, not the record's.
  cudaFree(replaced);
  cudaFree(dropped);

  ASSERT_EQ(curarray_pull(&c), curarray_ok);
  EXPECT_EQ(c.devarrays[1], replacement);
  EXPECT_EQ(host_values(c, 1), (std::vector<int>{100, 101, 102, 103, 104}));
  EXPECT_EQ(c.lengths[2], 0);
  EXPECT_EQ(c.hostarrays[2], nullptr);
  EXPECT_EQ(c.devarrays[2], nullptr);
  EXPECT_EQ(c.hostarrays[0], kept_host_block) << "an unchanged length keeps the host block";
  EXPECT_EQ(host_values(c, 0), (std::vector<int>{0, 1, 2}));
  expect_consistent(c);

#if defined(RAVUZAV_BACKEND_HOST)
  const unsigned long long mallocs = hostrt::malloc_count();
#endif
  ASSERT_EQ(curarray_push(&c), curarray_ok);
#if defined(RAVUZAV_BACKEND_HOST)
  EXPECT_EQ(hostrt::malloc_count(), mallocs);
#endif
  expect_device_matches_host(c);
}

#if defined(RAVUZAV_BACKEND_HOST)
// The tests below watch the CPU runtime's allocations and inject its faults.

namespace rt = hostrt;

int current_device() {
  int d = -1;
  cudaGetDevice(&d);
  return d;
}

TEST(Curarray, FailedHostAllocationsLeaveTheRecordAsItWas) {
  curarray<int> c;
  fill(c, {2, 3});
  int* const block = c.hostarrays[1];

  test::fail_nth_host_alloc(1);
  c.resize_array(1, 6);
  EXPECT_EQ(host_values(c, 1), (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(c.hostarrays[1], block);

  ASSERT_EQ(curarray_device_send(&c), curarray_ok);
  curarray<int>* const mirror = c.devptr;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    test::fail_nth_host_alloc(n);
    c.resize(5);
    test::fail_nth_host_alloc(0);
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.devptr, mirror) << "the mirror must survive a refused resize";
    EXPECT_EQ(host_values(c, 1), (std::vector<int>{10, 11, 12}));
  }
  expect_consistent(c);
}

TEST(Curarray, ResizeKeepsLeadingArraysAndReleasesAMirrorOfTheOldCount) {
  struct Case {
    const char* name;
    int n;
    int expected_count;
  };
  const Case cases[] = {
      {"grow", 4, 4},
      {"shrink", 1, 1},
      {"to zero", 0, 0},
      {"negative acts as zero", -3, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    curarray<int> c;
    fill(c, {2, 3});
    ASSERT_EQ(curarray_device_send(&c), curarray_ok);
    c.resize(tc.n);
    ASSERT_EQ(c.count, tc.expected_count);
    EXPECT_EQ(c.devptr, nullptr);
    for (int j = 0; j < c.count; ++j) {
      const std::vector<int> expected = j == 0   ? std::vector<int>{0, 1}
                                        : j == 1 ? std::vector<int>{10, 11, 12}
                                                 : std::vector<int>{};
      EXPECT_EQ(host_values(c, j), expected) << "array " << j;
    }
    expect_consistent(c);
  }

  curarray<int> same;
  fill(same, {2, 3});
  ASSERT_EQ(curarray_device_send(&same), curarray_ok);
  curarray<int>* const mirror = same.devptr;
  same.resize(2);
  EXPECT_EQ(same.devptr, mirror) << "an unchanged count keeps the mirror";
}

TEST(Curarray, RoutinesRefuseAMissingRecordOrMirrorWithoutTouchingTheDevice) {
  EXPECT_EQ(curarray_device_send<int>(nullptr), curarray_null_record);
  EXPECT_EQ(curarray_push<int>(nullptr), curarray_null_record);
  EXPECT_EQ(curarray_pull<int>(nullptr), curarray_null_record);
  EXPECT_EQ(curarray_device_delete<int>(nullptr), curarray_null_record);

  const unsigned long long mallocs = rt::malloc_count();
  const unsigned long long memcpys = rt::memcpy_count();
  {
    curarray<int> c;
    fill(c, {2, 0});
    EXPECT_EQ(curarray_push(&c), curarray_no_mirror);
    EXPECT_EQ(curarray_pull(&c), curarray_no_mirror);
    EXPECT_EQ(curarray_device_delete(&c), curarray_ok);
    EXPECT_EQ(host_values(c, 0), (std::vector<int>{0, 1}));
  }
  EXPECT_EQ(rt::malloc_count(), mallocs);
  EXPECT_EQ(rt::memcpy_count(), memcpys) << "nor does destroying a record without a mirror";
}

TEST(Curarray, EveryTransferRunsOnTheRecordsDeviceAndRestoresTheCallers) {
  struct Case {
    int record_device;
    int caller_device;
  };
  const Case cases[] = {{1, 0}, {0, 1}, {1, 1}};
  rt::set_device_count(2);
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message()
                 << "record on " << tc.record_device << ", caller on " << tc.caller_device);
    const int other = 1 - tc.record_device;
    curarray<int> c;
    fill(c, {3, 0, 2});
    cudaSetDevice(tc.record_device);
    ASSERT_EQ(curarray_device_send(&c), curarray_ok);
    EXPECT_EQ(c.device, tc.record_device);
    EXPECT_EQ(rt::live_allocations(tc.record_device), 5u);

    cudaSetDevice(tc.caller_device);
    c.resize_array(1, 4);
    c.resize_array(2, 3);
    ASSERT_EQ(curarray_push(&c), curarray_ok);
    EXPECT_EQ(current_device(), tc.caller_device);
    EXPECT_EQ(rt::live_allocations(tc.record_device), 6u);
    EXPECT_EQ(rt::live_allocations(other), 0u);

    // The kernel runs where the memory is: the caller's device has no peer access to it.
    cudaSetDevice(tc.record_device);
    ASSERT_TRUE(test::launched(test_kelcurarray1_kf1, 1, 4, c.devptr));
    cudaSetDevice(tc.caller_device);
    ASSERT_EQ(curarray_pull(&c), curarray_ok);
    EXPECT_EQ(current_device(), tc.caller_device);
    EXPECT_EQ(host_values(c, 2), (std::vector<int>{0, 1, 2}));

    ASSERT_EQ(curarray_device_delete(&c), curarray_ok);
    EXPECT_EQ(current_device(), tc.caller_device);
    EXPECT_EQ(rt::live_allocations(), 0u);
  }
}

TEST(Curarray, ARecordWhoseDeviceIsGoneIsLeftUntouched) {
  rt::set_device_count(2);
  cudaSetDevice(1);
  curarray<int> c;
  fill(c, {3, 2});
  ASSERT_EQ(curarray_device_send(&c), curarray_ok);
  cudaSetDevice(0);
  rt::set_device_count(1);
  c.resize_array(0, 5);
  EXPECT_EQ(curarray_push(&c), curarray_device_unavailable);
  EXPECT_EQ(curarray_pull(&c), curarray_device_unavailable);
  EXPECT_EQ(curarray_device_delete(&c), curarray_device_unavailable);
  EXPECT_EQ(current_device(), 0);
  cudaGetLastError();

  rt::set_device_count(2);
  EXPECT_EQ(rt::live_allocations(1), 5u);
  ASSERT_EQ(curarray_push(&c), curarray_ok);
  expect_device_matches_host(c);
}

enum class fault { device_alloc, copy, host_alloc };

const char* fault_name(fault f) {
  switch (f) {
    case fault::device_alloc:
      return "device allocation";
    case fault::copy:
      return "copy";
    case fault::host_alloc:
      return "host allocation";
  }
  return "";
}

unsigned long long calls(fault f) {
  switch (f) {
    case fault::device_alloc:
      return rt::malloc_count();
    case fault::copy:
      return rt::memcpy_count();
    case fault::host_alloc:
      return test::host_alloc_count();
  }
  return 0;
}

void arm(fault f, int n) {
  switch (f) {
    case fault::device_alloc:
      rt::fail_nth_malloc(n);
      break;
    case fault::copy:
      rt::fail_nth_memcpy(n);
      break;
    case fault::host_alloc:
      test::fail_nth_host_alloc(n);
      break;
  }
}

void disarm() {
  rt::fail_nth_malloc(0);
  rt::fail_nth_memcpy(0);
  test::fail_nth_host_alloc(0);
}

void prepare_send(curarray<int>& c) {
  fill(c, {3, 0, 2, 4});
}

// Grows, creates, drops and rewrites arrays behind a mirror.
void prepare_push(curarray<int>& c) {
  fill(c, {3, 0, 2, 4});
  ASSERT_EQ(curarray_device_send(&c), curarray_ok);
  c.resize_array(0, 5);
  c.resize_array(1, 2);
  c.resize_array(3, 0);
  for (int k = 0; k < c.lengths[2]; ++k)
    c.hostarrays[2][k] = -k;
}

// Device code that rewrites every value and shortens the last array to one element.
__global__ void rewrite_and_shorten_kf(curarray<int>* r) {
  for (int i = 0; i < r->count; ++i)
    for (int k = 0; k < r->lengths[i]; ++k)
      r->devarrays[i][k] = 100 * i + k;
  r->lengths[r->count - 1] = 1;
}

// New values and a shorter last array on the device.
void prepare_pull(curarray<int>& c) {
  fill(c, {3, 0, 2, 4});
  ASSERT_EQ(curarray_device_send(&c), curarray_ok);
  ASSERT_TRUE(test::launched(rewrite_and_shorten_kf, 1, 1, c.devptr));
}

struct Operation {
  const char* name;
  void (*prepare)(curarray<int>&);
  int (*run)(curarray<int>*);
};
const Operation operations[] = {
    {"send", prepare_send, curarray_device_send<int>},
    {"push", prepare_push, curarray_push<int>},
    {"pull", prepare_pull, curarray_pull<int>},
};

// Fails each allocation and copy of each routine in turn, until a run completes without the
// fault firing. Afterwards the record is consistent, a retry brings host and device into step,
// and destroying the record leaves no device memory.
TEST(CurarrayFaults, EveryFailedStepLeavesAConsistentRecoverableRecord) {
  for (const Operation& op : operations) {
    for (fault f : {fault::device_alloc, fault::copy, fault::host_alloc}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << op.name << ", " << fault_name(f) << " " << n);
        bool fired = false;
        {
          curarray<int> c;
          op.prepare(c);
          int result = 0;
          const unsigned long long before = calls(f);
          test::capture_stdout([&] {
            arm(f, n);
            result = op.run(&c);
            disarm();
          });
          fired = calls(f) - before >= static_cast<unsigned long long>(n);
          cudaGetLastError();
          if (fired)
            EXPECT_NE(result, curarray_ok);
          else
            EXPECT_EQ(result, curarray_ok);
          expect_consistent(c);

          if (c.devptr == nullptr) {
            ASSERT_EQ(curarray_device_send(&c), curarray_ok);
          }
          EXPECT_EQ(op.run(&c), curarray_ok);
          expect_device_matches_host(c);
        }
        EXPECT_EQ(rt::live_allocations(), 0u);
        if (!fired || testing::Test::HasFailure()) break;
      }
    }
  }
}

// What each failure returns and reports, step by step. The push fixture copies blocks as
// memcpy 4 to 6 and rewrites its tables as 7 and 8; the pull fixture copies blocks 0, 2, 3 as
// memcpy 4 to 6 and allocates its host block for array 3 as host allocation 3.
TEST(CurarrayFaults, FailuresReturnTheirCodeAndPrintTheirLabel) {
  struct Case {
    const char* name;
    const Operation& op;
    fault f;
    int n;
    int result;
    const char* output;
    bool mirror_after;
  };
  const Operation& send = operations[0];
  const Operation& push = operations[1];
  const Operation& pull = operations[2];
  const Case cases[] = {
      {"send: length table", send, fault::device_alloc, 1, curarray_device_alloc_failed, "", false},
      {"send: last block copy", send, fault::copy, 4, curarray_copy_to_device_failed, "", false},
      {"send: record", send, fault::device_alloc, 6, curarray_device_alloc_failed, "", false},
      {"push: read record", push, fault::copy, 1, curarray_copy_from_device_failed,
       "curarray_push cuda error: :invalid argument\n", true},
      {"push: temporary table", push, fault::host_alloc, 2, curarray_host_alloc_failed, "", true},
      {"push: new block", push, fault::device_alloc, 2, curarray_device_alloc_failed,
       "curarray_push cuda error: :out of memory\n", true},
      {"push: block copy", push, fault::copy, 5, curarray_copy_to_device_failed,
       "curarray_push cuda error: :invalid argument\n", true},
      {"push: address table", push, fault::copy, 8, curarray_mirror_lost,
       "curarray_push cuda error: :invalid argument\n", false},
      {"push: record", push, fault::copy, 9, curarray_copy_to_device_failed,
       "curarray_push cuda error: :invalid argument\n", true},
      {"pull: read record", pull, fault::copy, 1, curarray_copy_from_device_failed,
       "dbg2 :invalid argument\n", true},
      {"pull: length table", pull, fault::copy, 3, curarray_copy_from_device_failed,
       "dbg3 :invalid argument\n", true},
      {"pull: block copy", pull, fault::copy, 5, curarray_copy_from_device_failed,
       "2 dbg 2 :invalid argument\n", true},
      {"pull: host block", pull, fault::host_alloc, 3, curarray_host_alloc_failed, "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    curarray<int> c;
    tc.op.prepare(c);
    int result = 0;
    const std::string out = test::capture_stdout([&] {
      arm(tc.f, tc.n);
      result = tc.op.run(&c);
      disarm();
    });
    cudaGetLastError();
    EXPECT_EQ(result, tc.result);
    EXPECT_EQ(out, tc.output);
    EXPECT_EQ(c.devptr != nullptr, tc.mirror_after);
    expect_consistent(c);
  }
}

TEST(CurarrayFaults, AFailedDeleteKeepsTheMirrorForALaterOne) {
  curarray<int> c;
  fill(c, {3, 2});
  ASSERT_EQ(curarray_device_send(&c), curarray_ok);
  rt::fail_nth_memcpy(1);
  EXPECT_EQ(curarray_device_delete(&c), curarray_copy_from_device_failed);
  cudaGetLastError();
  expect_consistent(c);
  ASSERT_NE(c.devptr, nullptr);
  ASSERT_EQ(curarray_device_delete(&c), curarray_ok);
  expect_consistent(c);
}
#endif

}  // namespace
}  // namespace ravuzav
