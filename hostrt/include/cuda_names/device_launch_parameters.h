#pragma once
// threadIdx, blockIdx, blockDim, gridDim and warpSize.
#include "ravuzav/hostrt/coordinates.hpp"
#include "ravuzav/hostrt/runtime.hpp"
