#include "ravuzav/cuvect4.hpp"

namespace ravuzav {

// Every member compiled for host and device here, whether or not a caller uses it.
template struct basic_cuvect4<double>;
template struct basic_cumat4<double>;

}  // namespace ravuzav
