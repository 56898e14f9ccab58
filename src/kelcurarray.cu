#include "ravuzav/kelcurarray.hpp"
