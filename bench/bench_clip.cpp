// Times `skylay clip` on a 16000 x 16000 tiled RGBA orthophoto against
// `gdalwarp -cutline <polygon> -crop_to_cutline` with the same polygon, and clip on one
// thread against all cores.
//   bench_clip [work folder]   (default /tmp/skylay-bench-clip; the input is made once)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/synthetic_ortho.h"
#include "geo/wgs84_transform.h"

namespace fs = std::filesystem;
using namespace skylay;

namespace {

constexpr int32_t kSize = bench::kOrthoSize;
constexpr double kLeft = bench::kOrthoLeft, kTop = bench::kOrthoTop, kPixel = bench::kOrthoPixel;

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "/tmp/skylay-bench-clip";
  fs::create_directories(dir);
  // Takes the skylay program from the folder of this benchmark's own executable, whatever the
  // working directory is.
  const std::string skylay = (fs::canonical("/proc/self/exe").parent_path() / "skylay").string();
  const std::string in = (dir / "ortho.tif").string();
  if (!fs::exists(in)) {
    std::cout << "making " << in << " (" << kSize << " x " << kSize << ")\n";
    bench::makeSyntheticOrtho(in);
  }

  // An irregular, concave polygon over most of the image, in input pixels.
  const std::vector<std::pair<double, double>> ring{
      {800.5, 1200.25}, {8000.5, 300.75},  {15200.25, 1500.5},  {15700.75, 8000.25},
      {14500.5, 15300.5}, {8200.25, 11000.75}, {1500.75, 15600.25}, {400.25, 7800.5}};
  Wgs84Transform toLonLat(32633, Wgs84Transform::Direction::ToGeographic);
  std::ofstream txt(dir / "ring.txt"), json(dir / "ring.geojson");
  // 17 significant digits carry a double through text unchanged, so both programs cut along the
  // same corners.
  txt.precision(17);
  json.precision(17);
  json << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
       << R"("geometry":{"type":"Polygon","coordinates":[[)";
  // Runs one step past the last corner, where the remainder leads back to corner 0. GeoJSON
  // requires a ring to repeat its first point at the end, while the plain text list leaves that
  // repeat out.
  for (size_t i = 0; i <= ring.size(); ++i) {
    double x = kLeft + ring[i % ring.size()].first * kPixel;
    // Subtracted because rows count downwards and northings upwards. convert then replaces x and y
    // with longitude and latitude.
    double y = kTop - ring[i % ring.size()].second * kPixel;
    toLonLat.convert(x, y);
    if (i < ring.size()) txt << x << " " << y << "\n";
    json << (i ? "," : "") << "[" << x << "," << y << "]";
  }
  json << "]]}}]}";
  // Both files are closed before the commands start, since text still in the buffers would be
  // missing for the other processes.
  txt.close();
  json.close();

  const std::string q = "'", quiet = " > /dev/null";
  const std::string clip = skylay + " clip " + q + in + q + " " + q + (dir / "clip.tif").string() + q +
                           " " + q + (dir / "ring.txt").string() + q + quiet;
  const std::string warp = "gdalwarp -q -overwrite -cutline " + q + (dir / "ring.geojson").string() +
                           q + " -crop_to_cutline " + q + in + q + " " + q +
                           (dir / "gdalwarp.tif").string() + q + quiet;

  const double clipAll = bench::commandSeconds(clip);
  const double gdal = bench::commandSeconds(warp);
  // The variable is set for this one command only and limits its OpenMP threads, so the input and
  // the polygon stay the same as in the first run.
  const double clipOne = bench::commandSeconds("OMP_NUM_THREADS=1 " + clip);
  // Used for the labels only. It does not set how many threads clip uses.
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("clip, all %ld cores:      %.2f s\n", cores, clipAll);
  std::printf("clip, 1 thread:          %.2f s\n", clipOne);
  std::printf("gdalwarp -cutline:       %.2f s\n", gdal);
  // Below 1 means that clip is faster: 2 s against 10 s prints 0.200, which meets the goal.
  std::printf("clip / gdalwarp:         %.3f (goal 0.25 or less)\n", clipAll / gdal);
  std::printf("clip speed-up 1 -> %ld:  %.2f x\n", cores, clipOne / clipAll);
  return 0;
}
