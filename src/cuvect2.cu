#include "ravuzav/cuvect2.hpp"
