/*
 * Turns a site's mean position into a UTM code and a local origin by plain arithmetic.
 */
#include "prep/site_georef.h"

#include <cmath>

namespace skylay {

int32_t utmEpsgFor(double meanLat, double meanLon) {
  // Longitude 7.5 gives floor(187.5 / 6) = 31, so 32632 in the north.
  return (meanLat < 0 ? 32701 : 32601) + static_cast<int32_t>(std::floor((meanLon + 180) / 6));
}

double kilometreOrigin(double mean) { return 1000 * std::round(mean / 1000); }

}  // namespace skylay
