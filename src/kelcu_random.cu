#include "ravuzav/kelcu_random.hpp"
