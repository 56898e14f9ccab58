#pragma once
// Cooperative groups: blocks, tiles, coalesced groups and the grid of a cooperative launch.
#include "cuda_runtime.h"
#include "ravuzav/hostrt/cooperative_groups.hpp"
