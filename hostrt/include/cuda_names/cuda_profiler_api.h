#pragma once
// Profiler control: nothing to start or stop on the CPU, but the calls exist.
#include "cuda_runtime_api.h"
