// Must not compile: the ragged array is built for int, float and double only.
#include "ravuzav/kelcurarray.hpp"

int main() {
  ravuzav::curarray<short> ragged;
  return ragged.count;
}
