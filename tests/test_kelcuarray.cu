#include "support/support.hpp"
TEST(Placeholder, Builds) { SUCCEED(); }
