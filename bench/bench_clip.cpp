// Times `skylay clip` on a 16000 x 16000 tiled RGBA orthophoto against
// `gdalwarp -cutline <polygon> -crop_to_cutline` with the same polygon, and clip on one
// thread against all cores.
//   bench_clip [work folder]   (default /tmp/skylay-bench-clip; the input is made once)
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
#include "geo/wgs84_transform.h"

namespace fs = std::filesystem;
using namespace skylay;

namespace {

constexpr int32_t kSize = 16000;
constexpr int32_t kTile = 512;
constexpr double kLeft = 500000, kTop = 5000000, kPixel = 0.05;

// Photo-like content: smooth colour fields with fine noise, so that Deflate has real work.
void makeOrtho(const std::string& path) {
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

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "/tmp/skylay-bench-clip";
  fs::create_directories(dir);
  const std::string skylay = (fs::canonical("/proc/self/exe").parent_path() / "skylay").string();
  const std::string in = (dir / "ortho.tif").string();
  if (!fs::exists(in)) {
    std::cout << "making " << in << " (" << kSize << " x " << kSize << ")\n";
    makeOrtho(in);
  }

  // An irregular, concave polygon over most of the image, in input pixels.
  const std::vector<std::pair<double, double>> ring{
      {800.5, 1200.25}, {8000.5, 300.75},  {15200.25, 1500.5},  {15700.75, 8000.25},
      {14500.5, 15300.5}, {8200.25, 11000.75}, {1500.75, 15600.25}, {400.25, 7800.5}};
  Wgs84Transform toLonLat(32633, Wgs84Transform::Direction::ToGeographic);
  std::ofstream txt(dir / "ring.txt"), json(dir / "ring.geojson");
  txt.precision(17);
  json.precision(17);
  json << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
       << R"("geometry":{"type":"Polygon","coordinates":[[)";
  for (size_t i = 0; i <= ring.size(); ++i) {
    double x = kLeft + ring[i % ring.size()].first * kPixel;
    double y = kTop - ring[i % ring.size()].second * kPixel;
    toLonLat.convert(x, y);
    if (i < ring.size()) txt << x << " " << y << "\n";
    json << (i ? "," : "") << "[" << x << "," << y << "]";
  }
  json << "]]}}]}";
  txt.close();
  json.close();

  const std::string q = "'", quiet = " > /dev/null";
  const std::string clip = skylay + " clip " + q + in + q + " " + q + (dir / "clip.tif").string() + q +
                           " " + q + (dir / "ring.txt").string() + q + quiet;
  const std::string warp = "gdalwarp -q -overwrite -cutline " + q + (dir / "ring.geojson").string() +
                           q + " -crop_to_cutline " + q + in + q + " " + q +
                           (dir / "gdalwarp.tif").string() + q + quiet;

  const double clipAll = seconds(clip);
  const double gdal = seconds(warp);
  const double clipOne = seconds("OMP_NUM_THREADS=1 " + clip);
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("clip, all %ld cores:      %.2f s\n", cores, clipAll);
  std::printf("clip, 1 thread:          %.2f s\n", clipOne);
  std::printf("gdalwarp -cutline:       %.2f s\n", gdal);
  std::printf("clip / gdalwarp:         %.3f (goal 0.25 or less)\n", clipAll / gdal);
  std::printf("clip speed-up 1 -> %ld:  %.2f x\n", cores, clipOne / clipAll);
  return 0;
}
