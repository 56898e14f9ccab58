#include "ravuzav/cuvect2f.hpp"
