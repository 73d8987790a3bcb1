/*
 * Turns photo metadata into positions in the local frame, then removes low photos in a second
 * pass, since the cutoff depends on all the heights.
 */
#include "sfm/photo_priors.h"

#include <algorithm>

#include "core/median.h"
#include "geo/wgs84_transform.h"
#include "prep/photo_list.h"

namespace skylay {

std::vector<PhotoPrior> collectPhotoPriors(const std::string& imageDir, const Georef& georef) {
  Wgs84Transform toLocal(georef.epsg, Wgs84Transform::Direction::ToProjected);
  std::vector<PhotoPrior> priors;
  for (const std::string& name : listPhotoFiles(imageDir)) {
    PhotoMetadata meta = readPhotoMetadata(imageDir + "/" + name, name, false);
    if (!meta.usable) continue;
    PhotoPrior p;
    p.name = name;
    // Longitude goes in as e, latitude as n; convert overwrites both.
    double e = meta.gps.lon, n = meta.gps.lat;
    toLocal.convert(e, n);
    p.position = {e - georef.ox, n - georef.oy, meta.gps.alt};
    p.relAlt = meta.gps.relAlt;
    p.pitch = meta.gps.pitch;
    p.rtk = meta.rtk;
    priors.push_back(std::move(p));
  }
  std::vector<double> heights;
  for (const PhotoPrior& p : priors)
    if (!std::isnan(p.relAlt)) heights.push_back(p.relAlt);
  if (!heights.empty()) {
    const double threshold = 0.5 * upperMedian(heights);
    // NaN compares false, so photos without a relative altitude stay. With a median of 80 m, 39 m
    // goes and 40 m stays.
    std::erase_if(priors, [&](const PhotoPrior& p) { return p.relAlt < threshold; });
  }
  return priors;
}

}  // namespace skylay
