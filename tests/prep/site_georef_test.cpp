/*
 * Checks the UTM zone choice and the kilometre origin that prep bases its local coordinates on, at
 * their edge values.
 */
#include "prep/site_georef.h"

#include <gtest/gtest.h>

namespace skylay {
namespace {

TEST(SiteGeoref, UtmZoneOfTheMeanPosition) {
  struct Case {
    double lat, lon;
    int32_t epsg;
  };
  // Longitude -91.99 gives floor(88.01 / 6) + 1 = zone 15. The equator counts as north.
  const Case cases[] = {
      {45.2, 15.9, 32633},   {-33.9, 18.4, 32734}, {0, 12, 32633},      {-1e-9, 12, 32733},
      {46.84, -91.99, 32615}, {10, -180, 32601},   {10, 179.999, 32660}, {60, 3, 32631},
      {10, 6, 32632},         {10, 5.999999, 32631},
  };
  for (const Case& c : cases) EXPECT_EQ(utmEpsgFor(c.lat, c.lon), c.epsg) << c.lat << " " << c.lon;
}

TEST(SiteGeoref, OriginRoundsToKilometresHalvesAwayFromZero) {
  struct Case {
    double mean, origin;
  };
  // A minus zero from -499.7 would still equal 0 here.
  const Case cases[] = {
      {577499.7, 577000}, {577500, 578000},  {577500.3, 578000}, {5188432.1, 5188000},
      {499.9, 0},         {-499.7, 0},       {-500, -1000},      {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(kilometreOrigin(c.mean), c.origin) << c.mean;
}

}  // namespace
}  // namespace skylay
