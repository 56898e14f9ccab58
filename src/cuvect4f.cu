#include "ravuzav/cuvect4f.hpp"

namespace ravuzav {

// Every member compiled for host and device here, whether or not a caller uses it.
template struct basic_cuvect4<float>;
template struct basic_cumat4<float>;

}  // namespace ravuzav
