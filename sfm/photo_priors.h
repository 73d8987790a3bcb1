#pragma once
#include <string>
#include <vector>

#include "geo/georef.h"
#include "model/colmap_model.h"
#include "prep/photo_metadata.h"

namespace skylay {

// What a photo's metadata says about where it was taken, in the local frame of a project.
struct PhotoPrior {
  std::string name;
  Vec3 position;       // local x, y and GPS altitude
  double relAlt = NAN; // barometric height above take-off, metres
  double pitch = -90;  // gimbal pitch, degrees
  RtkStatus rtk;
};

// Every photo of the folder with a usable position, in name order, except those of take-off
// and landing (relative altitude below half the flight's median, as prep drops them).
// Oblique photos stay: they belong in the reconstruction though not in the orthophoto.
std::vector<PhotoPrior> collectPhotoPriors(const std::string& imageDir, const Georef& georef);

}  // namespace skylay
