#include "ravuzav/zariruva2.hpp"
