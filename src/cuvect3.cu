#include "ravuzav/cuvect3.hpp"
