#pragma once
// The CUDA Runtime's calls and types, answered by the CPU runtime.
#include "ravuzav/hostrt/grid.hpp"
#include "ravuzav/hostrt/runtime.hpp"
