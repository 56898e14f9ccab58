// fwrite_ndarray with arbitrary shapes, lengths and element counts: never a crash, nothing
// written on a size mismatch, and otherwise exactly the bytes an independent writer produces.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "ravuzav/kelcuarray_dops.hpp"

namespace {

void put_le32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The element count a shape asks for, in exact arithmetic: 0 after any dimension below 1,
// 1 for no dimensions, and capped where it no longer fits in 64 bits.
long long shape_size(const std::vector<int>& dims) {
  __int128 size = 1;
  for (int d : dims) {
    if (d <= 0) return 0;
    size *= d;
    if (size > LLONG_MAX) size = LLONG_MAX;
  }
  return static_cast<long long>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input in{data, size};
  const std::uint8_t mode = in.take<std::uint8_t>();
  const bool null_stream = (mode & 7) == 0;
  const bool negative_length = (mode & 0x18) == 0x18;  // a negative shape length over real data
  const bool match_shape = mode & 0x20;

  std::vector<int> dims(in.take<std::uint8_t>() % 9);
  for (int& d : dims) {
    // Mostly small dimensions, so that shapes are often satisfiable; sometimes any value.
    const std::int32_t raw = in.take<std::int32_t>();
    d = (raw & 0x40000000) ? raw : raw % 7;
  }
  // A shape record with no dimensions, or a negative length, asks for one element.
  const long long size_seen = negative_length ? 1 : shape_size(dims);
  int count = in.take<std::uint16_t>() % 2048;
  if (match_shape && size_seen < 2048) count = static_cast<int>(size_seen);

  ravuzav::cuarray<int> shape;
  shape.resize(static_cast<int>(dims.size()));
  for (int i = 0; i < shape.length; ++i)
    shape.data[i] = dims[i];
  ravuzav::cuarray<float> elements;
  elements.resize(count);
  for (int i = 0; i < elements.length; ++i)
    elements.data[i] = in.take<float>();
  const int saved_length = shape.length;
  std::int32_t claimed = 0;
  if (negative_length) {
    claimed = in.take<std::int32_t>();
    if (claimed > 0) claimed = -claimed;
    shape.length = claimed;
    dims.clear();
  }

  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* fp = null_stream ? nullptr : open_memstream(&buf, &len);
  FUZZ_CHECK(null_stream || fp != nullptr);
  const fuzz::printed out;
  const int status = ravuzav::fwrite_ndarray(fp, &shape, &elements);
  const std::string printed = out.text();
  std::vector<unsigned char> written;
  if (fp != nullptr) {
    std::fclose(fp);
    written.assign(buf, buf + len);
    std::free(buf);
  }
  shape.length = saved_length;

  if (null_stream) {
    FUZZ_CHECK(status == ravuzav::fwrite_ndarray_null_stream);
    FUZZ_CHECK(printed == "fwrite_ndarray: fp=NULL\n");
    return 0;
  }
  if (count != size_seen) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "fwrite_ndarray: buffer is size %lld, while shape is size %lld\n",
                  static_cast<long long>(count), size_seen);
    FUZZ_CHECK(status == ravuzav::fwrite_ndarray_size_mismatch);
    FUZZ_CHECK(printed == line);
    FUZZ_CHECK(written.empty());
    return 0;
  }
  std::vector<unsigned char> want;
  put_le32(want, static_cast<std::uint32_t>(negative_length ? claimed : saved_length));
  for (int d : dims)
    put_le32(want, static_cast<std::uint32_t>(d));
  if (!dims.empty() && size_seen != 0)
    for (int i = 0; i < count; ++i)
      put_le32(want, fuzz::bits(elements.data[i]));
  FUZZ_CHECK(status == ravuzav::fwrite_ndarray_ok);
  FUZZ_CHECK(printed.empty());
  FUZZ_CHECK(written == want);
  return 0;
}
