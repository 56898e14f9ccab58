#pragma once
// Part of <cooperative_groups.h> here; the name exists for programs that include it.
#include "../cooperative_groups.h"
