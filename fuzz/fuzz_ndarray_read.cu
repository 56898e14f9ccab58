// fread_ndarray on arbitrary byte streams, record after record: never a crash, the status a
// parser written here expects, both records empty on failure, and the stream left exactly at
// the end of a record that was read. Then the round trip: records fwrite_ndarray wrote read
// back with the same shape and the same element bits.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

std::int32_t le32(const std::uint8_t* p) {
  const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                          std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

struct expected {
  int status;
  long end;  // where the stream stands after a record that was read
  std::vector<std::int32_t> dims;
  std::vector<std::uint32_t> elements;
};

// The record at bytes[at, n), as the format and the reader's statuses describe it.
expected parse(const std::uint8_t* bytes, std::size_t n, std::size_t at) {
  expected e{};
  const std::size_t left = n - at;
  if (left == 0) return {ravuzav::fread_ndarray_end_of_file, 0, {}, {}};
  if (left < 4) return {ravuzav::fread_ndarray_truncated, 0, {}, {}};
  const long long d = le32(bytes + at);
  if (d < 0) return {ravuzav::fread_ndarray_negative_dimensions, 0, {}, {}};
  if (d == 0) return {ravuzav::fread_ndarray_ok, static_cast<long>(at + 4), {}, {}};
  if (static_cast<unsigned long long>(left - 4) < 4ull * d)
    return {ravuzav::fread_ndarray_truncated, 0, {}, {}};
  // Any dimension below 1 makes the size 0; otherwise the exact product, capped.
  long long size = 1;
  for (long long k = 0; k < d; ++k) {
    const std::int32_t v = le32(bytes + at + 4 + 4 * k);
    e.dims.push_back(v);
    if (v <= 0) size = 0;
    if (size > 0) size = size > INT_MAX / v ? static_cast<long long>(INT_MAX) + 1 : size * v;
  }
  if (size > INT_MAX) return {ravuzav::fread_ndarray_too_large, 0, {}, {}};
  const std::size_t body = at + 4 + 4 * static_cast<std::size_t>(d);
  if ((n - body) / 4 < static_cast<std::size_t>(size))
    return {ravuzav::fread_ndarray_truncated, 0, {}, {}};
  for (long long k = 0; k < size; ++k)
    e.elements.push_back(static_cast<std::uint32_t>(le32(bytes + body + 4 * k)));
  e.status = ravuzav::fread_ndarray_ok;
  e.end = static_cast<long>(body + 4 * static_cast<std::size_t>(size));
  return e;
}

void expect_record(const ravuzav::cuarray<int>& shape, const ravuzav::cuarray<float>& elements,
                   const std::vector<std::int32_t>& dims, const std::vector<std::uint32_t>& bits) {
  FUZZ_CHECK(shape.length == static_cast<int>(dims.size()));
  for (int i = 0; i < shape.length; ++i)
    FUZZ_CHECK(shape.data[i] == dims[i]);
  FUZZ_CHECK(elements.length == static_cast<int>(bits.size()));
  for (int i = 0; i < elements.length; ++i)
    FUZZ_CHECK(fuzz::bits(elements.data[i]) == bits[i]);
}

// Reads every record of bytes[0, n) until a status other than ok, checking each one.
void read_all(const std::uint8_t* bytes, std::size_t n) {
  std::vector<std::uint8_t> copy(bytes, bytes + n);
  copy.push_back(0);  // a valid buffer address even for an empty stream
  std::FILE* fp = fmemopen(copy.data(), n, "rb");
  FUZZ_CHECK(fp != nullptr);
  ravuzav::cuarray<int> shape;
  ravuzav::cuarray<float> elements;
  // Stale contents that any failure must clear.
  shape.resize(2);
  elements.resize(3);
  std::size_t at = 0;
  for (;;) {
    const expected want = parse(bytes, n, at);
    const int status = ravuzav::fread_ndarray(fp, &shape, &elements);
    FUZZ_CHECK(status == want.status);
    if (status != ravuzav::fread_ndarray_ok) {
      FUZZ_CHECK(shape.length == 0 && elements.length == 0);
      break;
    }
    expect_record(shape, elements, want.dims, want.elements);
    FUZZ_CHECK(std::ftell(fp) == want.end);
    at = static_cast<std::size_t>(want.end);
  }
  std::fclose(fp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    ravuzav::cuarray<int> shape;
    ravuzav::cuarray<float> elements;
    shape.resize(1);
    FUZZ_CHECK(ravuzav::fread_ndarray(nullptr, &shape, &elements) ==
               ravuzav::fread_ndarray_null_stream);
    FUZZ_CHECK(shape.length == 0 && elements.length == 0);
    read_all(data, 0);
    return 0;
  }
  if ((data[0] & 1) == 0) {
    read_all(data + 1, size - 1);
    return 0;
  }

  // Round trip: up to four records, each written only when its shape and element count agree.
  fuzz::input in{data + 1, size - 1};
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  FUZZ_CHECK(out != nullptr);
  struct record {
    std::vector<std::int32_t> dims;
    std::vector<std::uint32_t> bits;
  };
  std::vector<record> written;
  for (int r = 0; r < 4 && !in.empty(); ++r) {
    record rec;
    rec.dims.resize(in.take<std::uint8_t>() % 6);
    // Mostly tiny dimensions, sometimes large ones whose product only a zero can rescue.
    long long count = 1;
    bool zero = false;
    for (std::int32_t& d : rec.dims) {
      const std::int32_t raw = in.take<std::int32_t>();
      d = (raw & 0x40000000) ? raw % 70000 : raw % 5;
      if (d <= 0) zero = true;
      if (!zero && count <= 4096) count *= d;
    }
    if (zero) count = 0;
    if (count > 4096) continue;  // more elements than this target writes
    ravuzav::cuarray<int> shape;
    shape.resize(static_cast<int>(rec.dims.size()));
    for (int i = 0; i < shape.length; ++i)
      shape.data[i] = rec.dims[i];
    ravuzav::cuarray<float> elements;
    elements.resize(static_cast<int>(count));
    for (int i = 0; i < elements.length; ++i) {
      elements.data[i] = in.take<float>();
      rec.bits.push_back(fuzz::bits(elements.data[i]));
    }
    FUZZ_CHECK(ravuzav::fwrite_ndarray(out, &shape, &elements) == ravuzav::fwrite_ndarray_ok);
    // A record without dimensions keeps no element in the file, and reads back without one.
    if (rec.dims.empty()) rec.bits.clear();
    written.push_back(rec);
  }
  std::fclose(out);

  std::vector<std::uint8_t> bytes(buf, buf + len);
  std::free(buf);
  bytes.push_back(0);  // a valid buffer address even for an empty stream
  std::FILE* fp = fmemopen(bytes.data(), len, "rb");
  FUZZ_CHECK(fp != nullptr);
  ravuzav::cuarray<int> shape;
  ravuzav::cuarray<float> elements;
  for (const record& rec : written) {
    FUZZ_CHECK(ravuzav::fread_ndarray(fp, &shape, &elements) == ravuzav::fread_ndarray_ok);
    expect_record(shape, elements, rec.dims, rec.bits);
  }
  FUZZ_CHECK(ravuzav::fread_ndarray(fp, &shape, &elements) == ravuzav::fread_ndarray_end_of_file);
  FUZZ_CHECK(shape.length == 0 && elements.length == 0);
  std::fclose(fp);
  return 0;
}
