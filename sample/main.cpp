// skylay-sample: writes a synthetic drone survey with known truth into a folder.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/format.h"
#include "geo/jpeg_codec.h"
#include "core/parallel.h"
#include "core/progress.h"
#include "geo/tiff_messages.h"
#include "geo/wgs84_transform.h"
#include "sample/colmap_export.h"
#include "sample/ortho_grid.h"
#include "sample/photo_metadata.h"
#include "sample/photo_renderer.h"
#include "sample/scene.h"
#include "sample/survey_plan.h"
#include "sample/text_file.h"
#include "sample/truth_writer.h"

namespace skylay::sample {

namespace {

// The initial values are the defaults of a run, since parse binds each option to its field by
// reference.
struct Options {
  std::string outDir;
  uint64_t seed = 1;
  double lat = 46.05, lon = 14.5;
  double ground = 300;
  FlightOptions flight;
  int32_t width = 1600, height = 1200;
  SfmOptions sfm;
  std::vector<std::string> leaveOut;
  std::vector<std::string> exifOnly;
  bool split = false;
  // Zero means not given; run then takes the native GSD that orthoAreaOf works out from the
  // exported model.
  double truthGsd = 0;
  double dsmCell = 0.5;
  int32_t quality = 92;
  bool longtitude = false;
  // Guards the rasters and truth/grid.txt alone; run writes the truth tables whatever its value.
  bool truth = true;
  int32_t threads = 0;
};

// A comma-separated list of photo names.
std::function<std::string(const std::string&)> nameList(std::vector<std::string>& names) {
  // The callback keeps a reference to the vector, so the Options object must outlive the parser.
  // An empty return string means the value was accepted, as in the --size callback, where other
  // strings are error messages.
  return [&names](const std::string& text) {
    std::stringstream list(text);
    // Empty items are dropped, so "a,,b" gives a and b. Names are appended and not checked here;
    // checkNames does that once the flight is planned.
    for (std::string name; std::getline(list, name, ',');)
      if (!name.empty()) names.push_back(name);
    return std::string();
  };
}

// Returns the exit status when the generator must not run.
std::optional<int> parse(int argc, char** argv, Options& o) {
  // The parser writes straight into o. A returned status ends run before any folder is created.
  CommandLine cl("skylay-sample",
                 "Writes a synthetic drone survey with known truth into a folder: DJI-style photos, the "
                 "image list, georef.txt, a COLMAP text model and the truth rasters and tables. The same "
                 "seed gives the same bytes on any number of threads.");
  cl.arg("out_dir", o.outDir, "the folder to write (created when missing)")
      .option("--seed", "n", o.seed, "scene, flight jitter, gains and points",
              Range::between(0, 9007199254740992.0))
      .option("--lat", "deg", o.lat, "latitude of the site centre (WGS 84)", Range::between(-80, 84))
      .option("--lon", "deg", o.lon, "longitude of the site centre; not next to a UTM zone border",
              Range::between(-180, 180))
      .option("--ground", "m", o.ground, "mean terrain height above the ellipsoid", Range::between(-400, 8000))
      .option("--height", "m", o.flight.height, "flight height above the take-off point", Range::between(30, 500))
      .option("--lines", "n", o.flight.lines, "serpentine survey lines", Range::between(1, 100))
      .option("--per-line", "n", o.flight.perLine, "photos per line", Range::between(2, 500))
      .option(
          "--size", "WxH",
          [&o](const std::string& v) {
            // The trailing %c catches leftovers: "1600x1200" converts two items and passes,
            // "1600x1200px" converts three and is refused.
            int w = 0, h = 0;
            char tail = 0;
            if (std::sscanf(v.c_str(), "%dx%d%c", &w, &h, &tail) != 2) return std::string("not WxH");
            // The limits are tested before o is touched, so a refused size leaves the earlier
            // width and height in place.
            if (w < 64 || h < 48 || w > 12000 || h > 9000) return std::string("must be from 64x48 to 12000x9000");
            o.width = w;
            o.height = h;
            return std::string();
          },
          "photo size in pixels")
      .defaultText("1600x1200")
      .option("--forward-overlap", "f", o.flight.forwardOverlap, "overlap of neighbouring nadir photos along a line",
              Range::between(0, 0.95))
      .option("--side-overlap", "f", o.flight.sideOverlap, "overlap of neighbouring lines", Range::between(0, 0.95))
      .option("--points", "n", o.sfm.points, "3D points in the model", Range::between(0, 10000000))
      .option("--outliers", "f", o.sfm.outlierFraction, "share of outlier points", Range::between(0, 1))
      .option("--pose-noise", "m", o.sfm.positionNoise, "standard deviation of the exported camera centres",
              Range::between(0, 100))
      .option("--rotation-noise", "deg", o.sfm.rotationNoise, "standard deviation of the exported rotations",
              Range::between(0, 30))
      .option("--gps-noise", "m", o.flight.gpsNoise, "standard deviation of the GPS positions in the photos",
              Range::between(0, 100))
      .option("--leave-out", "a,b", nameList(o.leaveOut), "photos (by name) left out of the model")
      .option("--exif-only", "a,b", nameList(o.exifOnly), "photos (by name) whose position is in EXIF GPS only")
      .flag("--split", o.split, "the model in two folders, model/0 and model/1")
      .option("--truth-gsd", "m", o.truthGsd, "pixel size of the truth orthophoto", Range::between(0, 100))
      .defaultText("the native GSD")
      .option("--dsm-cell", "m", o.dsmCell, "cell of the truth surface model", Range::above(0))
      .option("--quality", "q", o.quality, "JPEG quality", Range::between(1, 100))
      .flag("--longtitude", o.longtitude, "write DJI's misspelt \"drone-dji:GpsLongtitude\" key")
      .flag("--no-truth", o.truth, "skip the truth rasters and truth/grid.txt (for benchmarks)")
      .threads(o.threads)
      .section("more", "sample/README.md describes the survey, the files and the truth.");
  return cl.parse(argc, argv);
}

// With plus set, positive numbers get an explicit sign: fixed(12.5, 3, true) gives "+12.500".
// snprintf cuts off whatever exceeds the buffer.
std::string fixed(double v, int decimals, bool plus) {
  char buf[64];
  std::snprintf(buf, sizeof buf, plus ? "%+.*f" : "%.*f", decimals, v);
  return buf;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  TextFile out(path);
  for (const std::string& l : lines) std::fprintf(out.get(), "%s\n", l.c_str());
  out.close();
}

// Throws on the first name, in the set's sorted order, that no shot carries, so a mistyped name
// stops the run and is not silently ignored. An empty set passes.
void checkNames(const std::vector<Shot>& shots, const std::set<std::string>& names) {
  for (const std::string& name : names) {
    bool found = false;
    for (const Shot& s : shots) found = found || s.name == name;
    if (!found) throw std::runtime_error("no photo named " + name);
  }
}

// The order of the steps matters: plan the flight, place it on the globe, derive the georeference,
// build the scene in that local frame, fix the camera poses on its terrain, then render,
// reconstruct and write the truth.
int run(int argc, char** argv) {
  Options o;
  if (const auto status = parse(argc, argv, o)) return *status;
  auto start = std::chrono::steady_clock::now();
  namespace fs = std::filesystem;
  const std::string out = o.outDir;
  fs::create_directories(out + "/images");

  CameraModel camera = defaultCamera(o.width, o.height);
  Vignetting vignetting;
  // One random stream serves the flight plan, the GPS noise, the altitude noise, the gains and
  // finally the model. Adding, removing or moving a draw changes everything drawn after it for the
  // same seed.
  Random rng(hashOf(o.seed, 0xF11647));
  double takeoffX = 0, takeoffY = 0;
  std::vector<Shot> shots = planFlight(o.flight, camera, rng, takeoffX, takeoffY);

  // Place the site: its centre at the given position, in the UTM zone of that position.
  int32_t zoneEpsg = (o.lat < 0 ? 32701 : 32601) + static_cast<int32_t>(std::floor((o.lon + 180) / 6));
  // At longitude 14.5 the zone code is 32601 + floor(194.5 / 6) = 32633. convert works in place,
  // so e0 and n0 go in as longitude and latitude and come out as easting and northing.
  double e0 = o.lon, n0 = o.lat;
  Wgs84Transform(zoneEpsg, Wgs84Transform::Direction::ToProjected).convert(e0, n0);
  e0 = std::round(e0);
  n0 = std::round(n0);
  Wgs84Transform toGeographic(zoneEpsg, Wgs84Transform::Direction::ToGeographic);
  std::set<std::string> exifOnly(o.exifOnly.begin(), o.exifOnly.end());
  // Checked before the scene is built or a photo rendered, so a wrong name fails early.
  checkNames(shots, exifOnly);
  for (Shot& s : shots) {
    // lon and lat hold easting and northing for a moment, until convert replaces them with
    // degrees. This is the true position, without noise.
    s.lon = e0 + s.siteX;
    s.lat = n0 + s.siteY;
    toGeographic.convert(s.lon, s.lat);
    // The noise is added in metres, before the conversion to degrees. The easting draws first and
    // the northing second; swapping them would change the output of a seed.
    double gl = e0 + s.siteX + rng.normal(o.flight.gpsNoise), gn = n0 + s.siteY + rng.normal(o.flight.gpsNoise);
    toGeographic.convert(gl, gn);
    // Ten decimals of a degree resolve about a hundredth of a millimetre, so the text adds
    // practically no error of its own.
    s.latText = fixed(gn, 10, false);
    s.lonText = fixed(gl, 10, false);
    s.xmpPosition = !exifOnly.count(s.name);
    // What prep reads: the XMP texts, or the EXIF rationals when the XMP lacks them.
    s.gpsLat = s.xmpPosition ? std::stod(s.latText) : exifDegreesReadBack(gn);
    s.gpsLon = s.xmpPosition ? std::stod(s.lonText) : exifDegreesReadBack(gl);
    s.relAltText = fixed(s.relAlt, 3, true);
  }
  // Both calls come after the loop because it fills in the GPS latitude and longitude. gpsAlt is
  // set further down, as it needs the terrain, so neither result may come to depend on it.
  std::vector<bool> kept = prepKeeps(shots);
  Georef georef = prepGeoref(shots, kept);
  // The site was projected with zoneEpsg. If the georeference settled on another zone, the
  // subtraction below would mix coordinates of two different grids.
  if (georef.epsg != zoneEpsg)
    throw std::runtime_error("the site lies too close to a UTM zone border; move --lon");
  // Moves site coordinates into the local frame whose origin is (ox, oy). With e0 = 461300 and ox
  // = 461250, a camera at siteX 10 gets x = 60.
  const double shiftX = e0 - georef.ox, shiftY = n0 - georef.oy;

  SceneLayout layout;
  // Inverted bounds let the first survey shot set all four sides.
  layout.minX = 1e18;
  layout.minY = 1e18;
  layout.maxX = -1e18;
  layout.maxY = -1e18;
  for (const Shot& s : shots) {
    // Takeoff, landing, oblique and no-GPS shots do not widen the layout, which spans the survey
    // cameras plus 25 m on each side.
    if (s.kind != ShotKind::Survey) continue;
    layout.minX = std::min(layout.minX, s.siteX + shiftX - 25);
    layout.minY = std::min(layout.minY, s.siteY + shiftY - 25);
    layout.maxX = std::max(layout.maxX, s.siteX + shiftX + 25);
    layout.maxY = std::max(layout.maxY, s.siteY + shiftY + 25);
  }
  layout.clearX = takeoffX + shiftX;
  layout.clearY = takeoffY + shiftY;
  layout.clearRadius = 30;
  layout.groundHeight = o.ground;
  Scene scene(o.seed, layout);

  // Flight heights count from the take-off point, so its terrain height is the base for all
  // cameras: ground at 301.2 and relAlt 80 put a camera at z = 381.2, whatever the terrain below
  // it.
  const double takeoffGround = scene.terrainHeight(layout.clearX, layout.clearY);
  for (size_t i = 0; i < shots.size(); ++i) {
    Shot& s = shots[i];
    s.centre = {s.siteX + shiftX, s.siteY + shiftY, takeoffGround + s.relAlt};
    s.pose = poseFromRotation(rotationFromGimbal(s.yaw, s.pitch, s.roll), s.centre);
    // Noise goes into the reported altitude alone; the pose above keeps the true centre. gpsAlt is
    // then parsed back from the rounded text, so it equals what the metadata says and not the
    // unrounded number.
    s.altText = fixed(s.centre.z + rng.normal(o.flight.gpsNoise), 3, true);
    s.gpsAlt = s.xmpPosition ? std::stod(s.altText) : exifAltitudeReadBack(std::stod(s.altText));
    // Exponentials of normal draws keep the gains positive. One factor of about 6 % is shared by
    // the photo and one of about 2 % is drawn per channel, giving exposure and slight colour
    // differences.
    double overall = std::exp(rng.normal(0.06));
    for (double& g : s.gain) g = overall * std::exp(rng.normal(0.02));
  }

  std::set<std::string> leaveOut(o.leaveOut.begin(), o.leaveOut.end());
  checkNames(shots, leaveOut);
  // modelShots lists indices into shots in ascending order; inModel holds the same choice as one
  // flag per shot. Both must be updated together.
  std::vector<int32_t> modelShots;
  std::vector<bool> inModel(shots.size(), false);
  for (size_t i = 0; i < shots.size(); ++i)
    if (kept[i] && !leaveOut.count(shots[i].name)) {
      modelShots.push_back(static_cast<int32_t>(i));
      inModel[i] = true;
    }

  // Photos, one per worker at a time: each is rendered start to end by one thread, so
  // the bytes do not depend on the number of threads.
  std::printf("rendering %zu photos of %dx%d on %d threads\n", shots.size(), camera.width, camera.height,
              omp_get_max_threads());
  // Shows the line before the long rendering starts, even when stdout is buffered.
  std::fflush(stdout);
  // Shared by all workers, which is possible because render is const and keeps its scratch data in
  // local variables.
  PhotoRenderer renderer(scene, camera, vignetting);
  ProgressCounter progress(static_cast<int64_t>(shots.size()));
  parallelFor(
      static_cast<int64_t>(shots.size()), {.chunk = 1}, [] { return std::vector<uint8_t>(); },
      [&](std::vector<uint8_t>& rgb, int64_t photo) {
        const int32_t i = static_cast<int32_t>(photo);
        const Shot& s = shots[i];
        // The noise seed comes from the photo's index and not from the worker, which keeps the
        // pixels the same however photos are shared out. rgb is the worker's own buffer, resized
        // by render and reused for its next photo.
        renderer.render(s.pose, s.gain, hashOf(o.seed, 0x9A0705E, static_cast<uint64_t>(i)), rgb);
        std::string path = out + "/images/" + s.name;
        writeJpeg(path, camera.width, camera.height, rgb.data(), o.quality);
        PhotoTags tags;
        tags.hasGps = s.hasGps;
        tags.xmpPosition = s.xmpPosition;
        tags.lat = s.gpsLat;
        tags.lon = s.gpsLon;
        tags.alt = s.gpsAlt;
        tags.latText = s.latText;
        tags.lonText = s.lonText;
        tags.altText = s.altText;
        tags.relAltText = s.relAltText;
        tags.yaw = s.yaw;
        tags.pitch = s.pitch;
        tags.roll = s.roll;
        tags.focalPixels = camera.fx;
        tags.centreX = camera.cx;
        tags.centreY = camera.cy;
        tags.longtitudeKey = o.longtitude;
        char date[32];
        // Photos are two seconds apart: index 45 is 90 seconds in and gives 10:01:30. The
        // remainders keep both fields below 60.
        std::snprintf(date, sizeof date, "2026:06:15 10:%02d:%02d", (2 * i) / 60 % 60, (2 * i) % 60);
        tags.dateTime = date;
        tags.width = camera.width;
        tags.height = camera.height;
        // Must follow writeJpeg, since it reads the finished file back and rewrites it with the
        // metadata segments.
        embedMetadata(path, tags);
        progress.advance();
      });
  auto seconds = [](std::chrono::steady_clock::time_point since) {
    return formatG(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
  };
  std::printf("photos in %s s\n", seconds(start).c_str());
  auto phase = std::chrono::steady_clock::now();

  // Lists all photos, including those that prepKeeps rejects or --leave-out keeps from the model.
  std::vector<std::string> names;
  for (const Shot& s : shots) names.push_back(s.name);
  writeLines(out + "/list.txt", names);
  georef.save(out + "/georef.txt");

  // Draws from the stream after the photos have taken their share, so changing the model options
  // leaves the photos of a seed as they were.
  ColmapModel model = reconstruct(scene, camera, shots, modelShots, o.sfm, rng);
  std::vector<ColmapModel> parts = o.split ? splitModel(model, camera, 2) : std::vector<ColmapModel>{model};
  // A model left by an earlier run in the other layout would be read with this one.
  for (const char* dir : {"/model/", "/model/0/", "/model/1/"})
    for (const char* file : {"cameras.txt", "images.txt", "points3D.txt"}) {
      // The error_code overload makes a file that is not there a normal case and not an exception.
      std::error_code ec;
      fs::remove(out + dir + file, ec);
    }
  // One part goes directly into model; several go into numbered folders below it.
  if (parts.size() == 1) {
    writeColmapText(out + "/model", camera, parts[0]);
  } else {
    for (size_t k = 0; k < parts.size(); ++k) writeColmapText(out + "/model/" + std::to_string(k), camera, parts[k]);
  }
  // Summed over the parts, so a point held by two parts would count twice.
  size_t points = 0;
  for (const ColmapModel& m : parts) points += m.points.size();
  std::printf("model in %s s\n", seconds(phase).c_str());
  phase = std::chrono::steady_clock::now();

  fs::create_directories(out + "/truth");
  // Runs with --no-truth as well; that option skips just the block below.
  writeTruthTables(out + "/truth", shots, kept, inModel, scene, camera, vignetting);
  if (o.truth) {
    // Derived from the exported parts and not from the scene, so the pose and point noise of the
    // model carries over into the area.
    OrthoArea area = orthoAreaOf(camera, parts);
    TruthGrid orthoGrid = gridOver(area, o.truthGsd > 0 ? o.truthGsd : area.nativeGsd);
    TruthGrid dsmGrid = gridOver(area, o.dsmCell);
    writeTruthOrtho(out + "/truth/ortho.tif", scene, georef, orthoGrid);
    writeTruthDsm(out + "/truth/dsm.tif", scene, georef, dsmGrid);
    writeTruthGrid(out + "/truth", area, orthoGrid, dsmGrid);
    std::printf("truth orthophoto %dx%d px at %s cm, DSM %dx%d cells, in %s s\n", orthoGrid.width,
                orthoGrid.height, formatG(orthoGrid.cell * 100).c_str(), dsmGrid.width, dsmGrid.height,
                seconds(phase).c_str());
  }

  // Indexed by the value of ShotKind, so the order of its enumerators must match the words in the
  // message below. A new kind needs a larger array and another word there.
  int counts[5] = {0, 0, 0, 0, 0};
  for (const Shot& s : shots) ++counts[static_cast<int>(s.kind)];
  std::printf("%zu photos (%d survey, %d takeoff, %d landing, %d oblique, %d nogps), %zu in the model, %zu points, EPSG:%d\n",
              shots.size(), counts[0], counts[1], counts[2], counts[3], counts[4], modelShots.size(), points,
              georef.epsg);
  std::printf("done in %s s\n", seconds(start).c_str());
  return 0;
}

}  // namespace

}  // namespace skylay::sample

// Turns exceptions that reach it into a message on stderr and status 1. Files written up to that
// point stay in the folder.
int main(int argc, char** argv) {
  skylay::silenceTiffMessages();
  try {
    return skylay::sample::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
