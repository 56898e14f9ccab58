#pragma once
// The header nvcc puts before every .cu file: the runtime, the device built-ins, and what
// rewritten launches and extern __shared__ arrays compile to; also the C library that nvcc's
// own header makes visible without an include (printf, malloc, memcpy, clock, sqrtf, ...).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "cuda_runtime_api.h"
#include "library_types.h"
#include "ravuzav/hostrt/extern_shared.hpp"
#include "ravuzav/hostrt/launch_site.hpp"
