#pragma once
// The header nvcc puts before every .cu file: the runtime, the device built-ins, and what
// rewritten launches and extern __shared__ arrays compile to.
#include "cuda_runtime_api.h"
#include "ravuzav/hostrt/extern_shared.hpp"
#include "ravuzav/hostrt/launch_site.hpp"
