#include "ravuzav/cuvect4.hpp"
