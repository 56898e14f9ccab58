#pragma once
// Of the driver API header, the types the runtime shares with it; the driver's own calls are
// not provided on the host backend.
#include "cuda_runtime_api.h"

using CUstream = cudaStream_t;
using CUevent = cudaEvent_t;
using CUdeviceptr = unsigned long long;
