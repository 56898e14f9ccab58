#pragma once
// CUDA's vector types and dim3.
#include "ravuzav/hostrt/vector_types.hpp"
