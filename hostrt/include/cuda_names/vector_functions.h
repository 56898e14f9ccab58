#pragma once
// The make_ functions of CUDA's vector types.
#include "ravuzav/hostrt/vector_types.hpp"
