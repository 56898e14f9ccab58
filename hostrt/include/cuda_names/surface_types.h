#pragma once
// No CPU counterpart. A missing include is the one fatal preprocessor error, so the build
// stops at this line, without follow-on errors from the code that uses the header.
#include "surfaces (surface_types.h) are not supported on the host backend"
