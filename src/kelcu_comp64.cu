#include "ravuzav/kelcu_comp64.hpp"
