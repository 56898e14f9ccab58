#include "ravuzav/kelcu_comp128.hpp"
