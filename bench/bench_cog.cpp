// Making a Cloud Optimized GeoTIFF of a 16000 x 16000 RGBA orthophoto: `skylay clip` to a
// polygon covering the whole image against `gdal_translate -of COG` (Deflate, predictor 2,
// all CPUs, 512 blocks) of the same input, in one run; both outputs go through GDAL's
// validator. Then skylay's layout step alone: buildPyramid of a finished file.
//   bench_cog [work folder]   (default /tmp/skylay-bench-cog; the input is made once)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/synthetic_ortho.h"
#include "geo/overviews.h"
#include "geo/wgs84_transform.h"

namespace fs = std::filesystem;
using namespace skylay;

namespace {

constexpr int32_t kSize = bench::kOrthoSize;
constexpr double kLeft = bench::kOrthoLeft, kTop = bench::kOrthoTop, kPixel = bench::kOrthoPixel;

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
    bench::makeSyntheticOrtho(in, false);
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

  const double ourTime = bench::commandSeconds(clip);
  const double gdalTime = bench::commandSeconds(translate);
  const double ourAgain = bench::commandSeconds(clip);
  const double gdalAgain = bench::commandSeconds(translate);
  const bool ourValid = std::system((validator(ours) + quiet).c_str()) == 0;
  const bool gdalValid = std::system((validator(theirs) + quiet).c_str()) == 0;

  // The layout step alone: a finished file with its tiles in arrival order, then buildPyramid.
  const std::string staged = (dir / "staged.tif").string();
  bench::makeSyntheticOrtho(staged, true);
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
