#include "ravuzav/kelcuarray_dops.hpp"
