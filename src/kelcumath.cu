#include "ravuzav/kelcumath.hpp"
