/*
 * Forwards to std::isfinite, so infinities and NaN both give false.
 */
#include "debug/capture.h"

#include <cmath>

namespace halvren {

bool finite(double x) { return std::isfinite(x); }

}  // namespace halvren
