// The same user's file built as if it kept the written order, so under the library's own names.
#include "contracted_user.cpp"
