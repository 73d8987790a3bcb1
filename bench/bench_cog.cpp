// Making a Cloud Optimized GeoTIFF of a 16000 x 16000 RGBA orthophoto: `skylay clip` to a
// polygon covering the whole image against `gdal_translate -of COG` (Deflate, predictor 2,
// all CPUs, 512 blocks) of the same input, in one run; both outputs go through GDAL's
// validator. Then skylay's layout step alone: buildPyramid of a finished file.
//   bench_cog [work folder]   (default /tmp/skylay-bench-cog; the input is made once)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "geo/georef.h"
#include "geo/geotiff_writer.h"
#include "geo/overviews.h"
#include "geo/wgs84_transform.h"

namespace fs = std::filesystem;
using namespace skylay;

namespace {

constexpr int32_t kSize = 16000;
constexpr int32_t kTile = 512;
constexpr double kLeft = 500000, kTop = 5000000, kPixel = 0.05;

// Photo-like content: smooth colour fields with fine noise, so that Deflate has real work.
void makeOrtho(const std::string& path, bool forPyramid) {
  GeoTiffWriter writer(path, kSize, kSize, GeoTiffWriter::Rgba8, kTile, Georef{32633, 0, 0}, kLeft,
                       kTop, kPixel);
  const int32_t tiles = (kSize + kTile - 1) / kTile;
#pragma omp parallel
  {
    std::vector<uint8_t> tile(size_t(kTile) * kTile * 4);
#pragma omp for schedule(dynamic, 1) collapse(2)
    for (int32_t ty = 0; ty < tiles; ++ty)
      for (int32_t tx = 0; tx < tiles; ++tx) {
        uint32_t seed = static_cast<uint32_t>(ty * 7919 + tx * 104729 + 1);
        for (int32_t y = 0; y < kTile; ++y)
          for (int32_t x = 0; x < kTile; ++x) {
            const int32_t gx = tx * kTile + x, gy = ty * kTile + y;
            uint8_t* p = &tile[(size_t(y) * kTile + x) * 4];
            seed = seed * 1664525u + 1013904223u;
            const int noise = static_cast<int>(seed >> 28) - 8;
            const double f = std::sin(gx * 0.003) * std::cos(gy * 0.002);
            p[0] = static_cast<uint8_t>(std::clamp(int(120 + 80 * f) + noise, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(int(110 + 60 * std::sin(gy * 0.004)) + noise, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(int(90 + 50 * std::cos(gx * 0.005)) + noise, 0, 255));
            p[3] = (gx < kSize && gy < kSize) ? 255 : 0;
          }
        writer.writeTile(tx, ty, tile.data());
      }
  }
  if (forPyramid)
    writer.closeForPyramid();
  else
    writer.close();
}

double seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
  return s;
}

std::string validator(const std::string& path) {
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return python + " -m osgeo_utils.samples.validate_cloud_optimized_geotiff -q --full-check=yes '" + path + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "/tmp/skylay-bench-cog";
  fs::create_directories(dir);
  const std::string skylay = (fs::canonical("/proc/self/exe").parent_path() / "skylay").string();
  const std::string in = (dir / "ortho.tif").string();
  if (!fs::exists(in)) {
    std::cout << "making " << in << " (" << kSize << " x " << kSize << ")\n";
    makeOrtho(in, false);
  }

  // A ring a little larger than the image: the clip is the whole orthophoto.
  Wgs84Transform toLonLat(32633, Wgs84Transform::Direction::ToGeographic);
  std::ofstream txt(dir / "ring.txt");
  txt.precision(17);
  const double m = 5, w = kSize * kPixel;
  for (auto [x, y] : {std::pair{kLeft - m, kTop + m}, {kLeft + w + m, kTop + m}, {kLeft + w + m, kTop - w - m},
                      {kLeft - m, kTop - w - m}}) {
    toLonLat.convert(x, y);
    txt << x << " " << y << "\n";
  }
  txt.close();

  const std::string q = "'", quiet = " > /dev/null";
  const std::string ours = (dir / "clip.tif").string(), theirs = (dir / "gdal_cog.tif").string();
  const std::string clip = skylay + " clip " + q + in + q + " " + q + ours + q + " " + q +
                           (dir / "ring.txt").string() + q + quiet;
  const std::string translate =
      "gdal_translate -q -of COG -co COMPRESS=DEFLATE -co PREDICTOR=2 -co NUM_THREADS=ALL_CPUS "
      "-co BLOCKSIZE=512 " + q + in + q + " " + q + theirs + q + quiet;

  const double ourTime = seconds(clip);
  const double gdalTime = seconds(translate);
  const double ourAgain = seconds(clip);
  const double gdalAgain = seconds(translate);
  const bool ourValid = std::system((validator(ours) + quiet).c_str()) == 0;
  const bool gdalValid = std::system((validator(theirs) + quiet).c_str()) == 0;

  // The layout step alone: a finished file with its tiles in arrival order, then buildPyramid.
  const std::string staged = (dir / "staged.tif").string();
  makeOrtho(staged, true);
  const auto t0 = std::chrono::steady_clock::now();
  buildPyramid(staged);
  const double pyramid = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("%ld cores, input %.0f MB\n", cores, fs::file_size(in) / 1e6);
  std::printf("skylay clip -> COG:        %.2f s, %.2f s (%.0f MB, validator %s)\n", ourTime, ourAgain,
              fs::file_size(ours) / 1e6, ourValid ? "passes" : "FAILS");
  std::printf("gdal_translate -of COG:    %.2f s, %.2f s (%.0f MB, validator %s)\n", gdalTime, gdalAgain,
              fs::file_size(theirs) / 1e6, gdalValid ? "passes" : "FAILS");
  std::printf("skylay / GDAL:             %.3f (best of two each; goal 0.5 or less)\n",
              std::min(ourTime, ourAgain) / std::min(gdalTime, gdalAgain));
  std::printf("buildPyramid alone:        %.2f s\n", pyramid);
  fs::remove(staged);
  return ourValid && gdalValid ? 0 : 1;
}
