// curarray under arbitrary sequences of resizes, transfers, device-side rewrites, device
// switches, null records and injected runtime failures: never a crash, a documented result,
// the record's invariants after every step, the caller's device restored, and no device
// allocation left once the record is destroyed.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ravuzav/kelcurarray.hpp"

namespace rt = ravuzav::hostrt;
using ravuzav::curarray;

namespace {

const cudaError_t fault_codes[] = {cudaErrorMemoryAllocation, cudaErrorInvalidValue,
                                   cudaErrorLaunchFailure, cudaErrorUnknown};

// The host invariant, and with a mirror, device tables that name exactly the host's blocks and
// describe each with its length. Device memory is host memory here, so it is read directly.
void check_record(const curarray<int>& c) {
  FUZZ_CHECK(c.count >= 0);
  for (int j = 0; j < c.count; ++j) {
    FUZZ_CHECK(c.lengths[j] >= 0);
    FUZZ_CHECK((c.hostarrays[j] == nullptr) == (c.lengths[j] == 0));
  }
  if (c.devptr == nullptr) {
    FUZZ_CHECK(c.device == -1);
    for (int j = 0; j < c.count; ++j)
      FUZZ_CHECK(c.devarrays[j] == nullptr);
    return;
  }
  FUZZ_CHECK(rt::is_device_pointer(c.devptr));
  const curarray<int>& d = *c.devptr;
  FUZZ_CHECK(d.count == c.count && d.device == c.device);
  FUZZ_CHECK(d.devptr == nullptr && d.hostarrays == nullptr);
  for (int j = 0; j < c.count; ++j) {
    FUZZ_CHECK(d.devarrays[j] == c.devarrays[j]);
    FUZZ_CHECK((d.devarrays[j] == nullptr) == (d.lengths[j] == 0));
    if (d.devarrays[j] != nullptr) FUZZ_CHECK(rt::is_device_pointer(d.devarrays[j]));
  }
}

bool device_matches_host(const curarray<int>& c) {
  const curarray<int>& d = *c.devptr;
  for (int j = 0; j < c.count; ++j) {
    if (d.lengths[j] != c.lengths[j]) return false;
    for (int k = 0; k < c.lengths[j]; ++k)
      if (d.devarrays[j][k] != c.hostarrays[j][k]) return false;
  }
  return true;
}

// Every line the transfers print is a "label :description" line of cuda_errortrap.
void check_lines(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    FUZZ_CHECK(end != std::string::npos);
    FUZZ_CHECK(text.find(" :", start) < end);
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input in{data, size};
  const std::size_t live_before = rt::live_allocations();
  rt::set_device_count(3);
  {
    curarray<int> c;
    int steps = 0;
    while (!in.empty() && steps++ < 64) {
      const std::uint8_t op = in.take<std::uint8_t>() % 9;
      const std::uint8_t flags = in.take<std::uint8_t>();
      const int caller_device = (flags & 3) == 3 ? 0 : flags & 3;
      cudaSetDevice(caller_device);
      const int malloc_fault = (flags >> 2) & 7;
      const int memcpy_fault = (flags >> 5) & 7;
      const cudaError_t code = fault_codes[in.take<std::uint8_t>() & 3];
      const bool had_mirror = c.devptr != nullptr;
      const fuzz::printed out;
      int result = ravuzav::curarray_ok;
      bool transfer = true;
      rt::fail_nth_malloc(malloc_fault, code);
      rt::fail_nth_memcpy(memcpy_fault, code);
      switch (op) {
        case 0:
          c.resize(in.take<std::int8_t>() % 24);
          transfer = false;
          break;
        case 1:
        case 2: {
          const int j = in.take<std::int8_t>() % 26;
          c.resize_array(j, in.take<std::int8_t>() % 40);
          if (j >= 0 && j < c.count && c.lengths[j] > 0)
            c.hostarrays[j][0] = in.take<std::int32_t>();
          transfer = false;
          break;
        }
        case 3:
          result = ravuzav::curarray_device_send(&c);
          break;
        case 4:
          result = ravuzav::curarray_push(&c);
          break;
        case 5:
          result = ravuzav::curarray_pull(&c);
          break;
        case 6:
          result = ravuzav::curarray_device_delete(&c);
          break;
        case 7:
          // A kernel that rewrites the values in place, on the record's own device.
          if (c.devptr != nullptr && cudaSetDevice(c.device) == cudaSuccess) {
            ravuzav::launch(ravuzav::test_kelcurarray1_kf1, 1 + (flags & 7), 1, c.devptr);
            cudaDeviceSynchronize();
          }
          transfer = false;
          break;
        default: {
          // A null record is refused by every routine.
          curarray<int>* none = nullptr;
          FUZZ_CHECK(ravuzav::curarray_device_send(none) == ravuzav::curarray_null_record);
          FUZZ_CHECK(ravuzav::curarray_push(none) == ravuzav::curarray_null_record);
          FUZZ_CHECK(ravuzav::curarray_pull(none) == ravuzav::curarray_null_record);
          FUZZ_CHECK(ravuzav::curarray_device_delete(none) == ravuzav::curarray_null_record);
          transfer = false;
        }
      }
      rt::fail_nth_malloc(0);
      rt::fail_nth_memcpy(0);
      FUZZ_CHECK(result <= ravuzav::curarray_ok && result >= ravuzav::curarray_mirror_lost &&
                 result != 0);
      if (op == 3 || op == 6) {
        // Success leaves a mirror after a send and none after a release.
        if (result == ravuzav::curarray_ok) FUZZ_CHECK((c.devptr != nullptr) == (op == 3));
      }
      if ((op == 4 || op == 5) && !had_mirror) FUZZ_CHECK(result == ravuzav::curarray_no_mirror);
      if (op == 4 && result == ravuzav::curarray_ok) FUZZ_CHECK(device_matches_host(c));
      if (transfer) {
        int now = -1;
        FUZZ_CHECK(cudaGetDevice(&now) == cudaSuccess && now == caller_device);
      }
      check_lines(out.text());
      cudaGetLastError();
      check_record(c);
    }
    cudaSetDevice(0);
  }
  FUZZ_CHECK(rt::live_allocations() == live_before);
  rt::set_device_count(1);
  cudaGetLastError();
  return 0;
}
