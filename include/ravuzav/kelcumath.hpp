#pragma once

#include "ravuzav/constants.hpp"
