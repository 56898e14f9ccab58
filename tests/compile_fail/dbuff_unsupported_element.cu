// Must not compile: the buffer routines name the element types they take instead of leaving a
// link error for any other.
#include "ravuzav/kelcuarray_dops.hpp"

short sum_of_shorts(const short* buffer, int n) {
  return ravuzav::dbuff_sum(buffer, n);
}
