// Mirrors under arbitrary records, device-side length changes, copies back and injected runtime
// failures: never a crash, always a documented status, no device allocation left once the
// mirror is released.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "ravuzav/kelcuarray.hpp"

namespace rt = ravuzav::hostrt;

namespace {

using fuzz::input;

// A release whose n-th copy fails (0: none) either frees the mirror or keeps it whole.
void cuarray_release_with_faults(const ravuzav::cuarray<float>& rec, ravuzav::cuarray<float>** d,
                                 int n) {
  ravuzav::cuarray<float>* const before = *d;
  rt::fail_nth_memcpy(n);
  rec.device_delete(d);
  rt::fail_nth_memcpy(0);
  FUZZ_CHECK(*d == nullptr || *d == before);
  cudaGetLastError();
}

// Device code may shorten the mirror or make its length negative before the copy back; the
// record then holds the mirror's elements, or is as it was after a failed step.
void pull_with_faults(ravuzav::cuarray<float>& rec, ravuzav::cuarray<float>** d, input& in) {
  ravuzav::cuarray<float>* const mirror = *d;
  const int sent = mirror->length;  // device memory is host memory on this backend
  const int length = static_cast<int>(in.take<std::uint16_t>() % (sent + 2)) - 1;
  mirror->length = length;
  const int length_before = rec.length;
  float* const block_before = rec.data;
  rt::fail_nth_memcpy(in.take<std::uint8_t>() % 3);
  const int status = rec._device_pull_overwrite(d);
  rt::fail_nth_memcpy(0);
  cudaGetLastError();
  FUZZ_CHECK(*d == mirror);
  if (status == 1) {
    const int expect = length < 0 || mirror->data == nullptr ? 0 : length;
    FUZZ_CHECK(rec.length == expect && (expect == 0) == (rec.data == nullptr));
    for (int i = 0; i < expect; ++i)
      FUZZ_CHECK(rec.data[i] == static_cast<float>(i) * 0.5f);
  } else {
    FUZZ_CHECK(status == -2 || status == -4);
    FUZZ_CHECK(rec.length == length_before && rec.data == block_before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input in{data, size};
  const std::size_t live_before = rt::live_allocations();
  ravuzav::cuarray<float> rec;
  rec.resize(in.take<std::uint16_t>() % 4096);
  for (int i = 0; i < rec.length; ++i)
    rec.data[i] = static_cast<float>(i) * 0.5f;
  const std::int32_t claimed = in.take<std::int32_t>();
  const bool lie_about_length = in.take<std::uint8_t>() & 1;
  const int saved_length = rec.length;
  if (lie_about_length && claimed < 0) rec.length = claimed;  // negative lengths mirror empty

  ravuzav::cuarray<float>* d = nullptr;
  FUZZ_CHECK(rec._device_send_overwrite(nullptr) == -6);
  FUZZ_CHECK(rec._device_pull_overwrite(nullptr) == -1 && rec._device_pull_overwrite(&d) == -1);
  rec.device_delete(nullptr);
  const int sends = 1 + in.take<std::uint8_t>() % 3;
  for (int s = 0; s < sends; ++s) {
    const std::uint8_t plan = in.take<std::uint8_t>();
    // A release that cannot read the device record keeps the mirror; a send over it then
    // returns -5 and leaves it as it was.
    const bool resend_over_mirror = d != nullptr && (plan & 1);
    if (d != nullptr && !resend_over_mirror) {
      cuarray_release_with_faults(rec, &d, in.take<std::uint8_t>() % 3);
    }
    ravuzav::cuarray<float>* const old = d;
    rt::fail_nth_malloc(in.take<std::uint8_t>() % 4);
    rt::fail_nth_memcpy(in.take<std::uint8_t>() % 5);
    const int status = rec._device_send_overwrite(&d);
    FUZZ_CHECK(status == 1 || (status >= -5 && status <= -1));
    if (status == -5) FUZZ_CHECK(old != nullptr && d == old);
    if (status == 1) {
      FUZZ_CHECK(d != nullptr);
      ravuzav::cuarray<float> staged;
      rt::fail_nth_memcpy(0);
      FUZZ_CHECK(cudaMemcpy(&staged, d, sizeof staged, cudaMemcpyDeviceToHost) == cudaSuccess);
      const int expect = rec.length < 0 ? 0 : rec.length;
      FUZZ_CHECK(staged.length == expect);
      if (expect > 0) {
        std::vector<float> back(expect);
        FUZZ_CHECK(cudaMemcpy(back.data(), staged.data, expect * sizeof(float),
                              cudaMemcpyDeviceToHost) == cudaSuccess);
        FUZZ_CHECK(std::memcmp(back.data(), rec.data, expect * sizeof(float)) == 0);
      } else {
        FUZZ_CHECK(staged.data == nullptr);
      }
      staged.data = nullptr;
      staged.length = 0;
      if (plan & 2) pull_with_faults(rec, &d, in);
    } else if (status != -3 && status != -5) {
      FUZZ_CHECK(d == nullptr);
    }
  }
  rt::fail_nth_malloc(0);
  cuarray_release_with_faults(rec, &d, in.take<std::uint8_t>() % 2);
  rt::fail_nth_memcpy(0);
  rec.device_delete(&d);
  FUZZ_CHECK(d == nullptr);
  FUZZ_CHECK(rt::live_allocations() == live_before);
  cudaGetLastError();
  rec.length = saved_length;
  return 0;
}
