#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "geo/georef.h"
#include "sample/camera_model.h"
#include "sample/random.h"

namespace skylay::sample {

enum class ShotKind { Survey, Takeoff, Landing, Oblique, NoGps };
const char* shotKindName(ShotKind kind);

// One photo of the flight.
struct Shot {
  std::string name;
  ShotKind kind = ShotKind::Survey;
  // Planned horizontal position in metres east and north of the site centre.
  double siteX = 0, siteY = 0;
  double relAlt = 0;                  // true height above the take-off ground
  double yaw = 0, pitch = -90, roll = 0;  // gimbal angles in degrees, as reported
  // Filled once the site is placed:
  Vec3 centre;                        // true centre, local coordinates
  double lon = 0, lat = 0;            // true position, WGS 84
  Pose pose;                          // true pose
  std::array<double, 3> gain{1, 1, 1};  // exposure gain per channel, linear light
  // The metadata as written (GPS with its noise), and the values prep reads back.
  bool hasGps = true;
  bool xmpPosition = true;            // false: the position is in EXIF only
  std::string latText, lonText, altText, relAltText;
  double gpsLat = 0, gpsLon = 0, gpsAlt = 0;
};

struct FlightOptions {
  int32_t lines = 3;
  int32_t perLine = 8;
  double height = 80;          // above take-off
  double forwardOverlap = 0.75;
  double sideOverlap = 0.65;
  double gpsNoise = 0;         // metres, standard deviation of the written GPS position
};

// Serpentine survey lines plus take-off, landing, oblique and no-GPS photos, named
// DJI_0001.JPG ... in capture order. The take-off point is returned in site coordinates.
std::vector<Shot> planFlight(const FlightOptions& options, const CameraModel& camera, Random& rng,
                             double& takeoffX, double& takeoffY);

// What prep keeps of the written metadata: GPS present, pitch at most -60, relative
// altitude not below half the upper median.
std::vector<bool> prepKeeps(const std::vector<Shot>& shots);

// The UTM code and kilometre origin that prep chooses for the kept photos, from the
// written latitude and longitude texts read back as prep reads them.
Georef prepGeoref(const std::vector<Shot>& shots, const std::vector<bool>& kept);

// The survey camera for a photo size: about 72 degrees across, mild barrel distortion
// and a principal point a little off the centre.
CameraModel defaultCamera(int32_t width, int32_t height);

}  // namespace skylay::sample
