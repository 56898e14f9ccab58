#include <cstdio>

#include "ravuzav/constants.hpp"

// The driver touches no device and runs none of the self-tests; arguments are ignored.
int main() {
  std::printf("ZARIRUVA2: Cuda Library Tests.\n");
  return 0;
}
