/*
 * Turns a flight's photo list into project files in one pass from top to bottom. Photo names go
 * through the metadata reader one at a time, and those that pass the position and pitch tests
 * collect in kept; the height test then runs over that whole set. The mean position of the photos
 * left gives the UTM code, which must be known before they can be projected, and the mean of the
 * projected positions gives the local origin that is subtracted in ref.txt and gps.txt. Bad input
 * ends the run with an exception that runPrep leaves to its caller.
 */
#include "prep/prep_command.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/command_line.h"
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
  // Photos without a relative altitude stay out of the median, and the test below keeps them as
  // well, because a comparison with NaN is false.
  std::vector<double> heights;
  for (const Gps& g : kept)
    if (!std::isnan(g.relAlt)) heights.push_back(g.relAlt);
  // With no height known there is no median to take, so nothing is dropped.
  if (heights.empty()) return 0;
  // Heights 10, 80, 100, 100 and 120 have the median 100, so the threshold is 50 and only the
  // first photo goes.
  double threshold = 0.5 * upperMedian(heights);
  size_t before = kept.size();
  std::erase_if(kept, [&](const Gps& g) { return g.relAlt < threshold; });
  return before - kept.size();
}

const char* kWrites =
    "use.txt      the kept photos, one name per line (the photos to reconstruct)\n"
    "camera.txt   fx fy cx cy in pixels (COLMAP's PINHOLE parameters); empty without calibration\n"
    "georef.txt   the project's system and local origin: \"epsg <code>\", \"ox <m>\", \"oy <m>\"\n"
    "ref.txt      name x y z per kept photo: reference positions for the reconstruction, local\n"
    "             coordinates (metres east and north of the origin, height)\n"
    "gps.txt      name x y z yaw per kept photo, for ortho --gps (yaw nan when missing)";

const char* kPrints =
    "<n> photos from take-off/landing skipped   (each of these three only when not 0)\n"
    "<n> photos without GPS skipped\n"
    "<n> oblique photos skipped\n"
    "<n> photos, EPSG:<code>                    the photos kept and the UTM system chosen";

}  // namespace

int runPrep(int argc, char** argv) {
  std::string imageDir, imageList, outDir;
  CommandLine cl("prep",
                 "Reads the GPS and gimbal metadata of a flight's photos (EXIF GPS and DJI \"drone-dji:\" "
                 "XMP), keeps the photos that serve a vertical map, picks the UTM system and a local origin "
                 "for the site, and writes the files that structure from motion and ortho use. Photos "
                 "without GPS, oblique photos (pitch above -60 degrees) and take-off and landing photos "
                 "(below half the median height) are left out.");
  cl.arg("image_dir", imageDir, "folder of the photos (JPEG)")
      .arg("image_list", imageList, "text file naming one photo per line, relative to image_dir (ls site/images > list.txt)")
      .arg("out_dir", outDir, "folder for the project files (created when missing)")
      .section("writes", kWrites)
      .section("prints", kPrints)
      .section("example", "skylay prep site/images site/list.txt site");
  if (const auto status = cl.parse(argc, argv)) return *status;

  std::vector<Gps> kept;
  PhotoCalibration calibration;
  size_t withoutGps = 0, oblique = 0;
  const std::string& listPath = imageList;
  std::ifstream list(listPath);
  std::error_code ec;
  // On some platforms a directory opens as a stream and then yields no lines, so it is tested for
  // separately; otherwise it would look like an empty list.
  if (!list || std::filesystem::is_directory(listPath, ec))
    throw std::runtime_error("cannot open " + listPath);
  std::string line;
  while (std::getline(list, line)) {
    // A list written with CRLF line ends: the CR belongs to the line end, not the name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // Calibration is asked for only until one has been found, since a single camera is written for
    // the whole flight.
    PhotoMetadata meta = readPhotoMetadata(imageDir + "/" + line, line, calibration.focal == 0);
    if (!meta.usable) {
      ++withoutGps;
      continue;
    }
    // Stands before the pitch test, so an oblique photo can supply the calibration too. Once the
    // focal length is set, later photos come back without a calibration and cannot replace it.
    if (meta.calibration.complete()) calibration = meta.calibration;
    // A photo without a pitch carries the default -90 and passes; exactly -60 is still kept.
    if (meta.gps.pitch > -60) {
      ++oblique;
      continue;
    }
    kept.push_back(std::move(meta.gps));
  }
  // Has to wait until the list is read, because the median needs all the heights. Oblique photos
  // are already gone and do not influence it.
  size_t low = dropLowPhotos(kept);

  if (low) std::cout << low << " photos from take-off/landing skipped\n";
  if (withoutGps) std::cout << withoutGps << " photos without GPS skipped\n";
  if (oblique) std::cout << oblique << " oblique photos skipped\n";
  // Puts the skip counts out before a possible exception, so the user sees why too few photos were
  // left.
  std::cout.flush();
  // Checked before the output folder is created, so a failed selection leaves no files behind. It
  // also guarantees that the means below divide by at least 3.
  if (kept.size() < 3) throw std::runtime_error("not enough downward photos with GPS");

  std::filesystem::create_directories(outDir, ec);
  if (ec || !std::filesystem::is_directory(outDir)) throw std::runtime_error("cannot create " + outDir);

  std::string use;
  for (const Gps& g : kept) use += g.name + "\n";
  writeTextFile(outDir + "/use.txt", use);
  std::string camera;
  if (calibration.focal > 0)
    camera = num(calibration.focal) + " " + num(calibration.focal) + " " + num(calibration.cx) +
             " " + num(calibration.cy) + "\n";
  writeTextFile(outDir + "/camera.txt", camera);
  // The same camera as COLMAP's --ImageReader.camera_params takes it for PINHOLE: commas, and
  // the centre of the top-left pixel at (0.5, 0.5) where ours is at (0, 0).
  std::string colmapCamera;
  if (calibration.focal > 0)
    colmapCamera = num(calibration.focal) + "," + num(calibration.focal) + "," +
                   num(calibration.cx + 0.5) + "," + num(calibration.cy + 0.5) + "\n";
  writeTextFile(outDir + "/colmap_camera.txt", colmapCamera);

  double sumLat = 0, sumLon = 0;
  for (const Gps& g : kept) sumLat += g.lat, sumLon += g.lon;
  const double n = static_cast<double>(kept.size());
  Georef georef;
  // One zone serves the whole site, even if some photos lie across a zone boundary; otherwise
  // their coordinates would not share one plane.
  georef.epsg = utmEpsgFor(sumLat / n, sumLon / n);

  // Parallel to kept: entry i belongs to photo i, so kept must not be reordered or shortened from
  // here on.
  std::vector<double> east, north;
  double sumEast = 0, sumNorth = 0;
  {
    Wgs84Transform toUtm(georef.epsg, Wgs84Transform::Direction::ToProjected);
    for (const Gps& g : kept) {
      // convert works in place: longitude and latitude go in, in that order, and easting and
      // northing come out.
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
    // The height is written as it is; only easting and northing are relative to the origin.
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
