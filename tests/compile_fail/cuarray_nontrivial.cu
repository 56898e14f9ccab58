// Must not compile: a std::string cannot be copied to a device as raw bytes.
#include <string>

#include "ravuzav/kelcuarray.hpp"

int main() {
  ravuzav::cuarray<std::string> names;
  return names.length;
}
