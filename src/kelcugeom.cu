#include "ravuzav/kelcugeom.hpp"
