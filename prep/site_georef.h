#pragma once
#include <cstdint>

namespace skylay {

// The UTM code of the zone holding a mean WGS 84 position: 32601.. north, 32701.. south
// (negative latitude), zone floor((lon + 180) / 6) + 1, no special zones and no checks.
int32_t utmEpsgFor(double meanLat, double meanLon);

// The whole kilometre nearest to a mean easting or northing, halves away from zero: the
// local origin of a site.
double kilometreOrigin(double mean);

}  // namespace skylay
