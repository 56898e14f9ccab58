// Writes the records the NumPy reader's tests expect to the file named first on the command line:
// shapes [3, 4] and [5], then a record without dimensions, then a shape with a zero dimension;
// or, given a count after the name, two records of shape [2, count / 2] for the memory test.
// Element k of a record is k * 0.25 - 1.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ravuzav/kelcuarray_dops.hpp"

namespace {

int write(std::FILE* fp, const std::vector<int>& dims, int count) {
  ravuzav::cuarray<int> shape;
  shape.resize(static_cast<int>(dims.size()));
  for (int i = 0; i < shape.length; ++i)
    shape.data[i] = dims[i];
  ravuzav::cuarray<float> elements;
  elements.resize(count);
  for (int k = 0; k < count; ++k)
    elements.data[k] = k * 0.25f - 1.0f;
  return ravuzav::fwrite_ndarray(fp, &shape, &elements);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  std::FILE* fp = std::fopen(argv[1], "wb");
  if (fp == nullptr) return 1;
  bool ok;
  if (argc == 3) {
    const int half = std::atoi(argv[2]) / 2;
    ok = half > 0 && write(fp, {2, half}, 2 * half) == ravuzav::fwrite_ndarray_ok &&
         write(fp, {2, half}, 2 * half) == ravuzav::fwrite_ndarray_ok;
  } else {
    ok = write(fp, {3, 4}, 12) == ravuzav::fwrite_ndarray_ok &&
         write(fp, {5}, 5) == ravuzav::fwrite_ndarray_ok &&
         write(fp, {}, 1) == ravuzav::fwrite_ndarray_ok &&
         write(fp, {2, 0}, 0) == ravuzav::fwrite_ndarray_ok;
  }
  return std::fclose(fp) == 0 && ok ? 0 : 1;
}
