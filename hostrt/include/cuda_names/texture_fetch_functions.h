#pragma once
// No CPU counterpart. A missing include is the one fatal preprocessor error, so the build
// stops at this line, without follow-on errors from the code that uses the header.
#include "textures (texture_fetch_functions.h) are not supported on the host backend"
