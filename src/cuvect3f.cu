#include "ravuzav/cuvect3f.hpp"
