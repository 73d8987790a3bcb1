#include "prep/prep_command.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/format.h"
#include "geo/georef.h"
#include "core/median.h"
#include "core/text_file.h"
#include "geo/wgs84_transform.h"
#include "prep/photo_metadata.h"
#include "prep/site_georef.h"

namespace skylay {

namespace {

std::string num(double v) { return formatG(v, 10); }

// Drops photos of take-off and landing: relative altitude below half the flight's median.
size_t dropLowPhotos(std::vector<Gps>& kept) {
  std::vector<double> heights;
  for (const Gps& g : kept)
    if (!std::isnan(g.relAlt)) heights.push_back(g.relAlt);
  if (heights.empty()) return 0;
  double threshold = 0.5 * upperMedian(heights);
  size_t before = kept.size();
  std::erase_if(kept, [&](const Gps& g) { return g.relAlt < threshold; });
  return before - kept.size();
}

}  // namespace

int runPrep(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: skylay prep <image_dir> <image_list> <out_dir>\n";
    return 2;
  }
  const std::string imageDir = argv[1];
  const std::string outDir = argv[3];

  std::vector<Gps> kept;
  PhotoCalibration calibration;
  size_t withoutGps = 0, oblique = 0;
  std::ifstream list(argv[2]);
  std::string line;
  while (std::getline(list, line)) {
    if (line.empty()) continue;
    PhotoMetadata meta = readPhotoMetadata(imageDir + "/" + line, line, calibration.focal == 0);
    if (!meta.usable) {
      ++withoutGps;
      continue;
    }
    if (meta.calibration.complete()) calibration = meta.calibration;
    if (meta.gps.pitch > -60) {
      ++oblique;
      continue;
    }
    kept.push_back(std::move(meta.gps));
  }
  size_t low = dropLowPhotos(kept);

  if (low) std::cout << low << " photos from take-off/landing skipped\n";
  if (withoutGps) std::cout << withoutGps << " photos without GPS skipped\n";
  if (oblique) std::cout << oblique << " oblique photos skipped\n";
  std::cout.flush();
  if (kept.size() < 3) throw std::runtime_error("not enough downward photos with GPS");

  std::string use;
  for (const Gps& g : kept) use += g.name + "\n";
  writeTextFile(outDir + "/use.txt", use);
  std::string camera;
  if (calibration.focal > 0)
    camera = num(calibration.focal) + " " + num(calibration.focal) + " " + num(calibration.cx) +
             " " + num(calibration.cy) + "\n";
  writeTextFile(outDir + "/camera.txt", camera);

  double sumLat = 0, sumLon = 0;
  for (const Gps& g : kept) sumLat += g.lat, sumLon += g.lon;
  const double n = static_cast<double>(kept.size());
  Georef georef;
  georef.epsg = utmEpsgFor(sumLat / n, sumLon / n);

  std::vector<double> east, north;
  double sumEast = 0, sumNorth = 0;
  {
    Wgs84Transform toUtm(georef.epsg, Wgs84Transform::Direction::ToProjected);
    for (const Gps& g : kept) {
      double e = g.lon, nn = g.lat;
      toUtm.convert(e, nn);
      east.push_back(e);
      north.push_back(nn);
      sumEast += e;
      sumNorth += nn;
    }
  }
  georef.ox = kilometreOrigin(sumEast / n);
  georef.oy = kilometreOrigin(sumNorth / n);
  georef.save(outDir + "/georef.txt");

  std::string ref, gps;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Gps& g = kept[i];
    std::string position =
        g.name + " " + num(east[i] - georef.ox) + " " + num(north[i] - georef.oy) + " " + num(g.alt);
    ref += position + "\n";
    // Any NaN yaw is a missing one; "-nan" would not read back as one.
    gps += position + " " + (std::isnan(g.yaw) ? std::string("nan") : num(g.yaw)) + "\n";
  }
  writeTextFile(outDir + "/ref.txt", ref);
  writeTextFile(outDir + "/gps.txt", gps);

  std::cout << kept.size() << " photos, EPSG:" << georef.epsg << "\n";
  return 0;
}

}  // namespace skylay
