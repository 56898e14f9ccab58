#pragma once
// Every device function group nvcc makes visible.
#include "ravuzav/hostrt/device_functions.hpp"
