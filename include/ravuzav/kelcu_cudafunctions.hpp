#pragma once

#include "ravuzav/constants.hpp"

namespace ravuzav {

/// Reads and clears the calling thread's pending CUDA error. With none, prints nothing and
/// returns 0; otherwise prints "<label> :<description>" on standard output and returns 1.
/// It does not synchronise: a kernel still running reports only after a synchronisation.
int cuda_errortrap(const char* label);

}  // namespace ravuzav
