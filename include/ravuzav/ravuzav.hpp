#pragma once
// Everything the library offers, in one include.

#include "ravuzav/kelcu_cudafunctions.hpp"
#include "ravuzav/kelcugeom.hpp"
#include "ravuzav/zariruva2.hpp"
#include "ravuzav/kelcumath.hpp"
#include "ravuzav/kelcuarray.hpp"
#include "ravuzav/kelcuarray_dops.hpp"
#include "ravuzav/kelcurarray.hpp"
#include "ravuzav/kelcu_random.hpp"
#include "ravuzav/kelcu_comp128.hpp"
#include "ravuzav/kelcu_comp64.hpp"
#include "ravuzav/cuvect2.hpp"
#include "ravuzav/cuvect2f.hpp"
#include "ravuzav/cuvect3.hpp"
#include "ravuzav/cuvect3f.hpp"
#include "ravuzav/cuvect4.hpp"
#include "ravuzav/cuvect4f.hpp"
