#include "ravuzav/cuvect4f.hpp"
