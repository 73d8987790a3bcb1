// Times `align` on a 2000 x 2000 orthophoto level with a search radius of 42 pixels,
// against the real zoom-18 web tiles, on all cores and on one thread.
//   bench_align [shared_data_dir]   (default ../shared/data, run from the project root)
#include <omp.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "geo/geotiff_georef.h"
#include "geo/geotiff_writer.h"
#include "geo/tiff_messages.h"
#include "tools/align_command.h"
#include "tools/gradient_match.h"

using namespace skylay;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reflects an index into 0..n-1 with the edge pixel repeated. For n = 4, index 4 maps to 3, 5 to 2
// and -1 to 0. The remainder of a negative number is negative in C++, so a period is added before
// the reflection.
int mirror(int i, int n) {
  const int period = 2 * n;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - 1 - i;
}

// 2000 x 2000 pixels on the grid of the 1024 x 1024 source image, centred on it and
// filled beyond it by mirroring, moved 3 m east so there is something to find.
void writeOrtho(const std::string& source, const std::string& path, int size) {
  const GeoTiffGeoref g = readGeoTiffGeoref(source);
  TIFF* tif = TIFFOpen(source.c_str(), "r");
  if (!tif) throw std::runtime_error("cannot open " + source);
  std::vector<uint32_t> raster(static_cast<size_t>(g.width) * g.height);
  // The orientation is asked for by name because libtiff's plain RGBA reader puts the bottom row
  // first, while the loops below take row 0 as the top.
  const bool read = TIFFReadRGBAImageOriented(tif, g.width, g.height, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!read) throw std::runtime_error("cannot read " + source);

  // The border on each side: for 2000 pixels around a 1024 pixel source it is 488.
  const int margin = (size - g.width) / 2;
  const int tile = 512;
  // The corner moves west and north by the margin, so the source pixels keep their place on the
  // ground apart from the 3 m added to the east.
  GeoTiffWriter writer(path, size, size, GeoTiffWriter::Rgba8, tile, Georef{g.epsg, 0, 0},
                       g.originX - margin * g.pixelSizeX + 3, g.originY + margin * g.pixelSizeY,
                       g.pixelSizeX);
  std::vector<uint8_t> buffer(static_cast<size_t>(tile) * tile * 4);
  // Tiles are written whole. At size 2000 there are four per axis, and the last covers 1536 to
  // 2047. Its part beyond the image is filled by mirroring as well.
  for (int ty = 0; ty * tile < size; ++ty)
    for (int tx = 0; tx * tile < size; ++tx) {
      for (int r = 0; r < tile; ++r)
        for (int c = 0; c < tile; ++c) {
          // Output column 0 is source column -488, which mirrors to 487.
          const int x = mirror(tx * tile + c - margin, g.width);
          const int y = mirror(ty * tile + r - margin, g.height);
          const uint32_t p = raster[static_cast<size_t>(y) * g.width + x];
          uint8_t* q = &buffer[4 * (static_cast<size_t>(r) * tile + c)];
          q[0] = TIFFGetR(p), q[1] = TIFFGetG(p), q[2] = TIFFGetB(p), q[3] = 255;
        }
      writer.writeTile(tx, ty, buffer.data());
    }
  writer.close();
}

// Runs align inside this process on writable copies of the paths, so the time covers reading the
// files as well as the search.
double timeAlign(const std::string& ortho, const std::string& tiles) {
  std::string a = "align", b = ortho, c = tiles;
  char* argv[] = {a.data(), b.data(), c.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  runAlign(3, argv);
  std::fflush(stdout);
  return seconds(start);
}

// Fills an image with repeatable noise and returns its gradient, the form in which the search gets
// it. The generator starts from 1 each time and wraps at 32 bits. The shift keeps its top byte, so
// values run from 0 to 255.
Img textured(int size) {
  Img img;
  img.width = img.height = size;
  img.values.resize(static_cast<size_t>(size) * size);
  img.valid.assign(img.values.size(), 1);
  uint32_t s = 1;
  for (float& v : img.values) v = static_cast<float>((s = s * 1664525u + 1013904223u) >> 24);
  return gradient(img);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string data = argc > 1 ? argv[1] : "../shared/data";
  const std::string source = data + "/satellite/rasterio/cogeo.tif";
  const std::string tiles = data + "/web_tiles_z18";
  if (!std::filesystem::exists(source)) {
    std::fprintf(stderr, "no %s\n", source.c_str());
    return 1;
  }
  silenceTiffMessages();
  const int size = 2000;
  const std::string ortho =
      (std::filesystem::temp_directory_path() / ("bench_align_" + std::to_string(getpid()) + ".tif")).string();
  writeOrtho(source, ortho, size);

  // Remembered before the limit is set to 1, because the last search needs the full count again.
  const int threads = omp_get_max_threads();
  // The test image was placed 3 m too far east, so the correction that align should report is
  // about 3 m west.
  std::printf("align, %d x %d level, R = 42, %d threads (expect SHIFT about -3 0):\n", size, size, threads);
  const double many = timeAlign(ortho, tiles);
  omp_set_num_threads(1);
  std::printf("align, one thread:\n");
  const double one = timeAlign(ortho, tiles);
  std::filesystem::remove(ortho);

  // The search alone, whole image and four quarters as align runs it.
  const Img a = textured(size);
  const Img b = a;
  auto search = [&] {
    const auto start = std::chrono::steady_clock::now();
    bestShift(a, b, 0, 0, size, size, 42);
    const int h = size / 2;
    // k % 2 picks the column and k / 2 the row: k = 3 passes 1000, 1000, 2000, 2000.
    for (int k = 0; k < 4; ++k) bestShift(a, b, (k % 2) * h, (k / 2) * h, (k % 2 + 1) * h, (k / 2 + 1) * h, 42);
    return seconds(start);
  };
  // Still under the limit of one thread set before the second align run.
  const double searchOne = search();
  omp_set_num_threads(threads);
  const double searchMany = search();
  // The whole image and its four quarters together visit each pixel twice, and a radius of 42
  // gives 2 * 42 + 1 = 85 shifts per axis, about 5.8e10 in all. Starting with 2.0 makes the
  // product a double, as it would not fit an int.
  const double pixelShifts = 2.0 * size * size * 85 * 85;

  std::printf("\nalign wall time: %.2f s on %d threads, %.2f s on one (speed-up %.1fx)\n", many,
              threads, one, one / many);
  std::printf("search only: %.2f s on %d threads, %.2f s on one (speed-up %.1fx), %.2f G pixel-shifts/s per core\n",
              searchMany, threads, searchOne, searchOne / searchMany, pixelShifts / searchOne / 1e9);
  return 0;
}
